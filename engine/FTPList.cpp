// The listing writers of TFTPListOutput: line forms, layouts and the
// recursive sections of the tree of items, and the flat listing of a
// folder's compact entries that the listing commands write as they send.
#include "FTPList.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "FTPCommon.h"
#include "FTPListOutput.h"

// ---------------------------------------------------------------- item

void TFTPListItem::SetEntryName(std::string_view name) {
    // Made whole rather than assigned into: the fill of a listing calls
    // this once per entry, and the assignment's general path costs more.
    EntryName = std::string(name);
    LocalName = EntryName;
}

void TFTPListItem::Assign(const TFTPListItem& source) {
    SourceLine = source.SourceLine;
    EntryKind = source.EntryKind;
    EntrySize = source.EntrySize;
    ModifiedLocal = source.ModifiedLocal;
    SetEntryName(source.EntryName);
}

namespace {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr size_t kLineWidth = 79;

bool IsLinkKind(uint8_t kind) {
    return kind == ekLink || kind == ekDirLink;
}

bool HasLineBreak(std::string_view text) {
    if (text.empty())
        return false;
    return std::memchr(text.data(), '\n', text.size()) != nullptr ||
           std::memchr(text.data(), '\r', text.size()) != nullptr;
}

}  // namespace

// What the lines of an entry read of it. Texts are views of the item, or of
// the record and fixed texts: empty stands for the column's default, as in an
// item.
struct TFTPListLineFields {
    std::string_view Name;       // as the Unix and name lines show it
    std::string_view WholeName;  // as the facts show it
    uint8_t Kind = ekFile;
    int64_t Size = 0;
    TDateTime ModifiedLocal = 0;
    TDateTime ModifiedUtc = 0;
    int32_t HardLinks = 0;
    int32_t BlockCount = 0;
    int32_t InodeNumber = 0;
    std::string_view OwnerText, GroupText, LinkTarget;
    std::string_view OwnerTriple, GroupTriple, OtherTriple;
    std::string_view FactPerms, UniqueKey;
    TDateTime CreatedLocal = 0, CreatedUtc = 0;
    TDateTime LastAccessLocal = 0, LastAccessUtc = 0;
    uint32_t WinAttributes = 0;
};

namespace {

using TLineFields = TFTPListLineFields;

TLineFields FieldsOf(const TFTPListOutputItem& item, std::string_view shownName) {
    TLineFields f;
    f.Name = shownName;
    f.WholeName = item.EntryName;
    f.Kind = item.EntryKind;
    f.Size = item.EntrySize;
    f.ModifiedLocal = item.ModifiedLocal;
    f.ModifiedUtc = item.ModifiedUtc;
    f.HardLinks = item.HardLinks;
    f.BlockCount = item.BlockCount;
    f.InodeNumber = item.InodeNumber;
    f.OwnerText = item.OwnerText;
    f.GroupText = item.GroupText;
    f.LinkTarget = item.LinkTarget;
    f.OwnerTriple = item.OwnerTriple;
    f.GroupTriple = item.GroupTriple;
    f.OtherTriple = item.OtherTriple;
    f.FactPerms = item.FactPerms;
    f.UniqueKey = item.UniqueKey;
    f.CreatedLocal = item.CreatedLocal;
    f.CreatedUtc = item.CreatedUtc;
    f.LastAccessLocal = item.LastAccessLocal;
    f.LastAccessUtc = item.LastAccessUtc;
    f.WinAttributes = item.WinAttributes;
    return f;
}

// A record's name is its entry's own, shown whole; its permissions, when
// known, are its mode's.
TLineFields FieldsOf(const TFTPListRecord& record) {
    TLineFields f;
    f.Name = f.WholeName = record.NameView();
    f.Kind = record.Kind;
    f.Size = record.Size;
    f.ModifiedLocal = record.ModifiedLocal;
    f.ModifiedUtc = record.ModifiedUtc;
    if (record.Flags & TFTPListRecord::kModeKnown) {
        f.OwnerTriple = PermissionTriple(record.Mode, pcOwner);
        f.GroupTriple = PermissionTriple(record.Mode, pcGroup);
        f.OtherTriple = PermissionTriple(record.Mode, pcOther);
    }
    return f;
}

// A name with a line break would split a listing line (or a reply line) in
// two, so such an entry is left out.
bool HasLineBreak(const TFTPListOutputItem& item) {
    return HasLineBreak(item.EntryName) || HasLineBreak(item.LinkTarget);
}

std::string_view OwnerName(const TLineFields& f) {
    return f.OwnerText.empty() ? std::string_view("root") : f.OwnerText;
}
std::string_view GroupName(const TLineFields& f) {
    return f.GroupText.empty() ? OwnerName(f) : f.GroupText;
}
std::string_view OwnerPermissions(const TLineFields& f) {
    if (!f.OwnerTriple.empty())
        return f.OwnerTriple;
    return IsLinkKind(f.Kind) ? "rwx" : "rw-";
}
std::string_view GroupPermissions(const TLineFields& f) {
    if (!f.GroupTriple.empty())
        return f.GroupTriple;
    return IsLinkKind(f.Kind) ? "rwx" : "rw-";
}
std::string_view OtherPermissions(const TLineFields& f) {
    if (!f.OtherTriple.empty())
        return f.OtherTriple;
    return IsLinkKind(f.Kind) ? "r-x" : "r--";
}

// Seconds since 1970 of a UTC time, whole (rounded down).
std::string WholeUnixSeconds(TDateTime utc) {
    int64_t ms = DateTimeToUnixMs(utc);
    int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return IntToStr(seconds);
}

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

}  // namespace

