// The line forms of the listing collection: Unix long lines, name lines,
// DOS and EPLF lines and MLSx fact lines, of a full item or of a compact
// record alike.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "FTPCommon.h"
#include "FTPListFields.h"
#include "FTPListOutput.h"

namespace {

// Indexed by month minus one; Of checks the range 1 to 12 before reading, so a month outside it
// leaves the name out rather than reading past the table.
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Both link kinds share the link defaults: rwx permissions for owner and group, and the "->"
// target on Unix lines.
bool IsLinkKind(uint8_t kind) {
    return kind == ekLink || kind == ekDirLink;
}

}  // namespace

bool HasLineBreak(std::string_view text) {
    // Eight bytes at a time look for a byte below 0x0E, which a name hardly
    // ever holds; only then are CR and LF looked for.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        // Subtracting 0x0E from every byte and masking with the inverted word and the high bits
        // leaves a bit set only if some byte is below 0x0E. A hit stops the loop with `at` at the
        // start of that word, so the scan below covers it and everything after it; a false alarm
        // would only cost a slower scan.
        if (((word - 0x0E * kOnes) & ~word & kHighs) != 0)
            break;
    }
    // Without a hit, this is just the tail shorter than eight bytes: a 20-byte name tests the
    // words at 0 and 8 and scans its last 4 bytes here.
    const std::string_view rest = text.substr(at);
    for (const char c : rest) {
        if (c == '\r' || c == '\n')
            return true;
    }
    return false;
}

