// The listing writers: which entries a listing shows and in what order,
// the layouts of their lines, and the sections of a recursive listing.
#include <algorithm>
#include <cstring>

#include "FTPCommon.h"
#include "FTPListFields.h"
#include "FTPListOutput.h"

namespace {

constexpr size_t kLineWidth = 79;

// Word wrap of a comma list at `width` columns: a line breaks after a tab,
// blank or comma outside double quotes; the blanks at the break give way to
// the line break, and every continuation line begins with one blank.
std::vector<std::string> WrapCommaText(const std::string& text, size_t width) {
    std::vector<bool> breakable(text.size(), false);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t' || c == ',')) {
            breakable[i] = true;
        }
    }
    std::vector<std::string> lines;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        std::string prefix = first ? "" : " ";
        size_t room = width - prefix.size();
        if (text.size() - pos <= room) {
            lines.push_back(prefix + text.substr(pos));
            break;
        }
        size_t cut = std::string::npos;
        for (size_t i = pos; i < pos + room; ++i) {
            if (breakable[i])
                cut = i;
        }
        if (cut == std::string::npos) {
            for (size_t i = pos + room; i < text.size(); ++i) {
                if (breakable[i]) {
                    cut = i;
                    break;
                }
            }
        }
        if (cut == std::string::npos) {
            lines.push_back(prefix + text.substr(pos));
            break;
        }
        std::string line = text.substr(pos, cut - pos + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        lines.push_back(prefix + line);
        pos = cut + 1;
        while (pos < text.size() && text[pos] == ' ') ++pos;
        first = false;
    }
    return lines;
}

bool IsFolderKind(uint8_t kind) {
    return kind == ekDirectory || kind == ekDirLink;
}

bool IsFileKind(uint8_t kind) {
    return kind == ekFile || kind == ekLink;
}

// The entries of a node of the tree, by their places in the collection.
TPlaces PlacesOf(const TDirEntry& node) {
    TPlaces places;
    places.reserve(node.Entries.size());
    for (const TDirEntry::TEntry& entry : node.Entries)
        places.push_back(static_cast<uint32_t>(entry.Item->ID()));
    return places;
}

}  // namespace

// ---------------------------------------------------------------- entry points

void TFTPListOutput::WriteLongListing(TStringList& lines) {
    WriteListing(lines, true);
}

void TFTPListOutput::WriteNameListing(TStringList& lines) {
    WriteListing(lines, false);
}

void TFTPListOutput::WriteListing(TStringList& lines, bool listFlag) {
    TFTPListLines out(lines);
    WriteListingTo(out, listFlag);
    out.Finish();
}

void TFTPListOutput::WriteFactsListing(TStringList& lines, uint16_t mask) {
    lines.Clear();
    TFTPListLines out(lines);
    WriteFactsListingTo(out, mask);
    out.Finish();
}

void TFTPListOutput::WriteFactsListingTo(TFTPListLines& lines, uint16_t mask) {
    TContextScope scope(*this);
    const bool ownLines = LineContext().OwnLines;
    const size_t count = records_.Count();
    for (size_t i = 0; i < count; ++i) {
        if (!ownLines) {
            const TFTPListOutputItem& item = Item(i);
            if (!HasLineBreak(item.EntryName) && !HasLineBreak(item.LinkTarget))
                lines.Add(FactsLine(item, mask));
            continue;
        }
        const TLineFields fields = EntryFields(i, records_[i]);
        if (HasLineBreak(fields.WholeName) || HasLineBreak(fields.LinkTarget))
            continue;
        AppendFactsLine(lines.Open(), fields, mask);
        lines.Close();
    }
}

void TFTPListOutput::WriteListingTo(TFTPListLines& lines, bool listFlag) {
    TContextScope scope(*this);
    const TListingMode mode = ChooseListingMode(listFlag);
    // A named file is listed alone, whatever the switches.
    if (HasSwitch('R') && !NamedFile) {
        WriteRecursiveListing(mode, lines);
        return;
    }
    recursive_ = false;
    WriteSection(nullptr, SectionOrder(), true, mode, lines);
}

