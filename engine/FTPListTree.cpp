// The directory tree of a recursive listing: filing items into nodes, the
// comparers of items and nodes and the eight sorts of a tree.
#include <algorithm>

#include "FTPListOutput.h"
#include "FTPPathHelpers.h"

namespace {

TDateTime ModifiedOfDir(const TDirEntry& node) {
    return node.DirItem ? node.DirItem->ModifiedLocal : 0;
}

TSortValues ValuesOf(const TFTPListOutputItem& item) {
    const TFTPListOutput* owner = item.Collection();
    return {ListingExtension(item.EntryName), item.ModifiedLocal,
            owner ? SizeForSort(item.EntryKind, item.EntrySize, owner->LineStyle) : item.EntrySize};
}

int CompareItems(TEntryOrder order, const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareEntries(order, PathNameView(a.EntryName), ValuesOf(a), PathNameView(b.EntryName),
                          ValuesOf(b));
}

using TItemComparer = int (*)(const TFTPListOutputItem&, const TFTPListOutputItem&);
using TNodeComparer = int (*)(const TDirEntry&, const TDirEntry&);

// Stable sorts give what the exchange sort of the comparers gives (ties
// keep their order).
void SortTree(TDirEntry& node, TItemComparer entries, TNodeComparer dirs) {
    std::stable_sort(node.Entries.begin(), node.Entries.end(),
                     [entries](const TDirEntry::TEntry& a, const TDirEntry::TEntry& b) {
                         return entries(*a.Item, *b.Item) > 0;
                     });
    std::stable_sort(node.SubDirs.begin(), node.SubDirs.end(),
                     [dirs](const std::unique_ptr<TDirEntry>& x,
                            const std::unique_ptr<TDirEntry>& y) { return dirs(*x, *y) > 0; });
    for (auto& child : node.SubDirs) SortTree(*child, entries, dirs);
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
    return CompareItems(TEntryOrder::Extensions, a, b);
}
int CompareTimes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareItems(TEntryOrder::Times, a, b);
}
int CompareSizes(const TFTPListOutputItem& a, const TFTPListOutputItem& b) {
    return CompareItems(TEntryOrder::Sizes, a, b);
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
    return CompareListingText(x.DirPath, y.DirPath);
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

bool TDirEntry::AddEntry(std::string_view path, TFTPListOutputItem* item) {
    if (ParentPathView(path) == DirPath) {
        if (filed_.emplace(path).second)
            Entries.push_back({std::string(path), item});
        return true;
    }
    for (auto& child : SubDirs) {
        if (StartsWith(path, ChildPrefix(*child)) && child->AddEntry(path, item))
            return true;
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
        if (StartsWith(path, ChildPrefix(*child)) && child->AddDirectory(path, item))
            return true;
    }
    return false;
}

void TDirEntry::SortByName() {
    SortTree(*this, CompareNames, CompareDirPaths);
}
void TDirEntry::SortByTime() {
    SortTree(*this, CompareTimes, CompareDirTimes);
}
void TDirEntry::SortByExtension() {
    SortTree(*this, CompareExtensions, CompareDirPaths);
}
void TDirEntry::SortBySize() {
    SortTree(*this, CompareSizes, CompareDirTimes);
}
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