// ---------------------------------------------------------------- line context

// Holds the listing's line context for the duration of one writer call.
class TFTPListOutput::TContextScope {
  public:
    explicit TContextScope(TFTPListOutput& owner) : owner_(owner), set_(!owner.context_) {
        if (set_)
            owner_.context_ = owner_.ReadLineContext();
    }
    ~TContextScope() {
        if (set_)
            owner_.context_.reset();
    }
    TContextScope(const TContextScope&) = delete;
    TContextScope& operator=(const TContextScope&) = delete;

  private:
    TFTPListOutput& owner_;
    bool set_;
};

TFTPListOutput::TLineContext TFTPListOutput::ReadLineContext() const {
    TLineContext context{};
    context.Recent = RecentWindow(Now());
    context.NoOwner = HasSwitch('g');
    context.NoGroup = HasSwitch('o');
    context.FullTime = HasSwitch('T');
    context.Quote = HasSwitch('Q');
    context.Classify = HasSwitch('F');
    context.Slash = HasSwitch('p');
    context.Inode = HasSwitch('i');
    context.Blocks = HasSwitch('s');
    context.OwnLines = typeid(*this) == typeid(TFTPListOutput);
    return context;
}

TFTPListOutput::TLineContext TFTPListOutput::LineContext() const {
    return context_ ? *context_ : ReadLineContext();
}

// ---------------------------------------------------------------- lines

TDateTime TFTPListOutput::LocalModified(const TFTPListItem& item) const {
    return LocalTimeOf(item.ModifiedUtc, item.ModifiedLocal);
}

std::string_view TFTPListOutput::ShownName(const TFTPListItem& item) const {
    return NamedFile ? std::string_view(item.EntryName) : PathNameView(item.EntryName);
}

bool TFTPListOutput::ShowsDotEntries() const {
    return LineStyle == lsUnix && HasSwitch('a') && !HasSwitch('A');
}

TFTPListLineFields TFTPListOutput::ItemFields(const TFTPListOutputItem& item) const {
    return FieldsOf(item, ShownName(item));
}