bool TFTPListOutput::ShowsOnlyNames(bool listFlag) const {
    const TListingMode mode = ChooseListingMode(listFlag);
    if (mode == lmLong || mode == lmDirNames)
        return false;
    // Marks and columns of the name lines, and the orders by a value.
    for (char letter : {'F', 'p', 'i', 's', 't', 'u', 'S'}) {
        if (HasSwitch(letter))
            return false;
    }
    return true;
}

TListingMode TFTPListOutput::ChooseListingMode(bool listFlag) const {
    TListingMode mode = listFlag ? lmLong : lmOnePerLine;
    if (LineStyle != lsUnix)
        return mode;
    for (auto it = LsSwitches.rbegin(); it != LsSwitches.rend(); ++it) {
        switch (*it) {
            case '1':
                return lmOnePerLine;
            case 'C':
                return lmDown;
            case 'f':
                return lmDirNames;
            case 'l':
                return lmLong;
            case 'm':
                return lmCommas;
            case 'x':
                return lmAcross;
            default:
                break;
        }
    }
    return mode;
}

TEntryOrder TFTPListOutput::EntryOrder(bool& reversed) const {
    reversed = HasSwitch('r');
    if (HasSwitch('t') || HasSwitch('u'))
        return TEntryOrder::Times;
    if (HasSwitch('X'))
        return TEntryOrder::Extensions;
    if (HasSwitch('S'))
        return TEntryOrder::Sizes;
    return TEntryOrder::Names;
}

bool TFTPListOutput::ShowsDotEntries() const {
    return LineStyle == lsUnix && HasSwitch('a') && !HasSwitch('A');
}

// ---------------------------------------------------------------- one section

inline std::string_view TFTPListOutput::EntryName(size_t index,
                                                  const TFTPListRecord& record) const {
    return record.HasItem() ? ShownName(*items_[index]) : record.AddedName();
}

uint8_t TFTPListOutput::EntryKind(size_t index, const TFTPListRecord& record) const {
    return record.HasItem() ? items_[index]->EntryKind : record.Kind;
}

// The entries as the tree would file them into its top node: folders
// first, then files, each in the order added; a path filed already is not
// filed again, and an item whose path lies in a subfolder belongs to that
// folder's section. A record is one entry of the folder itself, never a
// path. A named file is listed as it is.
TPlaces TFTPListOutput::SectionOrder() const {
    const bool showDots = ShowsDotEntries();
    const auto listed = [this, showDots](uint32_t place, std::string_view& name) {
        const TFTPListRecord& record = records_[place];
        name = EntryName(place, record);
        if (!record.HasItem()) {
            if (record.Flags & TFTPListRecord::kLineBreak)
                return false;
            return NamedFile || ((IsFolderKind(record.Kind) || IsFileKind(record.Kind)) &&
                                 (showDots || !(record.Flags & TFTPListRecord::kDotName)));
        }
        const TFTPListOutputItem& item = *items_[place];
        if (HasLineBreak(item.EntryName) || HasLineBreak(item.LinkTarget))
            return false;
        return NamedFile || ((IsFolderKind(item.EntryKind) || IsFileKind(item.EntryKind)) &&
                             ParentPathView(StripLeadingDelimiterView(item.EntryName)).empty() &&
                             (showDots || !IsDotEntry(item.EntryName)));
    };
    const auto nameOf = [this](uint32_t place) { return EntryName(place, records_[place]); };
    // Among equal names, folders come first, as they are filed first.
    const auto rankOf = [this](uint32_t place) {
        return (uint64_t{IsFolderKind(EntryKind(place, records_[place])) ? 0u : 1u} << 32) | place;
    };
    const auto pathOf = [this](uint32_t place) {
        const TFTPListRecord& record = records_[place];
        return record.HasItem() ? StripLeadingDelimiterView(items_[place]->EntryName)
                                : record.AddedName();
    };
    const auto repeats = [this, &pathOf](uint32_t kept, uint32_t place) {
        return !NamedFile && pathOf(kept) == pathOf(place);
    };
    bool reversed = false;
    const TEntryOrder order = EntryOrder(reversed);
    TPlaces places;
    // The prefixes noted as the entries came hold while no item stands for
    // one of them.
    SortPlacesByName(records_.Count(), listed, order == TEntryOrder::Names && reversed, nameOf,
                     rankOf, repeats, items_.empty() ? &prefixes_ : nullptr, places);
    if (order != TEntryOrder::Names) {
        const auto valuesOf = [this](uint32_t place) {
            const TFTPListRecord& record = records_[place];
            if (record.HasItem()) {
                const TFTPListOutputItem& item = *items_[place];
                return TSortValues{ListingExtension(item.EntryName), item.ModifiedLocal,
                                   SizeForSort(item.EntryKind, item.EntrySize, LineStyle)};
            }
            const TFTPListValues values = records_.Values(place);
            return TSortValues{ListingExtension(record.AddedName()),
                               LocalModifiedOf(record, values),
                               SizeForSort(record.Kind, values.Size, LineStyle)};
        };
        SortPlaces(places, order, reversed, nameOf, valuesOf);
    }
    return places;
}

