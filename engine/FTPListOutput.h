// The listing collection: the entries of one directory listing as the host
// fills them, the directory tree into which recursive listings file them,
// the sort orders of that tree, and the writers that turn the entries into
// lines ("ls" long and short forms, DOS and EPLF lines, MLSx fact lines).
//
// A host that reads a folder adds its entries compactly:
//     listing.AddEntry({name, ekFile, size, localTime, utcTime, mode});
// A host that sets further columns fills full items instead:
//     TFTPListOutputItem& item = listing.AddListItem();
//     item.EntryKind = ekFile;          // or ekDirectory
//     item.SetEntryName(name);
//     item.EntrySize = size;
//     item.ModifiedLocal = localTime;   // TDateTime, local time
// Either way every listing is written from the entries in one pass per
// section: a folder's entries are sorted as small records and their lines
// made as they are sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "FTPCommon.h"
#include "FTPList.h"
#include "FTPListLines.h"
#include "FTPListRecords.h"
#include "FTPListSort.h"
#include "RunTime.h"

// An entry with the columns of the Unix long line and the MLSx facts. Every
// added field starts at 0, empty or false.
class TFTPListOutputItem : public TFTPListItem {
  public:
    using TFTPListItem::TFTPListItem;

    int32_t HardLinks = 0;  // 0 is written as 1
    std::string GroupText;  // empty: the owner name
    std::string OwnerText;  // empty: "root"
    std::string LinkTarget;
    int32_t BlockCount = 0;
    int32_t InodeNumber = 0;
    TDateTime LastAccessLocal = 0;
    TDateTime LastAccessUtc = 0;
    TDateTime CreatedLocal = 0;
    TDateTime CreatedUtc = 0;
    std::string UniqueKey;    // empty: no "unique" fact
    std::string FactPerms;    // the "perm" fact, written unchanged
    std::string GroupTriple;  // "rwx" forms; empty: the default of the kind
    std::string OwnerTriple;
    std::string OtherTriple;
    uint32_t WinAttributes = 0;
    bool ListingDenied = false;  // reading this directory failed
};

// One directory of the tree that a recursive listing files the items into.
// The tree owns its nodes, never the items.
class TDirEntry {
  public:
    struct TEntry {
        std::string Path;
        TFTPListOutputItem* Item;
    };

    TDirEntry(std::string path, TFTPListOutputItem* item);
    TDirEntry(const TDirEntry&) = delete;
    TDirEntry& operator=(const TDirEntry&) = delete;

    std::string DirPath;                              // relative, no leading delimiter
    TFTPListOutputItem* DirItem;                      // none for the top node
    std::vector<std::unique_ptr<TDirEntry>> SubDirs;  // filing order until sorted
    std::vector<TEntry> Entries;                      // everything filed directly here

    // Files `path` into this node or the first node below that takes it;
    // false when none does. A path already filed here is not added twice.
    bool AddEntry(std::string_view path, TFTPListOutputItem* item);
    // Makes a child node for the directory `path` (and files it as an entry
    // of its parent); false when no node takes it.
    bool AddDirectory(std::string_view path, TFTPListOutputItem* item);

    // Each sorts Entries and SubDirs here and in every node below.
    void SortByName();
    void SortByTime();
    void SortByExtension();
    void SortBySize();
    void SortByNameReversed();
    void SortByTimeReversed();
    void SortByExtensionReversed();
    void SortBySizeReversed();

  private:
    // The paths already in Entries (compared exactly: names that differ
    // only in case are different files here).
    std::unordered_set<std::string> filed_;
};

// Comparers of items and of nodes: positive when the first belongs before
// the second, 0 on a tie. These keep the collection's published sign,
// opposite to the rest (the orders of FTPListSort.h, strcmp).
int CompareNames(const TFTPListOutputItem& a, const TFTPListOutputItem& b);
int CompareExtensions(const TFTPListOutputItem& a, const TFTPListOutputItem& b);
int CompareTimes(const TFTPListOutputItem& a, const TFTPListOutputItem& b);
int CompareSizes(const TFTPListOutputItem& a, const TFTPListOutputItem& b);
int CompareNamesReversed(const TFTPListOutputItem& a, const TFTPListOutputItem& b);
int CompareExtensionsReversed(const TFTPListOutputItem& a, const TFTPListOutputItem& b);
int CompareTimesReversed(const TFTPListOutputItem& a, const TFTPListOutputItem& b);
int CompareSizesReversed(const TFTPListOutputItem& a, const TFTPListOutputItem& b);
int CompareDirPaths(const TDirEntry& x, const TDirEntry& y);
int CompareDirTimes(const TDirEntry& x, const TDirEntry& y);
int CompareDirPathsReversed(const TDirEntry& x, const TDirEntry& y);
int CompareDirTimesReversed(const TDirEntry& x, const TDirEntry& y);

// The extension of a name: from its last ".", provided no "\" or ":"
// follows; empty otherwise.
std::string_view ListingExtension(std::string_view name);

