// The directory tree of a recursive listing: filing items into nodes, the
// comparers of items and nodes and the eight sorts of a tree.
#include <algorithm>

#include "FTPListOutput.h"
#include "FTPPathHelpers.h"

namespace {

// A node without a directory item, the top node among them, counts as time 0; DirTimeOrder then
// breaks any tie of times by path.
TDateTime ModifiedOfDir(const TDirEntry& node) {
    return node.DirItem ? node.DirItem->ModifiedLocal : 0;
}

// The size key goes through SizeForSort only when the item has an owning collection, whose line
// style it needs; an item without one sorts by its raw EntrySize.
TSortValues ValuesOf(const TFTPListOutputItem& item) {
    const TFTPListOutput* owner = item.Collection();
    return {ListingExtension(item.EntryName), item.ModifiedLocal,
            owner ? SizeForSort(item.EntryKind, item.EntrySize, owner->LineStyle) : item.EntrySize};
}

// The orders of items and of nodes, negative when the first belongs before
// the second (as every comparer of FTPListSort.h).
int ItemOrder(TEntryOrder order, const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    // The name order compares names alone with no values computed; every other order builds both
    // items' extension, time and sort size for CompareEntries.
    if (order == TEntryOrder::Names)
        return CompareNameParts(PathNameView(a.EntryName), PathNameView(b.EntryName));
    return CompareEntries(order, PathNameView(a.EntryName), ValuesOf(a), PathNameView(b.EntryName),
                          ValuesOf(b));
}

int DirPathOrder(const TDirEntry& x, const TDirEntry& y) {
    return CompareListingText(x.DirPath, y.DirPath);
}

// The older directory first, then by path.
int DirTimeOrder(const TDirEntry& x, const TDirEntry& y) {
    const TDateTime tx = ModifiedOfDir(x);
    const TDateTime ty = ModifiedOfDir(y);
    if (tx < ty)
        return -1;
    if (tx > ty)
        return 1;
    return DirPathOrder(x, y);
}

using TNodeOrder = int (*)(const TDirEntry&, const TDirEntry&);

// What one sort of a tree puts first: its entries by `Entries`, its
// sections by `Dirs`, each reversed where asked.
struct TTreeOrder {
    TEntryOrder Entries;
    bool EntriesReversed;
    // Dirs is DirPathOrder or DirTimeOrder in the sorts below; DirsReversed is set apart from
    // EntriesReversed, so a sort can reverse one and not the other.
    TNodeOrder Dirs;
    bool DirsReversed;
};

// Stable sorts give what the exchange sort of the comparers gives (ties
// keep their order).
void SortTree(TDirEntry& node, const TTreeOrder& order) {
    // Entries and sections are sorted apart, and only unique_ptrs move among the sections, so
    // every node keeps its address.
    std::stable_sort(node.Entries.begin(), node.Entries.end(),
                     [&order](const TDirEntry::TEntry& a, const TDirEntry::TEntry& b) {
                         return ComesFirst(ItemOrder(order.Entries, *a.Item, *b.Item),
                                           order.EntriesReversed);
                     });
    std::stable_sort(
        node.SubDirs.begin(), node.SubDirs.end(),
        [&order](const std::unique_ptr<TDirEntry>& x, const std::unique_ptr<TDirEntry>& y) {
            return ComesFirst(order.Dirs(*x, *y), order.DirsReversed);
        });
    // Depth first: each child is sorted after its parent's lists.
    for (auto& child : node.SubDirs) SortTree(*child, order);
}

// The directory part under which a child node's entries were filed.
std::string_view ChildPrefix(const TDirEntry& child) {
    return child.DirItem ? ParentPathView(child.DirItem->EntryName)
                         : std::string_view(child.DirPath);
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal; an empty
// prefix matches every text.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---------------------------------------------------------------- order

int64_t SizeForSort(uint8_t kind, int64_t size, TFTPListLineStyle style) {
    // Under the Unix line style a directory sorts as 512 bytes whatever size it carries, e.g. one
    // reported at 4096 sorts with 512-byte files; other kinds and styles keep their size.
    return style == lsUnix && kind == ekDirectory ? 512 : size;
}

std::string_view ListingExtension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    // A backslash or colon after the last dot puts that dot in a directory part, so there is no
    // extension: "a.d\f" gives none, "a.tar.gz" gives ".gz", dot included.
    if (name.find_first_of("\\:", dot) != std::string_view::npos)
        return {};
    return name.substr(dot);
}

// The published comparers answer with the opposite sign of the orders
// above.
int CompareNames(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    // E.g. "a" against "b": ItemOrder is negative, so CompareNames returns a positive number.
    return -ItemOrder(TEntryOrder::Names, a, b);
}
int CompareExtensions(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return -ItemOrder(TEntryOrder::Extensions, a, b);
}
int CompareTimes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return -ItemOrder(TEntryOrder::Times, a, b);
}
int CompareSizes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return -ItemOrder(TEntryOrder::Sizes, a, b);
}
int CompareNamesReversed(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    // Negating again, each reversed comparer equals the inner order itself.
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
    return -DirPathOrder(x, y);
}
int CompareDirTimes(const TDirEntry& x, const TDirEntry& y) {
    return -DirTimeOrder(x, y);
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

bool TDirEntry::AddEntry(std::string_view path, TFTPListOutputItem* item) {
    // A path whose parent is this node's path is filed here; filed_ turns away a path filed
    // before, yet the answer is still true so no other node is tried.
    if (ParentPathView(path) == DirPath) {
        if (filed_.emplace(path).second)
            Entries.push_back({std::string(path), item});
        return true;
    }
    // Otherwise the first child whose prefix starts the path and that takes it wins; false tells
    // the caller no node under here took it.
    for (auto& child : SubDirs) {
        if (StartsWith(path, ChildPrefix(*child)) && child->AddEntry(path, item))
            return true;
    }
    return false;
}

bool TDirEntry::AddDirectory(std::string_view path, TFTPListOutputItem* item) {
    if (ParentPathView(path) == DirPath) {
        // The new node is also filed as an entry here, so the directory has a line in its parent's
        // section as well as a section of its own.
        SubDirs.push_back(std::make_unique<TDirEntry>(std::string(path), item));
        AddEntry(path, item);
        return true;
    }
    for (auto& child : SubDirs) {
        if (StartsWith(path, ChildPrefix(*child)) && child->AddDirectory(path, item))
            return true;
    }
    return false;
}

void TDirEntry::SortByName() {
    // The sorts differ in their section order: names and extensions order sections by path, times
    // and sizes by directory time, but the reversed size sort by path; the reversed name, time and
    // size sorts reverse their sections, the reversed extension sort does not.
    SortTree(*this, {TEntryOrder::Names, false, DirPathOrder, false});
}
void TDirEntry::SortByTime() {
    SortTree(*this, {TEntryOrder::Times, false, DirTimeOrder, false});
}
void TDirEntry::SortByExtension() {
    SortTree(*this, {TEntryOrder::Extensions, false, DirPathOrder, false});
}
void TDirEntry::SortBySize() {
    SortTree(*this, {TEntryOrder::Sizes, false, DirTimeOrder, false});
}
void TDirEntry::SortByNameReversed() {
    SortTree(*this, {TEntryOrder::Names, true, DirPathOrder, true});
}
void TDirEntry::SortByTimeReversed() {
    SortTree(*this, {TEntryOrder::Times, true, DirTimeOrder, true});
}
void TDirEntry::SortByExtensionReversed() {
    SortTree(*this, {TEntryOrder::Extensions, true, DirPathOrder, false});
}
void TDirEntry::SortBySizeReversed() {
    SortTree(*this, {TEntryOrder::Sizes, true, DirPathOrder, true});
}