void TFTPListOutput::WriteSection(const TDirEntry* node, const TPlaces& entries, bool isTop,
                                  TListingMode mode, TFTPListLines& lines) {
    switch (mode) {
        case lmAcross:
            WriteColumns(node, entries, isTop, true, lines);
            break;
        case lmDown:
            WriteColumns(node, entries, isTop, false, lines);
            break;
        case lmOnePerLine:
            WriteOnePerLine(node, entries, isTop, lines);
            break;
        case lmDirNames:
            WriteDirNames(entries, lines);
            break;
        case lmCommas:
            WriteCommaList(node, entries, isTop, lines);
            break;
        case lmLong:
            WriteLongLines(node, entries, isTop, lines);
            break;
    }
}

// ---------------------------------------------------------------- lines of an entry

// Written in the writer's loop where the line is the name alone: the lines
// of a large listing of names come here one by one.
inline void TFTPListOutput::AddNameLine(size_t index, const TFTPListRecord& record,
                                        TFTPListLines& lines, const TLineContext& context) {
    if (context.OwnLines && context.BareNames) {
        lines.Add(EntryName(index, record));
        return;
    }
    if (!context.OwnLines) {
        lines.Add(NameLine(Item(index)));
        return;
    }
    AppendNameLine(lines.Open(), EntryFields(index, record), context);
    lines.Close();
}

std::string TFTPListOutput::NameLineOf(size_t index, const TLineContext& context) const {
    if (!context.OwnLines)
        return NameLine(Item(index));
    std::string line;
    AppendNameLine(line, EntryFields(index, records_[index]), context);
    return line;
}

void TFTPListOutput::AddUnixLine(size_t index, const TFTPListRecord& record, TFTPListLines& lines,
                                 const TLineContext& context) {
    if (!context.OwnLines) {
        lines.Add(UnixLine(Item(index)));
        return;
    }
    // As UnixLine does, a directory item keeps the size its line shows.
    if (record.HasItem() && items_[index]->EntryKind == ekDirectory)
        items_[index]->EntrySize = 512;
    const TLineFields fields = EntryFields(index, record);
    AppendUnixLine(lines.Open(), fields, LocalTimeOf(fields.ModifiedUtc, fields.ModifiedLocal),
                   context);
    lines.Close();
}

