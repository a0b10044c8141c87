#include "FTPListOutput.h"

#include <algorithm>

#include "FTPPathHelpers.h"

namespace {

int Sign(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// Ascending text order as a comparer result (positive: a goes first).
int Ascending(std::string_view a, std::string_view b) {
    return -Sign(CompareListingText(a, b));
}

TDateTime ModifiedOfDir(const TDirEntry& node) {
    return node.DirItem ? node.DirItem->ModifiedLocal : 0;
}

int64_t SizeForSort(const TFTPListOutputItem& item) {
    const TFTPListOutput* owner = item.Collection();
    if (owner && owner->LineStyle == lsUnix && item.EntryKind == ekDirectory) {
        return 512;
    }
    return item.EntrySize;
}

// What the sort moves: small, so that most name comparisons end on `Lead`
// without reaching the names. `Lead` holds the eight folded bytes that
// follow the prefix all folded names of the node share, big-endian and
// padded with zero bytes: where two leads differ they order the names as the
// folded texts do (a name that ends inside the window pads with the lowest
// byte, as the shorter-first rule wants); equal leads go on to the names.
struct TSortRecord {
    uint64_t Lead;
    uint32_t Index;
    bool Dotted;  // names beginning with "." go first
};

// The values of the other orders, read once per entry.
struct TSortValues {
    std::string_view Extension;
    TDateTime Time;
    int64_t Size;
};

enum class TEntryOrder { Names, Extensions, Times, Sizes };

int CompareNameParts(std::string_view na, std::string_view nb);

class TEntrySorter {
  public:
    TEntrySorter(TEntryOrder order, const std::vector<std::string_view>& names,
                 const std::vector<TSortValues>& values)
        : order_(order), names_(names), values_(values) {}

    // CompareNames and the others, positive when a goes first.
    int Compare(const TSortRecord& a, const TSortRecord& b) const {
        if (order_ == TEntryOrder::Names)
            return CompareNames(a, b);
        const TSortValues& va = values_[a.Index];
        const TSortValues& vb = values_[b.Index];
        switch (order_) {
            case TEntryOrder::Extensions: {
                int result = Ascending(va.Extension, vb.Extension);
                return result != 0 ? result : CompareNames(a, b);
            }
            case TEntryOrder::Times:
                return va.Time != vb.Time ? (va.Time > vb.Time ? 1 : -1) : CompareNames(a, b);
            default:
                return va.Size != vb.Size ? (va.Size > vb.Size ? 1 : -1) : CompareNames(a, b);
        }
    }

  private:
    int CompareNames(const TSortRecord& a, const TSortRecord& b) const {
        if (a.Dotted != b.Dotted)
            return a.Dotted ? 1 : -1;
        if (a.Lead != b.Lead)
            return a.Lead < b.Lead ? 1 : -1;
        return CompareNameParts(names_[a.Index], names_[b.Index]);
    }

    TEntryOrder order_;
    const std::vector<std::string_view>& names_;
    const std::vector<TSortValues>& values_;
};

// Bytes at the start of `name` that fold to the same as `first`'s, up to
// `limit`.
size_t SharedFoldedBytes(std::string_view first, std::string_view name, size_t limit) {
    limit = std::min({limit, first.size(), name.size()});
    size_t same = 0;
    while (same < limit && UpCaseChar(first[same]) == UpCaseChar(name[same])) ++same;
    return same;
}

uint64_t LeadOf(std::string_view name, size_t skip) {
    uint64_t lead = 0;
    for (size_t i = skip; i < skip + 8; ++i) {
        const char c = i < name.size() ? UpCaseChar(name[i]) : '\0';
        lead = (lead << 8) | static_cast<unsigned char>(c);
    }
    return lead;
}

// A stable least-significant-digit radix sort of the records by Dotted
// (dotted names first) and then Lead, ascending, or both descending when
// reversed; a byte that all records share costs no pass.
void SortByLead(std::vector<TSortRecord>& records, bool reversed) {
    const auto digit = [reversed](const TSortRecord& record, int place) -> uint8_t {
        // Place 8 is the most significant: 0 for a dotted name.
        const uint8_t value =
            place == 8 ? (record.Dotted ? 0 : 1) : static_cast<uint8_t>(record.Lead >> (8 * place));
        return reversed ? static_cast<uint8_t>(~value) : value;
    };
    std::vector<TSortRecord> spare(records.size());
    for (int place = 0; place <= 8; ++place) {
        size_t counts[257] = {};
        for (const TSortRecord& record : records) ++counts[digit(record, place) + 1];
        if (std::find(std::begin(counts), std::end(counts), records.size()) != std::end(counts))
            continue;
        for (size_t d = 1; d < 257; ++d) counts[d] += counts[d - 1];
        for (const TSortRecord& record : records) spare[counts[digit(record, place)]++] = record;
        records.swap(spare);
    }
}

// Moves entries[order[k]] to place k for every k, in place (order is used up).
void Permute(std::vector<TDirEntry::TEntry>& entries, std::vector<TSortRecord>& order) {
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start].Index == start)
            continue;
        TDirEntry::TEntry held = std::move(entries[start]);
        size_t at = start;
        while (order[at].Index != start) {
            const size_t from = order[at].Index;
            entries[at] = std::move(entries[from]);
            order[at].Index = static_cast<uint32_t>(at);
            at = from;
        }
        entries[at] = std::move(held);
        order[at].Index = static_cast<uint32_t>(at);
    }
}

