/*
 * Converts between date-time values and three text forms: FTP fact stamps ("YYYYMMDDHHMMSS[.ms]"),
 * MDTM stamps that may carry a signed minute zone, and EPLF seconds. It also decides whether a
 * time is recent enough for "ls" to show its time of day, and translates between permission text
 * and mode bits. Parsing cuts a stamp into fixed-width fields, range-checks them and encodes them.
 * The zone-aware overloads add or subtract the local offset, which is read afresh on each call
 * unless the caller passes one in. Permission text becomes bits through PermissionTextToBits and
 * goes back through a table of triples that is built once.
 */
#include "FTPCommon.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The time of day of |minutes| minutes, negated when `negate` is set.
TDateTime MinutesAsTime(int64_t minutes, bool negate) {
    // The sign of the result comes from `negate`, not from the sign of `minutes`, so only the
    // magnitude is encoded. Anything of a day or more is rejected before EncodeTime sees it. For
    // example, -90 with negate false gives +01:30.
    const int64_t m = std::llabs(minutes);
    if (m >= 1440)
        throw EConvertError("Invalid argument to time encode");
    TDateTime t = EncodeTime(static_cast<int>(m / 60), static_cast<int>(m % 60), 0, 0);
    return negate ? -t : t;
}

// Minutes that UTC is ahead of local time (the zone's bias, daylight included).
int BiasMinutes() {
    // The negation of LocalUTCOffsetMinutes. LocalUtcOffset turns it back into a signed time, and
    // LocalBiasDays keeps this sign.
    return -LocalUTCOffsetMinutes();
}

// Reads characters [first, first + count) of a stamp as an integer, else 0.
int32_t StampField(std::string_view text, size_t first, size_t count) {
    // A field that starts past the end of the text reads as 0, and substr clips a field that runs
    // over the end. A 12-character stamp therefore has seconds 0.
    if (first >= text.size())
        return 0;
    return IntOrZero(text.substr(first, count));
}

void CheckFieldRange(int32_t v) {
    // Applied to every field before encoding, including the fraction, so a negative field or one
    // wider than 16 bits fails here rather than inside EncodeDate or EncodeTime.
    if (v < 0 || v > 65535)
        throw EConvertError("Range check error");
}

// Date plus time of a stamp's fields; `fraction` is the text after the first
// "." (already cut off by the caller), or empty.
TDateTime StampValue(std::string_view stamp, std::string_view fraction) {
    // The fraction is read as a whole integer of milliseconds: ".5" gives 5 ms, not 500, and
    // ".123" gives 123.
    const int32_t fields[] = {StampField(stamp, 0, 4),  StampField(stamp, 4, 2),
                              StampField(stamp, 6, 2),  StampField(stamp, 8, 2),
                              StampField(stamp, 10, 2), StampField(stamp, 12, 2),
                              IntOrZero(fraction)};
    for (int32_t v : fields) CheckFieldRange(v);
    return EncodeDate(fields[0], fields[1], fields[2]) +
           EncodeTime(fields[3], fields[4], fields[5], fields[6]);
}

}  // namespace

// ----------------------------------------------------------- time zone

TDateTime LocalUtcOffset() {
    const int bias = BiasMinutes();
    // A positive bias (west of Greenwich) gives a negative time. For UTC-5 the bias is 300, which
    // gives -(05:00), about -0.2083 days.
    return MinutesAsTime(bias, bias > 0);
}

TDateTime LocalBiasDays() {
    // Floating division keeps partial hours: a bias of -330 gives about -0.2292 days.
    return BiasMinutes() / 1440.0;
}

int32_t OffsetMinutesFromUTC() {
    const TDateTime offset = LocalUtcOffset();
    int h, m, s, ms;
    // DecodeTime is given the magnitude and the sign is put back afterwards. An offset of -05:00
    // decodes to 5 h 0 min and returns -300.
    DecodeTime(offset < 0 ? -offset : offset, h, m, s, ms);
    const int32_t minutes = h * 60 + m;
    return offset < 0 ? -minutes : minutes;
}

TDateTime LocalTimeOf(TDateTime utc, TDateTime local) {
    // A value of 0 means "not given". When both are given, the UTC value is used and `local` is
    // ignored.
    return utc != 0 ? UTCToLocal(utc) : local;
}