void TFTPListOutput::AddLongLine(size_t index, const TFTPListRecord& record, TFTPListLines& lines,
                                 const TLineContext& context) {
    switch (LineStyle) {
        case lsDos:
            if (!context.OwnLines) {
                lines.Add(DosLine(Item(index)));
            } else {
                const TLineFields fields = EntryFields(index, record);
                AppendDosLine(lines.Open(), fields,
                              LocalTimeOf(fields.ModifiedUtc, fields.ModifiedLocal));
                lines.Close();
            }
            break;
        case lsEplf:
            if (!context.OwnLines) {
                lines.Add(EplfLine(Item(index)));
            } else {
                AppendEplfLine(lines.Open(), EntryFields(index, record));
                lines.Close();
            }
            break;
        default:
            AddUnixLine(index, record, lines, context);
            break;
    }
}

// ---------------------------------------------------------------- layouts

// A sorted section reads its entries' records, values and names out of the
// order they lie in, each load a miss: the record and values of a later
// entry, and the name of a nearer one (whose record is in by then), are
// asked for ahead of use, so that the loads overlap instead of waiting in
// turn.
template <class Write>
void TFTPListOutput::ForEachEntry(const TPlaces& entries, const Write& write) const {
    constexpr size_t kRecordsAhead = 32;
    constexpr size_t kNamesAhead = 16;
    const TFTPListRecord* ahead[kRecordsAhead];
    const size_t count = entries.size();
    for (size_t k = 0; k < count && k < kRecordsAhead; ++k) {
        ahead[k] = &records_[entries[k]];
        __builtin_prefetch(ahead[k]);
    }
    for (size_t k = 0; k < count; ++k) {
        const TFTPListRecord* record = ahead[k % kRecordsAhead];
        if (k + kRecordsAhead < count) {
            const TFTPListRecord*& later = ahead[k % kRecordsAhead];
            later = &records_[entries[k + kRecordsAhead]];
            records_.Prefetch(entries[k + kRecordsAhead]);
        }
        if (k + kNamesAhead < count)
            __builtin_prefetch(ahead[(k + kNamesAhead) % kRecordsAhead]->Name);
        write(entries[k], *record);
    }
}

void TFTPListOutput::WriteDirHeader(const TDirEntry* node, bool isTop, TListingMode mode,
                                    TFTPListLines& lines) const {
    if (!recursive_ || !node)
        return;
    const bool plain = HasSwitch('r') || HasSwitch('t') || mode != lmLong;
    if (isTop && !plain)
        return;
    if (!isTop)
        lines.Add("");
    if (LineStyle == lsDos) {
        lines.Add(".\\" + SlashesToBackslashes(node->DirPath) + ":");
    } else if (plain) {
        lines.Add(isTop ? std::string(".:") : "./" + BackslashesToSlashes(node->DirPath) + ":");
    } else {
        lines.Add(BackslashesToSlashes(node->DirPath) + ":");
    }
}

void TFTPListOutput::WriteChildren(const TDirEntry* node, TListingMode mode, TFTPListLines& lines) {
    if (!recursive_ || !node)
        return;
    for (size_t i = 0; i < node->SubDirs.size(); ++i) {
        TDirEntry& child = *node->SubDirs[i];
        if (child.DirItem && child.DirItem->ListingDenied) {
            if (mode == lmLong && LineStyle != lsUnix)
                continue;
            if (i == 0)
                lines.Add("");
            lines.Add(Format("/bin/ls: %s: Permission denied", {child.DirItem->EntryName}));
        } else {
            WriteNode(child, false, mode, lines);
        }
    }
}

void TFTPListOutput::WriteOnePerLine(const TDirEntry* node, const TPlaces& entries, bool isTop,
                                     TFTPListLines& lines) {
    WriteDirHeader(node, isTop, lmOnePerLine, lines);
    const TLineContext& context = LineContext();
    // Read in sorted order, the names of a large listing cost a cache miss
    // each; read in the order they were added, where they lie one after
    // another, and written each to its place, they cost far less. The size
    // from which they are is a matter of speed only: the text is the same
    // either way.
    constexpr size_t kInPlaceFrom = 32 * 1024;
    const bool inPlace = context.OwnLines && context.BareNames && lines.SendsText() &&
                         entries.size() >= kInPlaceFrom && WriteNamesInPlace(entries, lines);
    if (!inPlace) {
        ForEachEntry(entries, [&](uint32_t index, const TFTPListRecord& record) {
            AddNameLine(index, record, lines, context);
        });
    }
    WriteChildren(node, lmOnePerLine, lines);
}

