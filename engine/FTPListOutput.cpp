#include "FTPListOutput.h"

#include <algorithm>

#include "FTPPathHelpers.h"

namespace {

// The name part of a path, without copying it.
std::string_view NameOf(std::string_view path) {
    size_t p = path.find_last_of("/\\");
    return p == std::string_view::npos ? path : path.substr(p + 1);
}

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Ascending text order as a comparer result (positive: a goes first).
int Ascending(std::string_view a, std::string_view b) { return -Sign(CompareListingText(a, b)); }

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

// Stable sorts reproduce the exchange sort of the comparers (ties keep their
// order) in O(n log n).
using TItemComparer = int (*)(const TFTPListOutputItem&, const TFTPListOutputItem&);
using TNodeComparer = int (*)(const TDirEntry&, const TDirEntry&);

void SortTree(TDirEntry& node, TItemComparer entries, TNodeComparer dirs) {
    std::stable_sort(node.Entries.begin(), node.Entries.end(),
                     [entries](const TDirEntry::TEntry& a, const TDirEntry::TEntry& b) {
                         return entries(*a.Item, *b.Item) > 0;
                     });
    std::stable_sort(node.SubDirs.begin(), node.SubDirs.end(),
                     [dirs](const std::unique_ptr<TDirEntry>& x,
                            const std::unique_ptr<TDirEntry>& y) { return dirs(*x, *y) > 0; });
    for (auto& child : node.SubDirs) {
        SortTree(*child, entries, dirs);
    }
}

// The directory part under which a child node's entries were filed.
std::string ChildPrefix(const TDirEntry& child) {
    if (!child.DirItem) return child.DirPath;
    return StripLeadingDelimiter(PathDirPart(child.DirItem->EntryName));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---------------------------------------------------------------- order

int CompareListingText(std::string_view a, std::string_view b) {
    int folded = CompareText(a, b);
    if (folded != 0) return folded;
    return CompareStr(a, b);
}

std::string_view ListingExtension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    if (name.find_first_of("\\:", dot) != std::string_view::npos) return {};
    return name.substr(dot);
}

int CompareNames(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    std::string_view na = NameOf(a.EntryName);
    std::string_view nb = NameOf(b.EntryName);
    bool dotA = !na.empty() && na.front() == '.';
    bool dotB = !nb.empty() && nb.front() == '.';
    if (dotA && dotB) {
        if (na == "." && nb == "..") return 1;
        if (na == ".." && nb == ".") return -1;
        if (na == nb && (na == "." || na == "..")) return 0;
    }
    if (dotB && !dotA) return -1;
    if (dotA && !dotB) return 1;
    return Ascending(na, nb);
}

int CompareExtensions(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    int result = Ascending(ListingExtension(a.EntryName), ListingExtension(b.EntryName));
    return result != 0 ? result : CompareNames(a, b);
}

int CompareTimes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    if (a.ModifiedLocal > b.ModifiedLocal) return 1;
    if (a.ModifiedLocal < b.ModifiedLocal) return -1;
    return CompareNames(a, b);
}

int CompareSizes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    int64_t sa = SizeForSort(a);
    int64_t sb = SizeForSort(b);
    if (sa > sb) return 1;
    if (sa < sb) return -1;
    return CompareNames(a, b);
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
    if (tx > ty) return -1;
    if (tx < ty) return 1;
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

bool TDirEntry::AddEntry(const std::string& path, TFTPListOutputItem* item) {
    std::string parent = StripLeadingDelimiter(PathDirPart(path));
    if (parent == DirPath) {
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
    std::string parent = StripLeadingDelimiter(PathDirPart(path));
    if (parent == DirPath) {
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

void TDirEntry::SortByName() { SortTree(*this, CompareNames, CompareDirPaths); }
void TDirEntry::SortByTime() { SortTree(*this, CompareTimes, CompareDirTimes); }
void TDirEntry::SortByExtension() { SortTree(*this, CompareExtensions, CompareDirPaths); }
void TDirEntry::SortBySize() { SortTree(*this, CompareSizes, CompareDirTimes); }
void TDirEntry::SortByNameReversed() {
    SortTree(*this, CompareNamesReversed, CompareDirPathsReversed);
}
void TDirEntry::SortByTimeReversed() {
    SortTree(*this, CompareTimesReversed, CompareDirTimesReversed);
}
void TDirEntry::SortByExtensionReversed() {
    SortTree(*this, CompareExtensionsReversed, CompareDirPaths);
}
void TDirEntry::SortBySizeReversed() {
    SortTree(*this, CompareSizesReversed, CompareDirPathsReversed);
}

// ---------------------------------------------------------------- collection

TFTPListOutputItem& TFTPListOutput::AddListItem() {
    int id = static_cast<int>(items_.size());
    items_.push_back(std::make_unique<TFTPListOutputItem>(this, id));
    return *items_.back();
}

TFTPListOutputItem& TFTPListOutput::ItemAt(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    return *items_[static_cast<size_t>(index)];
}
