// The listing writers of TFTPListOutput: line forms, layouts and the
// recursive sections.
#include "FTPList.h"

#include <cmath>
#include <cstdlib>

#include "FTPCommon.h"
#include "FTPListOutput.h"

// ---------------------------------------------------------------- item

void TFTPListItem::SetEntryName(const std::string& name) {
    EntryName = name;
    LocalName = name;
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

// A name with a line break would split a listing line (or a reply line) in
// two, so such an entry is left out.
bool HasLineBreak(const TFTPListOutputItem& item) {
    return item.EntryName.find_first_of("\r\n") != std::string::npos ||
           item.LinkTarget.find_first_of("\r\n") != std::string::npos;
}

std::string OwnerName(const TFTPListOutputItem& item) {
    return item.OwnerText.empty() ? std::string("root") : item.OwnerText;
}
std::string GroupName(const TFTPListOutputItem& item) {
    return item.GroupText.empty() ? OwnerName(item) : item.GroupText;
}
std::string OwnerPermissions(const TFTPListOutputItem& item) {
    if (!item.OwnerTriple.empty())
        return item.OwnerTriple;
    return IsLinkKind(item.EntryKind) ? "rwx" : "rw-";
}
std::string GroupPermissions(const TFTPListOutputItem& item) {
    if (!item.GroupTriple.empty())
        return item.GroupTriple;
    return IsLinkKind(item.EntryKind) ? "rwx" : "rw-";
}
std::string OtherPermissions(const TFTPListOutputItem& item) {
    if (!item.OtherTriple.empty())
        return item.OtherTriple;
    return IsLinkKind(item.EntryKind) ? "r-x" : "r--";
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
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

// ---------------------------------------------------------------- clock

// Holds the listing's clock values for the duration of one writer call.
class TFTPListOutput::TClockScope {
  public:
    explicit TClockScope(TFTPListOutput& owner) : owner_(owner), set_(!owner.clock_) {
        if (set_)
            owner_.clock_ = ReadClock();
    }
    ~TClockScope() {
        if (set_)
            owner_.clock_.reset();
    }
    TClockScope(const TClockScope&) = delete;
    TClockScope& operator=(const TClockScope&) = delete;

  private:
    TFTPListOutput& owner_;
    bool set_;
};

TFTPListOutput::TListingClock TFTPListOutput::ReadClock() {
    TListingClock clock{};
    clock.Today = Now();
    return clock;
}

TFTPListOutput::TListingClock TFTPListOutput::Clock() const {
    return clock_ ? *clock_ : ReadClock();
}

// ---------------------------------------------------------------- lines

TDateTime TFTPListOutput::LocalModified(const TFTPListItem& item) const {
    return LocalTimeOf(item.ModifiedUtc, item.ModifiedLocal);
}

namespace {

std::string InodeColumn(const TFTPListOutput& owner, const TFTPListOutputItem& item) {
    if (!owner.HasSwitch('i'))
        return {};
    std::string digits = IntToStr(std::llabs(static_cast<long long>(item.InodeNumber)));
    return Format("%10s ", {digits.substr(0, 10)});
}

std::string BlockColumn(const TFTPListOutput& owner, const TFTPListOutputItem& item) {
    if (!owner.HasSwitch('s'))
        return {};
    return Format("%4d ", {item.BlockCount});
}

}  // namespace

std::string TFTPListOutput::NameLine(const TFTPListOutputItem& item) const {
    std::string name = PathNamePart(item.EntryName);
    if (LineStyle != lsUnix)
        return name;
    if (HasSwitch('Q'))
        name = Quoted(name);
    if (HasSwitch('F') || HasSwitch('p')) {
        if (item.EntryKind == ekDirectory) {
            name += "/";
        } else if (IsLinkKind(item.EntryKind)) {
            name += "@";
        } else if (HasExecutePermission(item.OwnerTriple, item.GroupTriple, item.OtherTriple)) {
            name += "*";
        }
    }
    return InodeColumn(*this, item) + BlockColumn(*this, item) + name;
}

namespace {

// Text right-aligned (blanks on the left) or left-aligned in `width`; a
// longer text is kept whole.
void AppendRight(std::string& line, std::string_view text, size_t width) {
    if (text.size() < width)
        line.append(width - text.size(), ' ');
    line.append(text);
}
void AppendLeft(std::string& line, std::string_view text, size_t width) {
    line.append(text);
    if (text.size() < width)
        line.append(width - text.size(), ' ');
}
void AppendTwoDigits(std::string& line, int value) {
    line += static_cast<char>('0' + value / 10 % 10);
    line += static_cast<char>('0' + value % 10);
}
// Format("%.4d", {year}).
void AppendYear(std::string& line, int year) {
    if (year < 0 || year > 9999) {
        line += Format("%.4d", {year});
        return;
    }
    AppendTwoDigits(line, year / 100);
    AppendTwoDigits(line, year % 100);
}

}  // namespace

// The columns follow Format("%3:3s%4:3s%5:3s %6:3d " [+ "%1:-8s "] [+ "%2:-8s "]
// + "%0:8d") and the dates FormatDateTime(" dd"), (" hh:nn:ss yyyy"),
// (" hh:nn") and ("  yyyy"); they are assembled directly because this line
// is written once per entry of every long listing.
std::string TFTPListOutput::UnixLine(TFTPListOutputItem& item) const {
    const TListingClock clock = Clock();
    const std::string_view name = PathNameView(item.EntryName);
    const TDateTime when = LocalModified(item);

    std::string line = InodeColumn(*this, item) + BlockColumn(*this, item);
    line.reserve(line.size() + 64 + name.size() + item.LinkTarget.size());
    char type = '-';
    if (item.EntryKind == ekDirectory) {
        type = 'd';
        item.EntrySize = 512;
    } else if (item.EntryKind == ekLink) {
        type = 'l';
    }
    const int32_t links = item.HardLinks == 0 ? 1 : item.HardLinks;

    line += type;
    AppendRight(line, OwnerPermissions(item), 3);
    AppendRight(line, GroupPermissions(item), 3);
    AppendRight(line, OtherPermissions(item), 3);
    line += ' ';
    AppendRight(line, IntToStr(links), 3);
    line += ' ';
    if (!HasSwitch('g')) {
        AppendLeft(line, OwnerName(item), 8);
        line += ' ';
    }
    if (!HasSwitch('o')) {
        AppendLeft(line, GroupName(item), 8);
        line += ' ';
    }
    AppendRight(line, IntToStr(item.EntrySize), 8);

    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(when, year, month, day, hour, minute, second, msec);
    line += ' ';
    if (month >= 1 && month <= 12)
        line += kMonthNames[month - 1];
    line += ' ';
    AppendTwoDigits(line, day);
    const bool fullTime = HasSwitch('T');
    if (fullTime || IsRecentTime(when, clock.Today)) {
        line += ' ';
        AppendTwoDigits(line, hour);
        line += ':';
        AppendTwoDigits(line, minute);
        if (fullTime) {
            line += ':';
            AppendTwoDigits(line, second);
            line += ' ';
            AppendYear(line, year);
        }
    } else {
        line += "  ";
        AppendYear(line, year);
    }

    const bool quote = HasSwitch('Q');
    line += ' ';
    if (quote) {
        line += '"';
        line.append(name);
        line += '"';
    } else {
        line.append(name);
    }
    if (IsLinkKind(item.EntryKind)) {
        line += " -> " + (quote ? Quoted(item.LinkTarget) : item.LinkTarget);
    }
    if ((HasSwitch('F') || HasSwitch('p')) &&
        (item.EntryKind == ekDirectory || item.EntryKind == ekDirLink)) {
        line += "/";
    }
    if (HasSwitch('F') && item.EntryKind == ekFile &&
        HasExecutePermission(OwnerPermissions(item), GroupPermissions(item),
                             OtherPermissions(item))) {
        line += "*";
    }
    return line;
}

std::string TFTPListOutput::DosLine(const TFTPListOutputItem& item) const {
    std::string size = item.EntryKind == ekDirectory
                           ? std::string("      <DIR>") + std::string(9, ' ')
                           : Format("%20d", {static_cast<long long>(item.EntrySize)});
    return FormatDateTime("mm-dd-yy  hh:nnAM/PM", LocalModified(item)) + " " + size + " " +
           PathNamePart(item.EntryName);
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
    line += "\t" + PathNamePart(item.EntryName);
    return line;
}

namespace {

std::string FactTime(TDateTime utc, TDateTime local) {
    if (utc == 0 && local == 0)
        return {};
    return FormatFactTime(true, UtcTimeOf(utc, local));
}

}  // namespace

// RFC 3659 leaves the order of the facts free, but clients read "type"
// first, then "size" and "modify", more reliably than any other order: some
// drop a line that begins with another fact.
std::string TFTPListOutput::FactsLine(const TFTPListOutputItem& item, uint16_t mask) const {
    std::string line;
    line.reserve(64 + item.EntryName.size());
    if (mask & mlsxType) {
        line += "type=";
        switch (item.EntryKind) {
            case ekDirectory:
                line +=
                    item.EntryName == ".." ? "pdir;" : (item.EntryName == "." ? "cdir;" : "dir;");
                break;
            case ekLink:
                line += "OS.unix=slink:" + item.EntryName + ";";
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
    if (mask & mlsxSize)
        line += "size=" + IntToStr(item.EntrySize) + ";";
    if (mask & mlsxModify) {
        std::string stamp = FactTime(item.ModifiedUtc, item.ModifiedLocal);
        if (!stamp.empty())
            line += "modify=" + stamp + ";";
    }
    if (mask & mlsxPerm)
        line += "perm=" + item.FactPerms + ";";
    if (mask & mlsxCreate) {
        std::string stamp = FactTime(item.CreatedUtc, item.CreatedLocal);
        if (!stamp.empty())
            line += "create=" + stamp + ";";
    }
    if (mask & mlsxUnixMode) {
        int32_t mode =
            UnixModeNumber(OwnerPermissions(item), GroupPermissions(item), OtherPermissions(item));
        line += "UNIX.mode=" + Format("%.4d", {mode}) + ";";
    }
    if (mask & mlsxUnixOwner)
        line += "UNIX.owner=" + OwnerName(item) + ";";
    if (mask & mlsxUnixGroup)
        line += "UNIX.group=" + GroupName(item) + ";";
    if ((mask & mlsxUnique) && !item.UniqueKey.empty()) {
        line += "unique=" + item.UniqueKey + ";";
    }
    if (mask & mlsxLastAccess) {
        std::string stamp = FactTime(item.LastAccessUtc, item.LastAccessLocal);
        if (!stamp.empty())
            line += "windows.lastaccesstime=" + stamp + ";";
    }
    if (mask & mlsxWin32Ea)
        line += "win32.ea=0x" + IntToHex(item.WinAttributes, 8) + ";";
    // The blank stays without any fact: clients split the name off at it.
    return line + " " + item.EntryName;
}

// ---------------------------------------------------------------- listings

void TFTPListOutput::WriteLongListing(TStringList& lines) {
    WriteListing(lines, true);
}

void TFTPListOutput::WriteNameListing(TStringList& lines) {
    WriteListing(lines, false);
}

void TFTPListOutput::WriteFactsListing(TStringList& lines, uint16_t mask) {
    TClockScope scope(*this);
    lines.Clear();
    for (auto& entry : items_) {
        TFTPListOutputItem* item = &entry;
        if (HasLineBreak(*item))
            continue;
        lines.Add(FactsLine(*item, mask));
    }
}

void TFTPListOutput::WriteListing(TStringList& lines, bool listFlag) {
    TClockScope scope(*this);
    const bool showDots = LineStyle == lsUnix && HasSwitch('a') && !HasSwitch('A');

    TDirEntry top("", nullptr);
    if (!HasSwitch('R'))
        top.ReserveEntries(items_.size());
    // Directories first, so that their nodes exist before anything inside
    // them is filed.
    for (auto& entry : items_) {
        TFTPListOutputItem* item = &entry;
        if (item->EntryKind != ekDirectory && item->EntryKind != ekDirLink)
            continue;
        if (HasLineBreak(*item))
            continue;
        std::string path = StripLeadingDelimiter(item->EntryName);
        if (IsDotEntry(item->EntryName)) {
            if (showDots)
                top.AddEntry(path, item);
        } else {
            top.AddDirectory(path, item);
        }
    }
    for (auto& entry : items_) {
        TFTPListOutputItem* item = &entry;
        if (item->EntryKind != ekFile && item->EntryKind != ekLink)
            continue;
        if (HasLineBreak(*item))
            continue;
        if (IsDotEntry(item->EntryName) && !showDots)
            continue;
        top.AddEntry(StripLeadingDelimiter(item->EntryName), item);
    }

    const bool byTime = HasSwitch('t') || HasSwitch('u');
    if (HasSwitch('r')) {
        if (byTime) {
            top.SortByTimeReversed();
        } else if (HasSwitch('X')) {
            top.SortByExtensionReversed();
        } else if (HasSwitch('S')) {
            top.SortBySizeReversed();
        } else {
            top.SortByNameReversed();
        }
    } else if (byTime) {
        top.SortByTime();
    } else if (HasSwitch('X')) {
        top.SortByExtension();
    } else if (HasSwitch('S')) {
        top.SortBySize();
    } else {
        top.SortByName();
    }

    recursive_ = HasSwitch('R');
    WriteNode(top, true, ChooseListingMode(listFlag), lines);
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

void TFTPListOutput::WriteNode(TDirEntry& node, bool isTop, TListingMode mode, TStringList& lines) {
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
                                    TStringList& lines) const {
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

void TFTPListOutput::WriteChildren(TDirEntry& node, TListingMode mode, TStringList& lines) {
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

void TFTPListOutput::WriteOnePerLine(TDirEntry& node, bool isTop, TStringList& lines) {
    WriteDirHeader(node, isTop, lmOnePerLine, lines);
    for (const auto& entry : node.Entries) {
        lines.Add(NameLine(*entry.Item));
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

void TFTPListOutput::WriteColumns(TDirEntry& node, bool isTop, bool across, TStringList& lines) {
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

void TFTPListOutput::WriteCommaList(TDirEntry& node, bool isTop, TStringList& lines) {
    WriteDirHeader(node, isTop, lmCommas, lines);
    if (!node.Entries.empty()) {
        std::string text;
        for (const auto& entry : node.Entries) {
            text += NameLine(*entry.Item) + ", ";
        }
        text.resize(text.size() - 2);
        for (const auto& line : WrapCommaText(text, kLineWidth)) lines.Add(line);
    }
    WriteChildren(node, lmCommas, lines);
}

void TFTPListOutput::WriteDirNames(const TDirEntry& node, TStringList& lines) const {
    for (const auto& entry : node.Entries) {
        if (entry.Item->EntryKind == ekDirectory)
            lines.Add(PathNamePart(entry.Item->EntryName));
    }
}

void TFTPListOutput::WriteLongLines(TDirEntry& node, bool isTop, TStringList& lines) {
    WriteDirHeader(node, isTop, lmLong, lines);
    if (LineStyle == lsUnix && WriteTotalLine) {
        int64_t blocks = 0;
        for (const auto& entry : node.Entries) blocks += entry.Item->BlockCount;
        lines.Add(Format("total %d", {static_cast<long long>(blocks)}));
    }
    for (const auto& entry : node.Entries) {
        switch (LineStyle) {
            case lsDos:
                lines.Add(DosLine(*entry.Item));
                break;
            case lsEplf:
                lines.Add(EplfLine(*entry.Item));
                break;
            default:
                lines.Add(UnixLine(*entry.Item));
                break;
        }
    }
    WriteChildren(node, lmLong, lines);
}