bool TFTPListOutput::WriteNamesInPlace(const TPlaces& entries, TFTPListLines& lines) const {
    constexpr uint32_t kNotListed = UINT32_MAX;
    const size_t count = records_.Count();
    // Each listed entry's rank in the listing, by its place. A place listed
    // twice would leave a rank without its line: such a listing is written
    // line by line.
    std::vector<uint32_t, THugePageAllocator<uint32_t>> rankOf(count, kNotListed);
    for (size_t k = 0; k < entries.size(); ++k) {
        uint32_t& rank = rankOf[entries[k]];
        if (rank != kNotListed)
            return false;
        rank = static_cast<uint32_t>(k);
    }
    // Where each line starts in the text: the lengths go to their ranks
    // (every rank gets one), then add up in the listing's order.
    std::vector<uint32_t, THugePageAllocator<uint32_t>> starts(entries.size());
    for (size_t place = 0; place < count; ++place) {
        if (rankOf[place] != kNotListed)
            starts[rankOf[place]] =
                static_cast<uint32_t>(EntryName(place, records_[place]).size() + 2);
    }
    uint64_t total = 0;
    for (uint32_t& start : starts) {
        const uint64_t length = start;
        start = static_cast<uint32_t>(total);
        total += length;
        if (total > UINT32_MAX)
            return false;
    }
    std::vector<char, THugePageAllocator<char>> text(total);
    for (size_t place = 0; place < count; ++place) {
        const uint32_t rank = rankOf[place];
        if (rank == kNotListed)
            continue;
        const std::string_view name = EntryName(place, records_[place]);
        char* at = text.data() + starts[rank];
        if (!name.empty())
            std::memcpy(at, name.data(), name.size());
        at[name.size()] = '\r';
        at[name.size() + 1] = '\n';
    }
    lines.AddText(std::string_view(text.data(), text.size()));
    return true;
}

size_t TFTPListOutput::MaxNameWidth(const TDirEntry* node, const TPlaces& entries) const {
    const TLineContext& context = LineContext();
    size_t width = 0;
    for (uint32_t index : entries) width = std::max(width, NameLineOf(index, context).size());
    if (recursive_ && node) {
        for (const auto& child : node->SubDirs)
            width = std::max(width, MaxNameWidth(child.get(), PlacesOf(*child)));
    }
    return width;
}

void TFTPListOutput::WriteColumns(const TDirEntry* node, const TPlaces& entries, bool isTop,
                                  bool across, TFTPListLines& lines) {
    if (entries.empty())
        return;
    const size_t width = MaxNameWidth(node, entries);
    if (width > 39) {
        WriteOnePerLine(node, entries, isTop, lines);
        return;
    }
    const TListingMode mode = across ? lmAcross : lmDown;
    WriteDirHeader(node, isTop, mode, lines);
    const TLineContext& context = LineContext();
    const size_t cols = kLineWidth / (width + 2);
    const size_t n = entries.size();
    auto cell = [&](size_t k) { return PadRight(NameLineOf(entries[k], context), width) + "  "; };
    if (across) {
        for (size_t start = 0; start < n; start += cols) {
            std::string line;
            for (size_t k = start; k < n && k < start + cols; ++k) line += cell(k);
            lines.Add(TrimRight(line));
        }
    } else {
        const size_t rows = n / cols + (n % cols != 0 ? 1 : 0);
        for (size_t r = 0; r < rows; ++r) {
            std::string line;
            for (size_t k = r; k < n; k += rows) line += cell(k);
            lines.Add(TrimRight(line));
        }
    }
    WriteChildren(node, mode, lines);
}