// The size that the order by size sees: a directory of a Unix listing
// counts as 512 bytes, as its line shows it.
int64_t SizeForSort(uint8_t kind, int64_t size, TFTPListLineStyle style);

// What a host knows of one entry from a folder's read: all that the lines
// show of it while no other column is set. The name is the entry's own and
// is shown whole (it is never taken for a path).
struct TFTPListEntry {
    std::string_view Name;
    uint8_t Kind = ekFile;
    int64_t Size = 0;
    TDateTime ModifiedLocal = 0;  // 0: not given
    // 0: not given. Preferred over ModifiedLocal, which is not kept beside
    // it: the entry's local time is then that moment's.
    TDateTime ModifiedUtc = 0;
    int32_t Mode = -1;  // permission bits (07777); -1: the kind's defaults
};

// The columns of one entry's lines, read from an item or a record (the
// writers' own).
struct TFTPListLineFields;

// The listing collection of one listing command.
class TFTPListOutput {
  public:
    TFTPListOutput() = default;
    virtual ~TFTPListOutput() = default;
    TFTPListOutput(const TFTPListOutput&) = delete;
    TFTPListOutput& operator=(const TFTPListOutput&) = delete;

    // Switch letters of an "ls" command line (case-sensitive, by presence).
    std::string LsSwitches;
    TFTPListLineStyle LineStyle = lsUnix;
    // Every section of a long lsUnix listing begins with "total".
    bool WriteTotalLine = false;
    // Set by a host whose path named a file rather than a folder: the
    // collection then holds that file's one entry, listed alone under its
    // whole name (the path as the client gave it), as "ls" lists a file.
    bool NamedFile = false;
    // Set by a listing command whose lines show nothing but names: a host
    // may then leave out sizes, times and permissions, and spare itself
    // reading each entry's status.
    bool NamesOnly = false;

    // Appends one entry, kept compactly: the way to fill a large listing.
    void AddEntry(const TFTPListEntry& entry);
    TFTPListOutputItem& AddListItem();
    // The item at that place in the order added. An entry added by AddEntry
    // becomes a full item here, which then stands for it; the others stay
    // compact.
    TFTPListOutputItem& ItemAt(int index) const;
    int Count() const { return static_cast<int>(records_.Count()); }
    // The name of the entry at that place, as added or renamed; the entry
    // stays as it is kept.
    std::string_view NameAt(int index) const;
    // Renames the entry at that place, compact or not.
    void SetEntryName(int index, std::string_view name);
    // Gives the entry at that place the kind, size, times and permissions of
    // `values` (its name stays): for a host that learns them after it has
    // added the entry.
    void SetEntryValues(int index, const TFTPListEntry& values);
    // Takes the entries at `places` (ascending) out of the collection; the
    // others keep their order and are numbered anew.
    void DropEntries(const std::vector<uint32_t>& places);

    // The item's modification time in local time.
    virtual TDateTime LocalModified(const TFTPListItem& item) const;
    // One line each. UnixLine sets EntrySize of a directory item to 512.
    virtual std::string UnixLine(TFTPListOutputItem& item) const;
    virtual std::string DosLine(const TFTPListOutputItem& item) const;
    virtual std::string EplfLine(const TFTPListOutputItem& item) const;
    virtual std::string NameLine(const TFTPListOutputItem& item) const;
    virtual std::string FactsLine(const TFTPListOutputItem& item, uint16_t mask) const;

    // Files, sorts and writes the entries by LsSwitches; appends to `lines`.
    virtual void WriteListing(TStringList& lines, bool listFlag);
    // LIST: the long layout unless a layout switch says otherwise.
    virtual void WriteLongListing(TStringList& lines);
    // Clears `lines`, then one fact line per entry in the order added.
    virtual void WriteFactsListing(TStringList& lines, uint16_t mask);
    // NLST: one name per line unless a layout switch says otherwise.
    virtual void WriteNameListing(TStringList& lines);
    // The same writers into a listing's lines as they are sent.
    void WriteListingTo(TFTPListLines& lines, bool listFlag);
    void WriteFactsListingTo(TFTPListLines& lines, uint16_t mask);

    bool HasSwitch(char letter) const { return LsSwitches.find(letter) != std::string::npos; }
    // Whether WriteListing with `listFlag` shows of each entry its name and
    // nothing else, neither in its lines nor in their order.
    bool ShowsOnlyNames(bool listFlag) const;
    // The name that an item's lines show: the last part of its path, or
    // the whole name of a named file.
    std::string_view ShownName(const TFTPListItem& item) const;

  private:
    // What the lines of one writer call share, read once for all of them:
    // the clock and the switch letters that the Unix and name lines look at.
    struct TLineContext;
    // The date column of the Unix lines, the last one kept for the next
    // line: the entries of a folder often share their time.
    class TDateColumn {
      public:
        std::string_view Of(TDateTime when, const TLineContext& context);