namespace {

void AppendInodeColumn(std::string& line, bool shown, const TLineFields& item) {
    if (!shown)
        return;
    std::string digits = IntToStr(std::llabs(static_cast<long long>(item.InodeNumber)));
    line += Format("%10s ", {digits.substr(0, 10)});
}

void AppendBlockColumn(std::string& line, bool shown, const TLineFields& item) {
    if (!shown)
        return;
    line += Format("%4d ", {item.BlockCount});
}

void AppendQuoted(std::string& line, std::string_view text, bool quote) {
    if (quote)
        line += '"';
    line.append(text);
    if (quote)
        line += '"';
}

void AppendDecimal(std::string& line, int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

void TFTPListOutput::AppendNameLine(std::string& line, const TLineFields& item,
                                    const TLineContext& context) const {
    const std::string_view name = item.Name;
    if (LineStyle != lsUnix) {
        line.append(name);
        return;
    }
    AppendInodeColumn(line, context.Inode, item);
    AppendBlockColumn(line, context.Blocks, item);
    AppendQuoted(line, name, context.Quote);
    if (context.Classify || context.Slash) {
        if (item.Kind == ekDirectory) {
            line += '/';
        } else if (IsLinkKind(item.Kind)) {
            line += '@';
        } else if (HasExecutePermission(item.OwnerTriple, item.GroupTriple, item.OtherTriple)) {
            line += '*';
        }
    }
}

std::string TFTPListOutput::NameLine(const TFTPListOutputItem& item) const {
    std::string line;
    AppendNameLine(line, ItemFields(item), LineContext());
    return line;
}

namespace {

// Writes one line into room made at the end of a string at once: the checks
// of an append per character cost more than the line's own work, and the
// Unix line is written once per entry of every long listing. The room must
// hold the line; Finish gives back what is left over.
class TLineWriter {
  public:
    TLineWriter(std::string& text, size_t room) : text_(text), start_(text.size()) {
        text_.resize(start_ + room);
        at_ = text_.data() + start_;
    }
    TLineWriter(const TLineWriter&) = delete;
    TLineWriter& operator=(const TLineWriter&) = delete;

    void Put(char c) { *at_++ = c; }
    void Put(std::string_view text) {
        if (text.empty())
            return;
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void Blanks(size_t count) {
        std::memset(at_, ' ', count);
        at_ += count;
    }
    // Blanks on the left up to `width`; a longer text is kept whole.
    void Right(std::string_view text, size_t width) {
        if (text.size() < width)
            Blanks(width - text.size());
        Put(text);
    }
    void Left(std::string_view text, size_t width) {
        Put(text);
        if (text.size() < width)
            Blanks(width - text.size());
    }
    void Number(int64_t value, size_t width) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        Right(std::string_view(digits, static_cast<size_t>(end - digits)), width);
    }
    void TwoDigits(int value) {
        Put(static_cast<char>('0' + value / 10 % 10));
        Put(static_cast<char>('0' + value % 10));
    }
    // Format("%.4d", {year}).
    void Year(int year) {
        if (year < 0 || year > 9999) {
            Put(Format("%.4d", {year}));
            return;
        }
        TwoDigits(year / 100);
        TwoDigits(year % 100);
    }
    void Quoted(std::string_view text, bool quote) {
        if (quote)
            Put('"');
        Put(text);
        if (quote)
            Put('"');
    }
    void Finish() { text_.resize(static_cast<size_t>(at_ - text_.data())); }

  private:
    std::string& text_;
    size_t start_;
    char* at_;
};

// Room for everything of a Unix line but its texts: type, separators, link
// count, size, date, quotes, arrow and marks take far less.
constexpr size_t kUnixLineFixedRoom = 160;

}  // namespace

// FormatDateTime(" dd"), then (" hh:nn:ss yyyy") with T, (" hh:nn") for a
// recent time, ("  yyyy") for another, after the month's name.
std::string_view TFTPListOutput::TDateColumn::Of(TDateTime when, const TLineContext& context) {
    if (known_ && when == when_)
        return text_;
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(when, year, month, day, hour, minute, second, msec);
    text_.clear();
    TLineWriter out(text_, 32);
    out.Put(' ');
    if (month >= 1 && month <= 12)
        out.Put(kMonthNames[month - 1]);
    out.Put(' ');
    out.TwoDigits(day);
    const bool fullTime = context.FullTime;
    if (fullTime || IsRecentDate(context.Recent, when, year, month, day)) {
        out.Put(' ');
        out.TwoDigits(hour);
        out.Put(':');
        out.TwoDigits(minute);
        if (fullTime) {
            out.Put(':');
            out.TwoDigits(second);
            out.Put(' ');
            out.Year(year);
        }
    } else {
        out.Blanks(2);
        out.Year(year);
    }
    out.Finish();
    known_ = true;
    when_ = when;
    return text_;
}

// The columns follow Format("%3:3s%4:3s%5:3s %6:3d " [+ "%1:-8s "] [+ "%2:-8s "]
// + "%0:8d") and the dates FormatDateTime(" dd"), (" hh:nn:ss yyyy"),
// (" hh:nn") and ("  yyyy"); they are assembled directly because this line
// is written once per entry of every long listing.
void TFTPListOutput::AppendUnixLine(std::string& line, const TLineFields& item, TDateTime when,
                                    const TLineContext& context) const {
    const std::string_view name = item.Name;
    std::string columns;
    AppendInodeColumn(columns, context.Inode, item);
    AppendBlockColumn(columns, context.Blocks, item);
    const std::string_view owner = OwnerPermissions(item);
    const std::string_view group = GroupPermissions(item);
    const std::string_view other = OtherPermissions(item);
    const std::string_view ownerName = OwnerName(item);
    const std::string_view groupName = GroupName(item);

    TLineWriter out(line, kUnixLineFixedRoom + columns.size() + owner.size() + group.size() +
                              other.size() + ownerName.size() + groupName.size() + name.size() +
                              item.LinkTarget.size());
    out.Put(columns);
    char type = '-';
    int64_t size = item.Size;
    if (item.Kind == ekDirectory) {
        type = 'd';
        size = 512;
    } else if (item.Kind == ekLink) {
        type = 'l';
    }
    out.Put(type);
    out.Right(owner, 3);
    out.Right(group, 3);
    out.Right(other, 3);
    out.Put(' ');
    out.Number(item.HardLinks == 0 ? 1 : item.HardLinks, 3);
    out.Put(' ');
    if (!context.NoOwner) {
        out.Left(ownerName, 8);
        out.Put(' ');
    }
    if (!context.NoGroup) {
        out.Left(groupName, 8);
        out.Put(' ');
    }
    out.Number(size, 8);
    out.Put(context.Dates.Of(when, context));

    const bool quote = context.Quote;
    out.Put(' ');
    out.Quoted(name, quote);
    if (IsLinkKind(item.Kind)) {
        out.Put(" -> ");
        out.Quoted(item.LinkTarget, quote);
    }
    if ((context.Classify || context.Slash) &&
        (item.Kind == ekDirectory || item.Kind == ekDirLink)) {
        out.Put('/');
    }
    if (context.Classify && item.Kind == ekFile && HasExecutePermission(owner, group, other)) {
        out.Put('*');
    }
    out.Finish();
}

void TFTPListOutput::AppendItemUnixLine(std::string& line, TFTPListOutputItem& item,
                                        const TLineContext& context) const {
    if (item.EntryKind == ekDirectory)
        item.EntrySize = 512;
    AppendUnixLine(line, ItemFields(item), LocalModified(item), context);
}

std::string TFTPListOutput::UnixLine(TFTPListOutputItem& item) const {
    std::string line;
    line.reserve(64 + item.EntryName.size() + item.LinkTarget.size());
    AppendItemUnixLine(line, item, LineContext());
    return line;
}

std::string TFTPListOutput::DosLine(const TFTPListOutputItem& item) const {
    std::string size = item.EntryKind == ekDirectory
                           ? std::string("      <DIR>") + std::string(9, ' ')
                           : Format("%20d", {static_cast<long long>(item.EntrySize)});
    return FormatDateTime("mm-dd-yy  hh:nnAM/PM", LocalModified(item)) + " " + size + " " +
           std::string(ShownName(item));
}

std::string TFTPListOutput::EplfLine(const TFTPListOutputItem& item) const {
    // Every EPLF line starts with "+"; the facts follow, separated by ",".
    std::string line = "+";
    if (item.ModifiedUtc > UnixDateDelta) {
        line += "m" + WholeUnixSeconds(item.ModifiedUtc) + ",";
    } else if (item.ModifiedLocal > UnixDateDelta) {
        line += "m" + WholeUnixSeconds(LocalToUTC(item.ModifiedLocal)) + ",";
    }
    line += item.EntryKind == ekFile ? "r" : "/";
    line += ",s" + IntToStr(item.EntrySize);
    line += "\t";
    line += ShownName(item);
    return line;
}

namespace {

// fact=value; for a time given in UTC or local time, nothing for none.
void AppendFactTime(std::string& line, std::string_view fact, TDateTime utc, TDateTime local) {
    if (utc == 0 && local == 0)
        return;
    line.append(fact);
    line += '=';
    line += FormatFactTime(true, UtcTimeOf(utc, local));
    line += ';';
}

void AppendFact(std::string& line, std::string_view fact, std::string_view value) {
    line.append(fact);
    line += '=';
    line.append(value);
    line += ';';
}

}  // namespace

// RFC 3659 leaves the order of the facts free, but clients read "type"
// first, then "size" and "modify", more reliably than any other order: some
// drop a line that begins with another fact.
void TFTPListOutput::AppendFactsLine(std::string& line, const TLineFields& item,
                                     uint16_t mask) const {
    if (mask & mlsxType) {
        line += "type=";
        switch (item.Kind) {
            case ekDirectory:
                line +=
                    item.WholeName == ".." ? "pdir;" : (item.WholeName == "." ? "cdir;" : "dir;");
                break;
            case ekLink:
                line += "OS.unix=slink:";
                line.append(item.WholeName);
                line += ';';
                break;
            case ekDirLink:
                // A link to a directory is entered like one.
                line += "dir;";
                break;
            default:
                line += "file;";
                break;
        }
    }
    if (mask & mlsxSize) {
        line += "size=";
        AppendDecimal(line, item.Size);
        line += ';';
    }
    if (mask & mlsxModify)
        AppendFactTime(line, "modify", item.ModifiedUtc, item.ModifiedLocal);
    if (mask & mlsxPerm)
        AppendFact(line, "perm", item.FactPerms);
    if (mask & mlsxCreate)
        AppendFactTime(line, "create", item.CreatedUtc, item.CreatedLocal);
    if (mask & mlsxUnixMode) {
        int32_t mode =
            UnixModeNumber(OwnerPermissions(item), GroupPermissions(item), OtherPermissions(item));
        AppendFact(line, "UNIX.mode", Format("%.4d", {mode}));
    }
    if (mask & mlsxUnixOwner)
        AppendFact(line, "UNIX.owner", OwnerName(item));
    if (mask & mlsxUnixGroup)
        AppendFact(line, "UNIX.group", GroupName(item));
    if ((mask & mlsxUnique) && !item.UniqueKey.empty())
        AppendFact(line, "unique", item.UniqueKey);
    if (mask & mlsxLastAccess)
        AppendFactTime(line, "windows.lastaccesstime", item.LastAccessUtc, item.LastAccessLocal);
    if (mask & mlsxWin32Ea)
        AppendFact(line, "win32.ea", "0x" + IntToHex(item.WinAttributes, 8));
    // The blank stays without any fact: clients split the name off at it.
    line += ' ';
    line.append(item.WholeName);
}

std::string TFTPListOutput::FactsLine(const TFTPListOutputItem& item, uint16_t mask) const {
    std::string line;
    line.reserve(64 + item.EntryName.size());
    AppendFactsLine(line, ItemFields(item), mask);
    return line;
}

// ---------------------------------------------------------------- listings

namespace {

// The sorted entries reach their items in no order that the processor can
// foresee, and an item spans several cache lines: the line of entry i asks
// for the item of a later entry, and then for its name, ahead of use.
// Inlined always: as a call of its own it has no effect the compiler sees,
// and it is dropped.
constexpr size_t kItemsAhead = 8;
constexpr size_t kNamesAhead = 4;
// A flat listing's records are small, but sorted they are read out of order.
constexpr size_t kRecordsAhead = 8;

[[gnu::always_inline]] inline void PrefetchAhead(const std::vector<TDirEntry::TEntry>& entries,
                                                 size_t i) {
    if (i + kItemsAhead < entries.size()) {
        // The fields that the Unix line reads, one by one (a loop over the
        // lines of the item is folded into one request by the compiler).
        const TFTPListOutputItem* item = entries[i + kItemsAhead].Item;
        __builtin_prefetch(&item->EntryName);
        __builtin_prefetch(&item->ModifiedLocal);
        __builtin_prefetch(&item->ModifiedUtc);
        __builtin_prefetch(&item->HardLinks);
        __builtin_prefetch(&item->GroupText);
        __builtin_prefetch(&item->OwnerText);
        __builtin_prefetch(&item->LinkTarget);
        __builtin_prefetch(&item->GroupTriple);
        __builtin_prefetch(&item->OwnerTriple);
        __builtin_prefetch(&item->OtherTriple);
    }
    if (i + kNamesAhead < entries.size()) {
        __builtin_prefetch(entries[i + kNamesAhead].Item->EntryName.data());
    }
}

}  // namespace

void TFTPListOutput::WriteLongListing(TStringList& lines) {
    WriteListing(lines, true);
}

void TFTPListOutput::WriteNameListing(TStringList& lines) {
    WriteListing(lines, false);
}

void TFTPListOutput::WriteFactsListing(TStringList& lines, uint16_t mask) {
    lines.Clear();
    TFTPListLines out(lines, JoinLines);
    WriteFactsListingTo(out, mask);
    out.Finish();
}

void TFTPListOutput::WriteFactsListingTo(TFTPListLines& lines, uint16_t mask) {
    TContextScope scope(*this);
    const bool ownLines = LineContext().OwnLines;
    const size_t count = records_.Count();
    for (size_t i = 0; i < count; ++i) {
        const TFTPListRecord& record = records_[i];
        if (!ownLines) {
            const TFTPListOutputItem& item = Item(i);
            if (!HasLineBreak(item))
                lines.Add(FactsLine(item, mask));
            continue;
        }
        const TLineFields fields = record.FromItem() ? ItemFields(*record.Item) : FieldsOf(record);
        if (HasLineBreak(fields.WholeName) || HasLineBreak(fields.LinkTarget))
            continue;
        AppendFactsLine(lines.Open(), fields, mask);
        lines.Close();
    }
}

void TFTPListOutput::WriteListing(TStringList& lines, bool listFlag) {
    TFTPListLines out(lines, JoinLines);
    WriteListingTo(out, listFlag);
    out.Finish();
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

std::vector<uint32_t> TFTPListOutput::FlatOrder() const {
    const bool showDots = ShowsDotEntries();
    const size_t count = records_.Count();
    std::vector<uint32_t> places;
    places.reserve(count);
    // In the order of filing: folders first, then files, each as added.
    for (const bool folders : {true, false}) {
        for (size_t i = 0; i < count; ++i) {
            const TFTPListRecord& record = records_[i];
            const bool folder = record.Kind == ekDirectory || record.Kind == ekDirLink;
            const bool file = record.Kind == ekFile || record.Kind == ekLink;
            if (folders ? !folder : !file)
                continue;
            const std::string_view name = record.NameView();
            if (HasLineBreak(name) || ((name == "." || name == "..") && !showDots))
                continue;
            places.push_back(static_cast<uint32_t>(i));
        }
    }
    const auto nameOf = [this](uint32_t place) { return records_[place].NameView(); };
    const auto valuesOf = [this](uint32_t place) {
        const TFTPListRecord& record = records_[place];
        return TSortValues{ListingExtension(record.NameView()), record.ModifiedLocal,
                           SizeForSort(record.Kind, record.Size, LineStyle)};
    };
    // A name is listed once, as it was filed first: sorted by name, the
    // copies of a name stand together, the first filed first.
    SortPlaces(places, TEntryOrder::Names, false, nameOf, valuesOf);
    places.erase(std::unique(places.begin(), places.end(),
                             [&nameOf](uint32_t a, uint32_t b) { return nameOf(a) == nameOf(b); }),
                 places.end());
    bool reversed = false;
    const TEntryOrder order = EntryOrder(reversed);
    // Names now differ, so every order is total: stability no longer counts.
    if (order != TEntryOrder::Names || reversed)
        SortPlaces(places, order, reversed, nameOf, valuesOf);
    return places;
}

bool TFTPListOutput::WriteFlatListing(TFTPListLines& lines, TListingMode mode) {
    const TLineContext context = LineContext();
    if (fromItems_ != 0 || !context.OwnLines || LineStyle != lsUnix || HasSwitch('R') ||
        (mode != lmLong && mode != lmOnePerLine))
        return false;
    const std::vector<uint32_t> places = FlatOrder();
    if (mode == lmOnePerLine) {
        for (uint32_t place : places) {
            AppendNameLine(lines.Open(), FieldsOf(records_[place]), context);
            lines.Close();
        }
        return true;
    }
    // A record carries no block count.
    if (WriteTotalLine && !NamedFile)
        lines.Add("total 0");
    for (size_t k = 0; k < places.size(); ++k) {
        if (k + kRecordsAhead < places.size())
            __builtin_prefetch(&records_[places[k + kRecordsAhead]]);
        const TFTPListRecord& record = records_[places[k]];
        AppendUnixLine(lines.Open(), FieldsOf(record),
                       LocalTimeOf(record.ModifiedUtc, record.ModifiedLocal), context);
        lines.Close();
    }
    return true;
}

void TFTPListOutput::WriteListingTo(TFTPListLines& lines, bool listFlag) {
    TContextScope scope(*this);
    const TListingMode mode = ChooseListingMode(listFlag);
    if (WriteFlatListing(lines, mode))
        return;
    const bool showDots = ShowsDotEntries();
    const size_t count = records_.Count();

    TDirEntry top("", nullptr);
    if (NamedFile) {
        // The file alone, whatever its name: no section, no dot rule.
        for (size_t i = 0; i < count; ++i) {
            if (!HasLineBreak(Item(i)))
                top.Entries.push_back({Item(i).EntryName, &Item(i)});
        }
        recursive_ = false;
        WriteNode(top, true, mode, lines);
        return;
    }
    if (!HasSwitch('R'))
        top.ReserveEntries(count);
    // Directories first, so that their nodes exist before anything inside
    // them is filed.
    for (size_t i = 0; i < count; ++i) {
        TFTPListOutputItem* item = &Item(i);
        if (item->EntryKind != ekDirectory && item->EntryKind != ekDirLink)
            continue;
        if (HasLineBreak(*item))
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
        if (item->EntryKind != ekFile && item->EntryKind != ekLink)
            continue;
        if (HasLineBreak(*item))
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

    recursive_ = HasSwitch('R');
    WriteNode(top, true, mode, lines);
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

void TFTPListOutput::WriteNode(TDirEntry& node, bool isTop, TListingMode mode,
                               TFTPListLines& lines) {
    switch (mode) {
        case lmAcross:
            WriteColumns(node, isTop, true, lines);
            break;
        case lmDown:
            WriteColumns(node, isTop, false, lines);
            break;
        case lmOnePerLine:
            WriteOnePerLine(node, isTop, lines);
            break;
        case lmDirNames:
            WriteDirNames(node, lines);
            break;
        case lmCommas:
            WriteCommaList(node, isTop, lines);
            break;
        case lmLong:
            WriteLongLines(node, isTop, lines);
            break;
    }
}

void TFTPListOutput::WriteDirHeader(const TDirEntry& node, bool isTop, TListingMode mode,
                                    TFTPListLines& lines) const {
    if (!recursive_)
        return;
    const bool plain = HasSwitch('r') || HasSwitch('t') || mode != lmLong;
    if (isTop && !plain)
        return;
    if (!isTop)
        lines.Add("");
    if (LineStyle == lsDos) {
        lines.Add(".\\" + SlashesToBackslashes(node.DirPath) + ":");
    } else if (plain) {
        lines.Add(isTop ? std::string(".:") : "./" + BackslashesToSlashes(node.DirPath) + ":");
    } else {
        lines.Add(BackslashesToSlashes(node.DirPath) + ":");
    }
}

void TFTPListOutput::WriteChildren(TDirEntry& node, TListingMode mode, TFTPListLines& lines) {
    if (!recursive_)
        return;
    for (size_t i = 0; i < node.SubDirs.size(); ++i) {
        TDirEntry& child = *node.SubDirs[i];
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

void TFTPListOutput::WriteOnePerLine(TDirEntry& node, bool isTop, TFTPListLines& lines) {
    WriteDirHeader(node, isTop, lmOnePerLine, lines);
    const TLineContext context = LineContext();
    for (const auto& entry : node.Entries) {
        if (context.OwnLines) {
            AppendNameLine(lines.Open(), ItemFields(*entry.Item), context);
            lines.Close();
        } else {
            lines.Add(NameLine(*entry.Item));
        }
    }
    WriteChildren(node, lmOnePerLine, lines);
}

size_t TFTPListOutput::MaxNameWidth(const TDirEntry& node) const {
    size_t width = 0;
    for (const auto& entry : node.Entries) {
        width = std::max(width, NameLine(*entry.Item).size());
    }
    if (recursive_) {
        for (const auto& child : node.SubDirs) {
            width = std::max(width, MaxNameWidth(*child));
        }
    }
    return width;
}

void TFTPListOutput::WriteColumns(TDirEntry& node, bool isTop, bool across, TFTPListLines& lines) {
    if (node.Entries.empty())
        return;
    const size_t width = MaxNameWidth(node);
    if (width > 39) {
        WriteOnePerLine(node, isTop, lines);
        return;
    }
    const TListingMode mode = across ? lmAcross : lmDown;
    WriteDirHeader(node, isTop, mode, lines);
    const size_t cols = kLineWidth / (width + 2);
    const size_t n = node.Entries.size();
    auto cell = [&](size_t index) {
        return PadRight(NameLine(*node.Entries[index].Item), width) + "  ";
    };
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

void TFTPListOutput::WriteCommaList(TDirEntry& node, bool isTop, TFTPListLines& lines) {
    WriteDirHeader(node, isTop, lmCommas, lines);
    if (!node.Entries.empty()) {
        std::string text;
        for (const auto& entry : node.Entries) {
            text += NameLine(*entry.Item);
            text += ", ";
        }
        text.resize(text.size() - 2);
        for (const auto& line : WrapCommaText(text, kLineWidth)) lines.Add(line);
    }
    WriteChildren(node, lmCommas, lines);
}

void TFTPListOutput::WriteDirNames(const TDirEntry& node, TFTPListLines& lines) const {
    for (const auto& entry : node.Entries) {
        if (entry.Item->EntryKind == ekDirectory)
            lines.Add(ShownName(*entry.Item));
    }
}

void TFTPListOutput::WriteLongLines(TDirEntry& node, bool isTop, TFTPListLines& lines) {
    WriteDirHeader(node, isTop, lmLong, lines);
    // A file is listed without a folder's "total" line.
    if (LineStyle == lsUnix && WriteTotalLine && !NamedFile) {
        int64_t blocks = 0;
        const size_t count = node.Entries.size();
        for (size_t i = 0; i < count; ++i) {
            if (i + kItemsAhead < count)
                __builtin_prefetch(&node.Entries[i + kItemsAhead].Item->BlockCount);
            blocks += node.Entries[i].Item->BlockCount;
        }
        lines.Add(Format("total %d", {static_cast<long long>(blocks)}));
    }
    const TLineContext context = LineContext();
    const size_t count = node.Entries.size();
    for (size_t i = 0; i < count; ++i) {
        PrefetchAhead(node.Entries, i);
        const TDirEntry::TEntry& entry = node.Entries[i];
        switch (LineStyle) {
            case lsDos:
                lines.Add(DosLine(*entry.Item));
                break;
            case lsEplf:
                lines.Add(EplfLine(*entry.Item));
                break;
            default:
                if (context.OwnLines) {
                    AppendItemUnixLine(lines.Open(), *entry.Item, context);
                    lines.Close();
                } else {
                    lines.Add(UnixLine(*entry.Item));
                }
                break;
        }
    }
    WriteChildren(node, lmLong, lines);
}
