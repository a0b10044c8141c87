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

// The values an entry is sorted by, read once per entry rather than once per
// comparison.
struct TSortKey {
    std::string_view Name;
    std::string_view FoldedName;  // Name with its letters folded, for memcmp
    bool Dotted;                  // names beginning with "." go first
    std::string_view Extension;
    TDateTime Time;
    int64_t Size;
    size_t Index;
};

enum class TEntryOrder { Names, Extensions, Times, Sizes };

// CompareNameParts on prepared keys: the folded texts compare as bytes, which
// gives the fold order and the shorter-first rule at once; equal folds fall
// back to the plain bytes.
int CompareNameKeys(const TSortKey& a, const TSortKey& b) {
    if (a.Dotted != b.Dotted)
        return a.Dotted ? 1 : -1;
    int result = a.FoldedName.compare(b.FoldedName);
    if (result == 0)
        result = a.Name.compare(b.Name);
    return -Sign(result);
}

int CompareKeys(TEntryOrder order, const TSortKey& a, const TSortKey& b) {
    switch (order) {
        case TEntryOrder::Extensions: {
            int result = Ascending(a.Extension, b.Extension);
            return result != 0 ? result : CompareNameKeys(a, b);
        }
        case TEntryOrder::Times:
            return a.Time != b.Time ? (a.Time > b.Time ? 1 : -1) : CompareNameKeys(a, b);
        case TEntryOrder::Sizes:
            return a.Size != b.Size ? (a.Size > b.Size ? 1 : -1) : CompareNameKeys(a, b);
        default:
            return CompareNameKeys(a, b);
    }
}

using TNodeComparer = int (*)(const TDirEntry&, const TDirEntry&);

// Stable sorts reproduce the exchange sort of the comparers (ties keep their
// order) in O(n log n).
void SortTree(TDirEntry& node, TEntryOrder order, bool reversed, TNodeComparer dirs) {
    // Every folded name in one buffer, sized first so that views stay valid.
    size_t foldedBytes = 0;
    for (const TDirEntry::TEntry& entry : node.Entries) {
        foldedBytes += PathNameView(entry.Item->EntryName).size();
    }
    std::string folded;
    folded.reserve(foldedBytes);
    std::vector<TSortKey> keys;
    keys.reserve(node.Entries.size());
    for (size_t i = 0; i < node.Entries.size(); ++i) {
        const TFTPListOutputItem& item = *node.Entries[i].Item;
        const std::string_view name = PathNameView(item.EntryName);
        const size_t start = folded.size();
        for (char c : name) folded.push_back(UpCaseChar(c));
        keys.push_back({name, std::string_view(folded).substr(start, name.size()),
                        !name.empty() && name.front() == '.', ListingExtension(item.EntryName),
                        item.ModifiedLocal, SizeForSort(item), i});
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [order, reversed](const TSortKey& a, const TSortKey& b) {
                         int result = CompareKeys(order, a, b);
                         return (reversed ? -result : result) > 0;
                     });
    std::vector<TDirEntry::TEntry> sorted;
    sorted.reserve(keys.size());
    for (const TSortKey& key : keys) sorted.push_back(std::move(node.Entries[key.Index]));
    node.Entries = std::move(sorted);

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
    filed_.reserve(count);
}

bool TDirEntry::AddEntry(const std::string& path, TFTPListOutputItem* item) {
    if (ParentPathView(path) == DirPath) {
        if (filed_.insert(path).second) {
            Entries.push_back({path, item});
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

bool TDirEntry::AddDirectory(const std::string& path, TFTPListOutputItem* item) {
    if (ParentPathView(path) == DirPath) {
        SubDirs.push_back(std::make_unique<TDirEntry>(path, item));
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

TFTPListOutputItem& TFTPListOutput::AddListItem() {
    int id = static_cast<int>(items_.size());
    return items_.emplace_back(this, id);
}

TFTPListOutputItem& TFTPListOutput::ItemAt(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    // Items are the caller's to fill even through a const collection.
    return const_cast<TFTPListOutputItem&>(items_[static_cast<size_t>(index)]);
}