void SortEntries(TDirEntry& node, TEntryOrder order, bool reversed) {
    const size_t count = node.Entries.size();
    std::vector<std::string_view> names;
    names.reserve(count);
    std::vector<TSortValues> values;
    size_t shared = std::string_view::npos;  // leading bytes that all names share
    for (const TDirEntry::TEntry& entry : node.Entries) {
        const TFTPListOutputItem& item = *entry.Item;
        names.push_back(PathNameView(item.EntryName));
        shared = SharedFoldedBytes(names.front(), names.back(), shared);
        if (order != TEntryOrder::Names) {
            values.push_back(
                {ListingExtension(item.EntryName), item.ModifiedLocal, SizeForSort(item)});
        }
    }
    std::vector<TSortRecord> records;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string_view name = names[i];
        records.push_back(
            {LeadOf(name, shared), static_cast<uint32_t>(i), !name.empty() && name.front() == '.'});
    }
    const TEntrySorter sorter(order, names, values);
    const auto before = [&sorter, reversed](const TSortRecord& a, const TSortRecord& b) {
        const int result = sorter.Compare(a, b);
        return (reversed ? -result : result) > 0;
    };
    if (order == TEntryOrder::Names) {
        // The order by name is the order of (Dotted, Lead) wherever these
        // differ: a stable radix sort on them, then the comparer only within
        // runs that they leave tied.
        SortByLead(records, reversed);
        const auto tied = [](const TSortRecord& a, const TSortRecord& b) {
            return a.Dotted == b.Dotted && a.Lead == b.Lead;
        };
        for (auto run = records.begin(); run != records.end();) {
            auto end = run + 1;
            while (end != records.end() && tied(*run, *end)) ++end;
            if (end - run > 1)
                std::stable_sort(run, end, before);
            run = end;
        }
    } else {
        std::stable_sort(records.begin(), records.end(), before);
    }
    Permute(node.Entries, records);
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

int CompareListingText(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    int byBytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char fa = static_cast<unsigned char>(UpCaseChar(a[i]));
        const unsigned char fb = static_cast<unsigned char>(UpCaseChar(b[i]));
        if (fa != fb)
            return fa < fb ? -1 : 1;
        if (byBytes == 0 && a[i] != b[i]) {
            byBytes = static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
        }
    }
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return byBytes;
}

std::string_view ListingExtension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    if (name.find_first_of("\\:", dot) != std::string_view::npos)
        return {};
    return name.substr(dot);
}

namespace {

// The comparers on plain values, used by the item comparers; the keyed sort
// gives the same order from prepared keys (a test holds them equal).
int CompareNameParts(std::string_view na, std::string_view nb) {
    const bool dotA = !na.empty() && na.front() == '.';
    const bool dotB = !nb.empty() && nb.front() == '.';
    if (dotB && !dotA)
        return -1;
    if (dotA && !dotB)
        return 1;
    return Ascending(na, nb);
}

int CompareExtensionParts(std::string_view ea, std::string_view eb, std::string_view na,
                          std::string_view nb) {
    int result = Ascending(ea, eb);
    return result != 0 ? result : CompareNameParts(na, nb);
}

// The larger value (later time, bigger size) first; ties by name.
template <class T>
int CompareValueParts(T a, T b, std::string_view na, std::string_view nb) {
    if (a > b)
        return 1;
    if (a < b)
        return -1;
    return CompareNameParts(na, nb);
}

}  // namespace

int CompareNames(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareNameParts(PathNameView(a.EntryName), PathNameView(b.EntryName));
}

int CompareExtensions(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareExtensionParts(ListingExtension(a.EntryName), ListingExtension(b.EntryName),
                                 PathNameView(a.EntryName), PathNameView(b.EntryName));
}

int CompareTimes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareValueParts(a.ModifiedLocal, b.ModifiedLocal, PathNameView(a.EntryName),
                             PathNameView(b.EntryName));
}

int CompareSizes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareValueParts(SizeForSort(a), SizeForSort(b), PathNameView(a.EntryName),
                             PathNameView(b.EntryName));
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
    return Ascending(x.DirPath, y.DirPath);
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

TFTPListOutputItem& TFTPListOutput::AddListItem() {
    if (blocks_.empty() || blocks_.back()->Used == blocks_.back()->Capacity())
        blocks_.push_back(std::make_unique<TItemBlock>(blocks_.size() >= kSmallBlocks));
    TItemBlock& block = *blocks_.back();
    TFTPListOutputItem* item =
        std::construct_at(block.Items() + block.Used, this, static_cast<int>(count_));
    ++block.Used;
    ++count_;
    return *item;
}

TFTPListOutputItem& TFTPListOutput::ItemAt(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    // Items are the caller's to fill even through a const collection.
    return Item(static_cast<size_t>(index));
}