void TFTPListOutput::WriteCommaList(const TDirEntry* node, const TPlaces& entries, bool isTop,
                                    TFTPListLines& lines) {
    WriteDirHeader(node, isTop, lmCommas, lines);
    if (!entries.empty()) {
        const TLineContext& context = LineContext();
        std::string text;
        for (uint32_t index : entries) {
            text += NameLineOf(index, context);
            text += ", ";
        }
        text.resize(text.size() - 2);
        for (const auto& line : WrapCommaText(text, kLineWidth)) lines.Add(line);
    }
    WriteChildren(node, lmCommas, lines);
}

void TFTPListOutput::WriteDirNames(const TPlaces& entries, TFTPListLines& lines) const {
    for (uint32_t index : entries) {
        const TFTPListRecord& record = records_[index];
        if (EntryKind(index, record) == ekDirectory)
            lines.Add(EntryName(index, record));
    }
}

void TFTPListOutput::WriteLongLines(const TDirEntry* node, const TPlaces& entries, bool isTop,
                                    TFTPListLines& lines) {
    WriteDirHeader(node, isTop, lmLong, lines);
    // A file is listed without a folder's "total" line; a record carries no
    // block count.
    if (LineStyle == lsUnix && WriteTotalLine && !NamedFile) {
        int64_t blocks = 0;
        for (uint32_t index : entries) {
            if (records_[index].HasItem())
                blocks += items_[index]->BlockCount;
        }
        lines.Add(Format("total %d", {static_cast<long long>(blocks)}));
    }
    const TLineContext& context = LineContext();
    ForEachEntry(entries, [&](uint32_t index, const TFTPListRecord& record) {
        AddLongLine(index, record, lines, context);
    });
    WriteChildren(node, lmLong, lines);
}

// ---------------------------------------------------------------- recursive

void TFTPListOutput::WriteNode(TDirEntry& node, bool isTop, TListingMode mode,
                               TFTPListLines& lines) {
    WriteSection(&node, PlacesOf(node), isTop, mode, lines);
}

void TFTPListOutput::WriteRecursiveListing(TListingMode mode, TFTPListLines& lines) {
    const bool showDots = ShowsDotEntries();
    const size_t count = records_.Count();
    TDirEntry top("", nullptr);
    // Directories first, so that their nodes exist before anything inside
    // them is filed.
    for (size_t i = 0; i < count; ++i) {
        TFTPListOutputItem* item = &Item(i);
        if (!IsFolderKind(item->EntryKind))
            continue;
        if (HasLineBreak(item->EntryName) || HasLineBreak(item->LinkTarget))
            continue;
        const std::string_view path = StripLeadingDelimiterView(item->EntryName);
        if (IsDotEntry(item->EntryName)) {
            if (showDots)
                top.AddEntry(path, item);
        } else {
            top.AddDirectory(path, item);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        TFTPListOutputItem* item = &Item(i);
        if (!IsFileKind(item->EntryKind))
            continue;
        if (HasLineBreak(item->EntryName) || HasLineBreak(item->LinkTarget))
            continue;
        if (IsDotEntry(item->EntryName) && !showDots)
            continue;
        top.AddEntry(StripLeadingDelimiterView(item->EntryName), item);
    }

    bool reversed = false;
    switch (EntryOrder(reversed)) {
        case TEntryOrder::Times:
            reversed ? top.SortByTimeReversed() : top.SortByTime();
            break;
        case TEntryOrder::Extensions:
            reversed ? top.SortByExtensionReversed() : top.SortByExtension();
            break;
        case TEntryOrder::Sizes:
            reversed ? top.SortBySizeReversed() : top.SortBySize();
            break;
        case TEntryOrder::Names:
            reversed ? top.SortByNameReversed() : top.SortByName();
            break;
    }

    recursive_ = true;
    WriteNode(top, true, mode, lines);
    recursive_ = false;
}