TDateTime UtcTimeOf(TDateTime utc, TDateTime local) {
    if (utc != 0)
        return utc;
    // When neither is given, the result is 0 and no conversion is attempted.
    return local != 0 ? LocalToUTC(local) : 0;
}

// ----------------------------------------------------------- fact stamps

TDateTime ParseFactTime(std::string_view text) {
    if (text.empty())
        return 0.0;
    // The whole text is still passed on, but the fields are read only from positions 0 to 13, so
    // with a full 14-digit stamp the dot and fraction do not disturb them.
    const size_t dot = text.find('.');
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    return StampValue(text, fraction);
}

TDateTime ParseLocalFactTime(std::string_view text, TDateTime localUtcOffset) {
    if (text.empty())
        return 0.0;
    // A UTC stamp plus (local minus UTC) gives local time.
    return ParseFactTime(text) + localUtcOffset;
}

TDateTime ParseLocalFactTime(std::string_view text) {
    if (text.empty())
        return 0.0;
    // Reads the zone once, here, for this single conversion.
    return ParseLocalFactTime(text, LocalUtcOffset());
}

std::string FormatFactTime(bool includeMilliseconds, TDateTime value) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    // Written digit by digit into place: this runs once per entry of large
    // listings.
    char text[96];
    size_t at = 0;
    auto put = [&text, &at](int v, int width) {
        // A negative value goes through printf padding with the spaces turned into zeros. At width
        // 4, -5 prints "  -5" and is written "00-5".
        if (v < 0) {  // out of the usual range: keep the printf form
            char printed[16];
            std::snprintf(printed, sizeof printed, "%*d", width, v);
            for (char* c = printed; *c; ++c) text[at++] = *c == ' ' ? '0' : *c;
            return;
        }
        char digits[12];
        int n = 0;
        // The do-while writes at least one digit, so 0 becomes "0". The digits are collected
        // lowest first and copied in reverse.
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0);
        // Pads to the width but never cuts: month 3 becomes "03", and year 12345 keeps all five
        // digits.
        for (int pad = n; pad < width; ++pad) text[at++] = '0';
        while (n > 0) text[at++] = digits[--n];
    };
    put(y, 4);
    put(mo, 2);
    put(d, 2);
    put(h, 2);
    put(mi, 2);
    put(s, 2);
    // A zero millisecond part is left out even when asked for; 7 ms gives ".007".
    if (includeMilliseconds && ms != 0) {
        text[at++] = '.';
        put(ms, 3);
    }
    return std::string(text, at);
}

std::string FormatLocalFactTime(bool includeMilliseconds, TDateTime value,
                                TDateTime localUtcOffset) {
    // Subtracting local minus UTC turns the local value into UTC before formatting.
    return FormatFactTime(includeMilliseconds, value - localUtcOffset);
}

std::string FormatLocalFactTime(bool includeMilliseconds, TDateTime value) {
    return FormatLocalFactTime(includeMilliseconds, value, LocalUtcOffset());
}