      private:
        bool known_ = false;
        TDateTime when_ = 0;
        std::string text_;
    };
    struct TLineContext {
        TRecentWindow Recent;  // the "recent" test, prepared from the local time now
        bool NoOwner, NoGroup, FullTime, Quote, Classify, Slash, Inode, Blocks;
        // The name line is the name alone.
        bool BareNames;
        // The line operations are this class's own, so that the writers may
        // build the lines in place; a derived class's are called as such.
        bool OwnLines;
        mutable TDateColumn Dates;
    };
    class TContextScope;

    const TLineContext& LineContext() const;
    TLineContext ReadLineContext() const;

    using TLineFields = TFTPListLineFields;
    // An item's columns, under the name its lines show.
    TLineFields ItemFields(const TFTPListOutputItem& item) const;
    // The columns of entry `index`, whose record is `record`: its item's, or
    // its record's.
    TLineFields EntryFields(size_t index, const TFTPListRecord& record) const;
    // The name that entry `index`'s lines show, and the name it sorts by.
    std::string_view EntryName(size_t index, const TFTPListRecord& record) const;
    uint8_t EntryKind(size_t index, const TFTPListRecord& record) const;
    // Whether "." and ".." are listed.
    bool ShowsDotEntries() const;

    // The line forms, appended to `line`: the writers build each line in
    // place, the public forms above return the same text. `when` is the
    // entry's local time.
    void AppendUnixLine(std::string& line, const TLineFields& fields, TDateTime when,
                        const TLineContext& context) const;
    void AppendNameLine(std::string& line, const TLineFields& fields,
                        const TLineContext& context) const;
    void AppendDosLine(std::string& line, const TLineFields& fields, TDateTime when) const;
    void AppendEplfLine(std::string& line, const TLineFields& fields) const;
    void AppendFactsLine(std::string& line, const TLineFields& fields, uint16_t mask) const;

    // The lines of entry `index`, through the line operations of the
    // collection's class.
    void AddUnixLine(size_t index, const TFTPListRecord& record, TFTPListLines& lines,
                     const TLineContext& context);
    void AddLongLine(size_t index, const TFTPListRecord& record, TFTPListLines& lines,
                     const TLineContext& context);
    void AddNameLine(size_t index, const TFTPListRecord& record, TFTPListLines& lines,
                     const TLineContext& context);
    std::string NameLineOf(size_t index, const TLineContext& context) const;

    // The order of the entries that the switches ask for.
    TEntryOrder EntryOrder(bool& reversed) const;
    TListingMode ChooseListingMode(bool listFlag) const;

    // The entries that a listing of one section shows, in their order.
    TPlaces SectionOrder() const;
    // One section's lines: its heading when recursive, its entries by the
    // layout, then (when recursive) the sections of `node`'s children.
    void WriteSection(const TDirEntry* node, const TPlaces& entries, bool isTop, TListingMode mode,
                      TFTPListLines& lines);
    void WriteNode(TDirEntry& node, bool isTop, TListingMode mode, TFTPListLines& lines);
    void WriteRecursiveListing(TListingMode mode, TFTPListLines& lines);
    void WriteDirHeader(const TDirEntry* node, bool isTop, TListingMode mode,
                        TFTPListLines& lines) const;
    void WriteChildren(const TDirEntry* node, TListingMode mode, TFTPListLines& lines);
    void WriteOnePerLine(const TDirEntry* node, const TPlaces& entries, bool isTop,
                         TFTPListLines& lines);
    // The lines of names alone, each written to its place in the text from
    // the entries in the order they were added; false (nothing written)
    // where the text would not fit the offsets or a place is listed twice.
    bool WriteNamesInPlace(const TPlaces& entries, TFTPListLines& lines) const;
    void WriteColumns(const TDirEntry* node, const TPlaces& entries, bool isTop, bool across,
                      TFTPListLines& lines);
    void WriteCommaList(const TDirEntry* node, const TPlaces& entries, bool isTop,
                        TFTPListLines& lines);
    void WriteDirNames(const TPlaces& entries, TFTPListLines& lines) const;
    void WriteLongLines(const TDirEntry* node, const TPlaces& entries, bool isTop,
                        TFTPListLines& lines);
    size_t MaxNameWidth(const TDirEntry* node, const TPlaces& entries) const;
    template <class Write>
    void ForEachEntry(const TPlaces& entries, const Write& write) const;

    // The place of entry `index`; EListError when there is none.
    size_t Place(int index) const;
    // The item of entry `index`, made from its record when it has none.
    TFTPListOutputItem& Item(size_t index) const;
    TFTPListOutputItem& NewItem(size_t index) const;
    // The kind, permissions and values of `entry` kept in the record at
    // `place`.
    void StoreValues(size_t place, TFTPListRecord& record, const TFTPListEntry& entry);

    // Every entry in the order added, and the items of those that have one
    // (by the entry's place).
    TFTPListRecords records_;
    mutable std::vector<std::unique_ptr<TFTPListOutputItem>> items_;
    // The prefixes that the names added compactly share.
    TNamePrefixes prefixes_;
    bool recursive_ = false;
    mutable std::optional<TLineContext> context_;
};
