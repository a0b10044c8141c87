#include "FTPListOutput.h"

#include <algorithm>

#include "FTPPathHelpers.h"

namespace {

TDateTime ModifiedOfDir(const TDirEntry& node) {
    return node.DirItem ? node.DirItem->ModifiedLocal : 0;
}

TSortValues ValuesOf(const TFTPListOutputItem& item) {
    const TFTPListOutput* owner = item.Collection();
    return {
        ListingExtension(item.EntryName), item.ModifiedLocal,
        owner ? ::SizeForSort(item.EntryKind, item.EntrySize, owner->LineStyle) : item.EntrySize};
}

// Moves entries[order[k]] to place k for every k, in place (order is used up).
void Permute(std::vector<TDirEntry::TEntry>& entries, std::vector<uint32_t>& order) {
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start)
            continue;
        TDirEntry::TEntry held = std::move(entries[start]);
        size_t at = start;
        while (order[at] != start) {
            const size_t from = order[at];
            entries[at] = std::move(entries[from]);
            order[at] = static_cast<uint32_t>(at);
            at = from;
        }
        entries[at] = std::move(held);
        order[at] = static_cast<uint32_t>(at);
    }
}

void SortEntries(TDirEntry& node, TEntryOrder order, bool reversed) {
    std::vector<uint32_t> places(node.Entries.size());
    for (size_t i = 0; i < places.size(); ++i) places[i] = static_cast<uint32_t>(i);
    const auto nameOf = [&node](uint32_t place) {
        return PathNameView(node.Entries[place].Item->EntryName);
    };
    const auto valuesOf = [&node](uint32_t place) { return ValuesOf(*node.Entries[place].Item); };
    SortPlaces(places, order, reversed, nameOf, valuesOf);
    Permute(node.Entries, places);
}

using TNodeComparer = int (*)(const TDirEntry&, const TDirEntry&);

// Stable sorts reproduce the exchange sort of the comparers (ties keep their
// order) in O(n log n).
void SortTree(TDirEntry& node, TEntryOrder order, bool reversed, TNodeComparer dirs) {
    SortEntries(node, order, reversed);
    std::stable_sort(node.SubDirs.begin(), node.SubDirs.end(),
                     [dirs](const std::unique_ptr<TDirEntry>& x,
                            const std::unique_ptr<TDirEntry>& y) { return dirs(*x, *y) > 0; });
    for (auto& child : node.SubDirs) {
        SortTree(*child, order, reversed, dirs);
    }
}

// The directory part under which a child node's entries were filed.
std::string_view ChildPrefix(const TDirEntry& child) {
    return child.DirItem ? ParentPathView(child.DirItem->EntryName)
                         : std::string_view(child.DirPath);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---------------------------------------------------------------- order

int64_t SizeForSort(uint8_t kind, int64_t size, TFTPListLineStyle style) {
    return style == lsUnix && kind == ekDirectory ? 512 : size;
}

std::string_view ListingExtension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    if (name.find_first_of("\\:", dot) != std::string_view::npos)
        return {};
    return name.substr(dot);
}

int CompareNames(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareNameParts(PathNameView(a.EntryName), PathNameView(b.EntryName));
}

int CompareExtensions(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareEntries(TEntryOrder::Extensions, PathNameView(a.EntryName), ValuesOf(a),
                          PathNameView(b.EntryName), ValuesOf(b));
}

int CompareTimes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareEntries(TEntryOrder::Times, PathNameView(a.EntryName), ValuesOf(a),
                          PathNameView(b.EntryName), ValuesOf(b));
}

int CompareSizes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareEntries(TEntryOrder::Sizes, PathNameView(a.EntryName), ValuesOf(a),
                          PathNameView(b.EntryName), ValuesOf(b));
}

int CompareNamesReversed(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return -CompareNames(a, b);
}
int CompareExtensionsReversed(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return -CompareExtensions(a, b);
}
int CompareTimesReversed(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return -CompareTimes(a, b);
}
int CompareSizesReversed(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return -CompareSizes(a, b);
}

int CompareDirPaths(const TDirEntry& x, const TDirEntry& y) {
    return AscendingText(x.DirPath, y.DirPath);
}

int CompareDirTimes(const TDirEntry& x, const TDirEntry& y) {
    TDateTime tx = ModifiedOfDir(x);
    TDateTime ty = ModifiedOfDir(y);
    if (tx > ty)
        return -1;
    if (tx < ty)
        return 1;
    return CompareDirPaths(x, y);
}

int CompareDirPathsReversed(const TDirEntry& x, const TDirEntry& y) {
    return -CompareDirPaths(x, y);
}
int CompareDirTimesReversed(const TDirEntry& x, const TDirEntry& y) {
    return -CompareDirTimes(x, y);
}

// ---------------------------------------------------------------- tree

TDirEntry::TDirEntry(std::string path, TFTPListOutputItem* item)
    : DirPath(std::move(path)), DirItem(item) {}

void TDirEntry::ReserveEntries(size_t count) {
    Entries.reserve(count);
    filed_.Reserve(count);
}