bool IsValidStampFields(std::string_view text) {
    const int32_t month = StampField(text, 4, 2);
    const int32_t day = StampField(text, 6, 2);
    const int32_t hour = StampField(text, 8, 2);
    const int32_t minute = StampField(text, 10, 2);
    const int32_t second = StampField(text, 12, 2);
    // Day 31 passes for every month, so a date such as Feb 31 gets through here and is only
    // rejected if encoded later.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 24 &&
           minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

bool IsValidMdtmStamp(std::string_view text) {
    std::string rest;
    std::string work(text);
    // A "-" zone is split off first, then a "+" zone, and what follows each delimiter must be
    // numeric. Only the part before it is kept as the stamp.
    if (work.find('-') != std::string::npos) {
        work = SplitOff(work, "-", rest);
        if (!IsNumeric(rest))
            return false;
    }
    if (work.find('+') != std::string::npos) {
        work = SplitOff(work, "+", rest);
        if (!IsNumeric(rest))
            return false;
    }
    std::string fraction;
    bool hasFraction = work.find('.') != std::string::npos;
    std::string stamp = hasFraction ? SplitOff(work, ".", fraction) : work;
    // Exactly 14 digits are required. A trailing "." with an empty fraction is accepted.
    if (stamp.size() != 14 || !IsNumeric(stamp))
        return false;
    if (hasFraction && !fraction.empty() && !IsNumeric(fraction))
        return false;
    return IsValidStampFields(stamp);
}

TDateTime ZoneMinutesOffset(std::string_view text) {
    // IntOrFail raises for text that is not an integer. "+90" arrives as 90, and negate gives
    // -01:30.
    const int32_t n = IntOrFail(text);
    return MinutesAsTime(n, n > 0);
}

TDateTime ParseMdtmStamp(std::string_view text, TDateTime localUtcOffset) {
    if (text.empty())
        return 0.0;
    std::string stamp(text);
    std::string zone;
    std::string rest;
    // The minus sign is kept in `zone` so that IntOrFail reads a negative number. A "+" zone is
    // stored without its sign.
    if (stamp.find('-') != std::string::npos) {
        stamp = SplitOff(stamp, "-", rest);
        zone = "-" + rest;
    }
    if (stamp.find('+') != std::string::npos) {
        stamp = SplitOff(stamp, "+", rest);
        zone = rest;
    }
    const TDateTime value = ParseFactTime(stamp);
    // value minus the zone offset: "…-60" gives value - 01:00, and "…+60" gives value + 01:00.
    if (!zone.empty())
        return value - ZoneMinutesOffset(zone);
    // Without a zone the stamp counts as local time and is moved to UTC.
    return value - localUtcOffset;
}

TDateTime ParseMdtmStamp(std::string_view text) {
    if (text.empty())
        return 0.0;
    return ParseMdtmStamp(text, LocalUtcOffset());
}

TRecentWindow RecentWindow(TDateTime today) {
    // More than an hour ahead (further than clocks drift apart) a time is
    // not shown as a time of day of this year: "ls" shows its year.
    TRecentWindow window{};
    // Latest is one hour of day fraction past `today`; anything later is never recent.
    window.Latest = today + 3600.0 / SecsPerDay;
    int y, m, d;
    DecodeDate(today, y, m, d);
    // Six months back from today's month. March gives the previous year's September, June gives
    // the previous year's December, and July gives January of the same year.
    window.Year = m - 6 < 1 ? y - 1 : y;
    window.Month = m - 6 < 1 ? m + 6 : m - 6;
    // The day is kept unclamped (Aug 31 gives Feb 31), which works because it is only compared
    // field by field and never encoded.
    window.Day = d;
    return window;
}

bool IsRecentDate(const TRecentWindow& window, TDateTime value, int year, int month, int day) {
    if (value > window.Latest)
        return false;
    // A lexicographic comparison of (year, month, day) against the first recent day.
    if (year != window.Year)
        return year > window.Year;
    if (month != window.Month)
        return month > window.Month;
    return day >= window.Day;
}

bool IsRecentTime(TDateTime value, TDateTime today) {
    int y, m, d;
    DecodeDate(value, y, m, d);
    return IsRecentDate(RecentWindow(today), value, y, m, d);
}

bool IsRecentTime(TDateTime value) {
    return IsRecentTime(value, Now());
}

std::string EplfSeconds(TDateTime utc) {
    char buffer[64];
    // The day difference from the Unix epoch, times 86400. "%.15g" keeps fractional seconds, so
    // 1.5 s prints "1.5", while whole seconds print without a decimal point.
    std::snprintf(buffer, sizeof buffer, "%.15g", (utc - UnixDateDelta) * 24 * 60 * 60);
    return buffer;
}

std::string EplfSecondsFromLocal(TDateTime local) {
    // Adding the bias (UTC minus local) moves the local value to UTC.
    return EplfSeconds(local + LocalBiasDays());
}

// ----------------------------------------------------------- permissions

uint16_t PermissionTextToBits(std::string_view text) {
    // Missing characters read as NUL and set no bit, so a short text yields only the bits its
    // characters cover. For example, "rwsr-xr-T" gives octal 05754.
    auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    uint16_t bits = 0;
    if (at(0) == 'r')
        bits |= 0x100;
    if (at(1) == 'w')
        bits |= 0x80;
    switch (at(2)) {
        case 'x':
            bits |= 0x40;
            break;
        case 's':
            // "s" in the execute place means execute plus set-user-id, while "S" means set-user-id
            // without execute.
            bits |= 0x40 | 0x800;
            break;
        case 'S':
            bits |= 0x800;
            break;
        default:
            break;
    }
    if (at(3) == 'r')
        bits |= 0x20;
    if (at(4) == 'w')
        bits |= 0x10;
    switch (at(5)) {
        case 'x':
            bits |= 0x8;
            break;
        case 's':
            bits |= 0x8 | 0x400;
            break;
        case 'S':
            bits |= 0x400;
            break;
        default:
            break;
    }
    if (at(6) == 'r')
        bits |= 0x4;
    if (at(7) == 'w')
        bits |= 0x2;
    switch (at(8)) {
        case 'x':
            bits |= 0x1;
            break;
        case 't':
            bits |= 0x1 | 0x200;
            break;
        case 'T':
            bits |= 0x200;
            break;
        default:
            break;
    }
    return bits;
}

namespace {

// Every triple that "ls" shows, by its read, write and execute bits and its
// special bit (set-id, or sticky for others, shown in place of execute).
struct TTripleTable {
    // Three characters per entry with no terminator; PermissionTriple returns them as a view of
    // length 3.
    char Text[2][2][8][3];  // [sticky mark][special][rwx]

    TTripleTable() {
        for (int mark = 0; mark < 2; ++mark) {
            for (int special = 0; special < 2; ++special) {
                for (int rwx = 0; rwx < 8; ++rwx) {
                    char* t = Text[mark][special][rwx];
                    const bool execute = (rwx & 1) != 0;
                    const char letter = mark ? 't' : 's';
                    t[0] = (rwx & 4) ? 'r' : '-';
                    t[1] = (rwx & 2) ? 'w' : '-';
                    if (special)
                        t[2] = execute ? letter : static_cast<char>(UpCaseChar(letter));
                    else
                        t[2] = execute ? 'x' : '-';
                }
            }
        }
    }
};

}  // namespace

std::string_view PermissionTriple(uint16_t bits, TPermissionClass which) {
    static const int kShift[] = {6, 3, 0};
    static const uint16_t kSpecial[] = {04000, 02000, 01000};
    // The enum value indexes the shift and the special bit: owner uses 04000, group 02000, and
    // others the sticky bit 01000. Only the others class takes the "t" row. For example, 04755 for
    // the owner gives "rws".
    const int rwx = (bits >> kShift[which]) & 7;
    const int special = (bits & kSpecial[which]) ? 1 : 0;
    // A function-local static, so the table is built once, on first use.
    static const TTripleTable kTriples;
    return {kTriples.Text[which == pcOther ? 1 : 0][special][rwx], 3};
}

std::string PermissionText(uint16_t bits) {
    std::string text;
    for (TPermissionClass which : {pcOwner, pcGroup, pcOther})
        text += PermissionTriple(bits, which);
    return text;
}

int32_t ModeBitsToNumber(uint16_t bits) {
    static const std::pair<uint16_t, int32_t> kDigits[] = {
        {0x800, 4000}, {0x400, 2000}, {0x200, 1000}, {0x100, 400}, {0x80, 200}, {0x40, 100},
        {0x20, 40},    {0x10, 20},    {0x8, 10},     {0x4, 4},     {0x2, 2},    {0x1, 1}};
    int32_t n = 0;
    for (const auto& [bit, value] : kDigits) {
        if (bits & bit)
            n += value;
    }
    return n;
}

int32_t UnixModeNumber(std::string_view owner, std::string_view group, std::string_view other) {
    // The three parts are joined, so each one must be exactly three characters, or the later
    // positions shift.
    return ModeBitsToNumber(
        PermissionTextToBits(std::string(owner) + std::string(group) + std::string(other)));
}

bool HasExecutePermission(std::string_view owner, std::string_view group, std::string_view other) {
    // Each class must hold at least three characters before its third one is read.
    if (owner.size() < 3 || group.size() < 3 || other.size() < 3)
        return false;
    for (std::string_view t : {owner, group, other}) {
        if (t[2] == 'x' || t[2] == 'S' || t[2] == 's')
            return true;
    }
    return false;
}