TFTPListLineFields FieldsOf(const TFTPListOutputItem& item, std::string_view shownName) {
    // The texts are views into the item's strings, so the fields hold only while the item lives
    // and those strings are not changed.
    TFTPListLineFields f;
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

TDateTime LocalModifiedOf(const TFTPListRecord& record, const TFTPListValues& values) {
    // A record keeps one time, and its flag says which kind it is; a UTC time is turned into local
    // time, and a local one is returned as stored.
    return (record.Flags & TFTPListRecord::kUtcTime) ? UTCToLocal(values.Modified)
                                                     : values.Modified;
}

TFTPListLineFields FieldsOf(const TFTPListRecord& record, const TFTPListValues& values) {
    TFTPListLineFields f;
    // Owner, group, link target, counts and the other times stay empty or 0, so the line forms
    // fall back to their defaults for them.
    f.Name = f.WholeName = record.AddedName();
    f.Kind = record.Kind;
    f.Size = values.Size;
    // The lines take a UTC time before a local one: an entry with one needs
    // no other.
    if (record.Flags & TFTPListRecord::kUtcTime)
        f.ModifiedUtc = values.Modified;
    else
        f.ModifiedLocal = values.Modified;
    // Without kModeKnown the triples stay empty, and the default permissions of the entry's kind
    // are shown.
    if (record.Flags & TFTPListRecord::kModeKnown) {
        f.OwnerTriple = PermissionTriple(record.Mode, pcOwner);
        f.GroupTriple = PermissionTriple(record.Mode, pcGroup);
        f.OtherTriple = PermissionTriple(record.Mode, pcOther);
    }
    return f;
}

namespace {

using TLineFields = TFTPListLineFields;

std::string_view OwnerName(const TLineFields& f) {
    // With neither owner nor group given, both columns show "root", since the group falls back to
    // the owner's name.
    return f.OwnerText.empty() ? std::string_view("root") : f.OwnerText;
}
std::string_view GroupName(const TLineFields& f) {
    return f.GroupText.empty() ? OwnerName(f) : f.GroupText;
}
std::string_view OwnerPermissions(const TLineFields& f) {
    if (!f.OwnerTriple.empty())
        return f.OwnerTriple;
    // Each triple defaults on its own: with no triples a file reads "rw-rw-r--" and a link
    // "rwxrwxr-x".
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
    // Integer division truncates toward zero, so negative values are rounded down by hand: -1500
    // ms gives -2 seconds, while 1500 ms gives 1.
    int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return IntToStr(seconds);
}

}  // namespace

// ---------------------------------------------------------------- line context

TFTPListOutput::TLineContext TFTPListOutput::ReadLineContext() const {
    TLineContext context{};
    // The recent window is taken once per scope, so every line of one writer call judges dates
    // against the same moment.
    context.Recent = RecentWindow(Now());
    context.NoOwner = HasSwitch('g');
    context.NoGroup = HasSwitch('o');
    context.FullTime = HasSwitch('T');
    context.Quote = HasSwitch('Q');
    context.Classify = HasSwitch('F');
    context.Slash = HasSwitch('p');
    context.Inode = HasSwitch('i');
    context.Blocks = HasSwitch('s');
    // BareNames holds when a line is nothing but the name: any style other than Unix, or a Unix
    // line without inode, blocks, quotes or marks.
    context.BareNames = LineStyle != lsUnix || !(context.Inode || context.Blocks || context.Quote ||
                                                 context.Classify || context.Slash);
    // Compares the object's type with TFTPListOutput itself; for a polymorphic class, an object of
    // a derived type does not match.
    context.OwnLines = typeid(*this) == typeid(TFTPListOutput);
    return context;
}

const TFTPListOutput::TLineContext& TFTPListOutput::LineContext() const {
    // Valid only while a TContextScope is alive; outside one the context is empty.
    return *context_;
}

// ---------------------------------------------------------------- lines

TDateTime TFTPListOutput::LocalModified(const TFTPListItem& item) const {
    return LocalTimeOf(item.ModifiedUtc, item.ModifiedLocal);
}

std::string_view TFTPListOutput::ShownName(const TFTPListItem& item) const {
    // With NamedFile the name is shown as stored; otherwise PathNameView decides what part of it
    // the lines show.
    return NamedFile ? std::string_view(item.EntryName) : PathNameView(item.EntryName);
}

TFTPListLineFields TFTPListOutput::ItemFields(const TFTPListOutputItem& item) const {
    return FieldsOf(item, ShownName(item));
}

namespace {

void AppendInodeColumn(std::string& line, bool shown, const TLineFields& item) {
    if (!shown)
        return;
    // The absolute value is kept to its first 10 digits and right-aligned in 10 columns, followed
    // by a blank: inode -42 becomes eight blanks, "42" and a blank.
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
    // Either switch adds any of the three marks here, and a link to a directory counts as a link,
    // so it gets '@'.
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
    // Opens the context only if no outer scope has; a nested scope leaves the outer one's context
    // in place.
    TContextScope scope(*this);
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
    // The string is resized once and then written through a raw pointer, so nothing may resize
    // `text` before Finish, or `at_` would point into freed memory.
    TLineWriter(std::string& text, size_t room) : text_(text), start_(text.size()) {
        text_.resize(start_ + room);
        at_ = text_.data() + start_;
    }
    TLineWriter(const TLineWriter&) = delete;
    TLineWriter& operator=(const TLineWriter&) = delete;

    // No bounds checks: the room given to the constructor must cover every byte written.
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
        // For example, Right("rw", 3) gives " rw", while Left("operators", 8) writes all nine
        // characters and no blank.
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
        // The tens digit is taken modulo 10, so a larger value keeps only its last two digits.
        Put(static_cast<char>('0' + value / 10 % 10));
        Put(static_cast<char>('0' + value % 10));
    }
    // Format("%.4d", {year}).
    void Year(int year) {
        if (year < 0 || year > 9999) {
            Put(Format("%.4d", {year}));
            return;
        }
        // A year of 987 gives TwoDigits(9) then TwoDigits(87), "0987", just as "%.4d" would.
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
    // Entries sharing a time reuse the last text. Dates belongs to the line context, which
    // ReadLineContext makes anew for each scope, so a cached text never outlives the switches or
    // recent window it was made with.
    if (known_ && when == when_)
        return text_;
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(when, year, month, day, hour, minute, second, msec);
    text_.clear();
    // The fullest form with a four-digit year takes 21 bytes, which leaves 11 of the 32 for a year
    // outside 0 to 9999.
    TLineWriter out(text_, 32);
    out.Put(' ');
    if (month >= 1 && month <= 12)
        out.Put(kMonthNames[month - 1]);
    out.Put(' ');
    out.TwoDigits(day);
    const bool fullTime = context.FullTime;
    // A recent date shows the time of day, an older one two blanks and the year, so both forms
    // take the same six characters.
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

    // The room adds every variable text to the fixed allowance; the date column falls within the
    // fixed part, since its text is made in at most 32 bytes.
    TLineWriter out(line, kUnixLineFixedRoom + columns.size() + owner.size() + group.size() +
                              other.size() + ownerName.size() + groupName.size() + name.size() +
                              item.LinkTarget.size());
    out.Put(columns);
    char type = '-';
    int64_t size = item.Size;
    if (item.Kind == ekDirectory) {
        type = 'd';
        // A directory always shows 512 as its size, whatever the entry holds.
        size = 512;
    } else if (item.Kind == ekLink) {
        // Only ekLink gets 'l'; a link to a directory keeps '-' here, though it still gets the
        // arrow and the '/' mark below.
        type = 'l';
    }
    out.Put(type);
    out.Right(owner, 3);
    out.Right(group, 3);
    out.Right(other, 3);
    out.Put(' ');
    // A link count of 0 (not given) is shown as 1.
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
    // Unlike the name line, the execute test here reads the triples after their defaults are
    // applied, and only plain files get '*'.
    if (context.Classify && item.Kind == ekFile && HasExecutePermission(owner, group, other)) {
        out.Put('*');
    }
    out.Finish();
}

std::string TFTPListOutput::UnixLine(TFTPListOutputItem& item) const {
    TContextScope scope(*this);
    // Writes 512 into the item itself, so its stored size changes along with the line.
    if (item.EntryKind == ekDirectory)
        item.EntrySize = 512;
    std::string line;
    AppendUnixLine(line, ItemFields(item), LocalModified(item), LineContext());
    return line;
}

void TFTPListOutput::AppendDosLine(std::string& line, const TLineFields& item,
                                   TDateTime when) const {
    line += FormatDateTime("mm-dd-yy  hh:nnAM/PM", when);
    line += ' ';
    if (item.Kind == ekDirectory) {
        // "      <DIR>" (11 characters) and nine blanks make 20 columns, the width "%20d" gives a
        // file's size, so the names line up.
        line += "      <DIR>";
        line.append(9, ' ');
    } else {
        line += Format("%20d", {static_cast<long long>(item.Size)});
    }
    line += ' ';
    line.append(item.Name);
}

std::string TFTPListOutput::DosLine(const TFTPListOutputItem& item) const {
    std::string line;
    AppendDosLine(line, ItemFields(item), LocalModified(item));
    return line;
}

void TFTPListOutput::AppendEplfLine(std::string& line, const TLineFields& item) const {
    // Every EPLF line starts with "+"; the facts follow, separated by ",".
    line += '+';
    // A time is written only when it is later than UnixDateDelta, the start of Unix time in
    // TDateTime days. The UTC time wins; a local one is turned into UTC first.
    if (item.ModifiedUtc > UnixDateDelta) {
        line += 'm';
        line += WholeUnixSeconds(item.ModifiedUtc);
        line += ',';
    } else if (item.ModifiedLocal > UnixDateDelta) {
        line += 'm';
        line += WholeUnixSeconds(LocalToUTC(item.ModifiedLocal));
        line += ',';
    }
    // Only plain files get 'r'; every other kind, links included, gets '/'.
    line += item.Kind == ekFile ? 'r' : '/';
    line += ",s";
    // For example, a 1234-byte file with no time gives "+r,s1234", then a tab and its name.
    AppendDecimal(line, item.Size);
    line += '\t';
    line.append(item.Name);
}

std::string TFTPListOutput::EplfLine(const TFTPListOutputItem& item) const {
    std::string line;
    AppendEplfLine(line, ItemFields(item));
    return line;
}

namespace {

// fact=value; for a time given in UTC or local time, nothing for none.
void AppendFactTime(std::string& line, std::string_view fact, TDateTime utc, TDateTime local) {
    // Both zero means no time at all; otherwise UtcTimeOf decides which one is shown, in UTC.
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
        // For example, mask mlsxType | mlsxSize for a 1234-byte file "a.txt" gives
        // "type=file;size=1234; a.txt".
        switch (item.Kind) {
            case ekDirectory:
                // The names "." and ".." mark the current and parent directory.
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
        // The mode number comes from the triples after defaults, so an entry without permissions
        // still gets one; "%.4d" pads it to at least four digits.
        AppendFact(line, "UNIX.mode", Format("%.4d", {mode}));
    }
    if (mask & mlsxUnixOwner)
        AppendFact(line, "UNIX.owner", OwnerName(item));
    if (mask & mlsxUnixGroup)
        AppendFact(line, "UNIX.group", GroupName(item));
    // An empty key is left out rather than written as "unique=;".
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
    // Room for the usual facts plus the name, which every line ends with.
    line.reserve(64 + item.EntryName.size());
    AppendFactsLine(line, ItemFields(item), mask);
    return line;
}