bool TDirEntry::AddEntry(std::string_view path, TFTPListOutputItem* item) {
    if (ParentPathView(path) == DirPath) {
        if (filed_.Insert(path)) {
            Entries.push_back({std::string(path), item});
        }
        return true;
    }
    for (auto& child : SubDirs) {
        if (StartsWith(path, ChildPrefix(*child)) && child->AddEntry(path, item)) {
            return true;
        }
    }
    return false;
}

bool TDirEntry::AddDirectory(std::string_view path, TFTPListOutputItem* item) {
    if (ParentPathView(path) == DirPath) {
        SubDirs.push_back(std::make_unique<TDirEntry>(std::string(path), item));
        AddEntry(path, item);
        return true;
    }
    for (auto& child : SubDirs) {
        if (StartsWith(path, ChildPrefix(*child)) && child->AddDirectory(path, item)) {
            return true;
        }
    }
    return false;
}

void TDirEntry::SortByName() {
    SortTree(*this, TEntryOrder::Names, false, CompareDirPaths);
}
void TDirEntry::SortByTime() {
    SortTree(*this, TEntryOrder::Times, false, CompareDirTimes);
}
void TDirEntry::SortByExtension() {
    SortTree(*this, TEntryOrder::Extensions, false, CompareDirPaths);
}
void TDirEntry::SortBySize() {
    SortTree(*this, TEntryOrder::Sizes, false, CompareDirTimes);
}
void TDirEntry::SortByNameReversed() {
    SortTree(*this, TEntryOrder::Names, true, CompareDirPathsReversed);
}
void TDirEntry::SortByTimeReversed() {
    SortTree(*this, TEntryOrder::Times, true, CompareDirTimesReversed);
}
void TDirEntry::SortByExtensionReversed() {
    SortTree(*this, TEntryOrder::Extensions, true, CompareDirPaths);
}
void TDirEntry::SortBySizeReversed() {
    SortTree(*this, TEntryOrder::Sizes, true, CompareDirPathsReversed);
}

// ---------------------------------------------------------------- collection

TFTPListOutput::TItemBlock::TItemBlock(bool huge)
    : huge_(huge ? std::make_unique<THugeBlock>() : nullptr),
      items_(huge ? static_cast<TFTPListOutputItem*>(huge_->Data())
                  : std::allocator<TFTPListOutputItem>().allocate(kItemsPerBlock)) {}

TFTPListOutput::TItemBlock::~TItemBlock() {
    std::destroy_n(items_, Used);
    if (!huge_)
        std::allocator<TFTPListOutputItem>().deallocate(items_, kItemsPerBlock);
}

TFTPListOutputItem& TFTPListOutput::NewItem(size_t id) const {
    if (itemBlocks_.empty() || itemBlocks_.back()->Used == itemBlocks_.back()->Capacity())
        itemBlocks_.push_back(std::make_unique<TItemBlock>(itemBlocks_.size() >= kSmallBlocks));
    TItemBlock& block = *itemBlocks_.back();
    TFTPListOutputItem* item = std::construct_at(
        block.Items() + block.Used, const_cast<TFTPListOutput*>(this), static_cast<int>(id));
    ++block.Used;
    return *item;
}

TFTPListOutputItem& TFTPListOutput::AddListItem() {
    const size_t id = records_.Count();
    TFTPListOutputItem& item = NewItem(id);
    TFTPListRecord& record = records_.Add();
    record.Item = &item;
    record.Flags = TFTPListRecord::kFromItem;
    ++fromItems_;
    return item;
}

void TFTPListOutput::AddEntry(const TFTPListEntry& entry) {
    TFTPListRecord& record = records_.Add();
    const std::string_view name = records_.Keep(entry.Name);
    record.Name = name.data();
    record.NameLength = static_cast<uint32_t>(name.size());
    record.Kind = entry.Kind;
    record.Size = entry.Size;
    record.ModifiedLocal = entry.ModifiedLocal;
    record.ModifiedUtc = entry.ModifiedUtc;
    if (entry.Mode >= 0) {
        record.Mode = static_cast<uint16_t>(entry.Mode & 07777);
        record.Flags = TFTPListRecord::kModeKnown;
    }
}

TFTPListOutputItem& TFTPListOutput::ItemAt(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    // Items are the caller's to fill even through a const collection.
    return Item(static_cast<size_t>(index));
}

TFTPListOutputItem& TFTPListOutput::Item(size_t index) const {
    TFTPListRecord& record = records_[index];
    if (record.FromItem())
        return *record.Item;
    // An entry kept compactly becomes a full item, which stands for it from
    // now on.
    TFTPListOutputItem& item = NewItem(index);
    item.EntryKind = record.Kind;
    item.SetEntryName(record.NameView());
    item.EntrySize = record.Size;
    item.ModifiedLocal = record.ModifiedLocal;
    item.ModifiedUtc = record.ModifiedUtc;
    if (record.Flags & TFTPListRecord::kModeKnown) {
        item.OwnerTriple = PermissionTriple(record.Mode, pcOwner);
        item.GroupTriple = PermissionTriple(record.Mode, pcGroup);
        item.OtherTriple = PermissionTriple(record.Mode, pcOther);
    }
    record.Item = &item;
    record.Flags = TFTPListRecord::kFromItem;
    ++fromItems_;
    return item;
}
