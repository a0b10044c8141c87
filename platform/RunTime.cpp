/*
 * Carries out the byte-based text, number and date-time helpers declared in RunTime.h. Format
 * walks its pattern once, taking arguments in order or by index. One integer reader serves every
 * StrToInt variant, and Digits writes the digits for Format, IntToHex and FormatDateTime.
 * Date-time values are day counts from 1899-12-30; decoding rounds them to whole milliseconds
 * first. The process-wide state is a once flag and a counter of time-zone readings; the per-second
 * offset memo is per thread, and ReloadTimeZone makes every thread's memo stale by bumping that
 * counter.
 */
#include "RunTime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

// ---------------------------------------------------------------- formatting

namespace {

// Text at least `width` bytes long is returned whole and never cut, so a width of 0 (none given)
// leaves it unchanged.
std::string Pad(std::string text, int width, bool left) {
    if (width > static_cast<int>(text.size())) {
        std::string fill(width - text.size(), ' ');
        text = left ? text + fill : fill + text;
    }
    return text;
}

// Digits are written least significant first, padded with '0' up to `precision`, then reversed.
// The do-while makes 0 give "0", and a precision of -1 adds nothing. Base 16 of 255 with precision
// 4 gives "00FF".
std::string Digits(uint64_t magnitude, int base, int precision) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.push_back(kDigits[magnitude % base]);
        magnitude /= base;
    } while (magnitude != 0);
    while (static_cast<int>(out.size()) < precision) out.push_back('0');
    std::reverse(out.begin(), out.end());
    return out;
}

[[noreturn]] void BadFormat(std::string_view pattern) {
    throw EConvertError("Format '" + std::string(pattern) + "' invalid or incompatible with argument");
}

// Leaves `i` on the first non-digit; with no digits it returns 0 and `i` does not move, which
// FormatImpl uses to tell whether a number was present. Values past 1000000 raise at once, so `n *
// 10` cannot overflow int.
int ReadNumber(std::string_view pattern, size_t& i) {
    int n = 0;
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
        n = n * 10 + (pattern[i] - '0');
        if (n > 1000000) BadFormat(pattern);
        ++i;
    }
    return n;
}

// `next` is the argument the next conversion takes; an explicit index resets it and later
// conversions continue from there, so "%1:s %s" uses arguments 1 and 2.
std::string FormatImpl(std::string_view pattern, const TFormatArg* args, size_t count) {
    std::string out;
    out.reserve(pattern.size() + 16);
    size_t next = 0;
    size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i++];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // A '%' as the last character has no conversion letter.
        if (i >= pattern.size()) BadFormat(pattern);
        if (pattern[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        // [index ":"] ["-"] [width] ["." precision] type
        size_t start = i;
        // Digits followed by ':' are an argument index; otherwise `i` returns to `start` and the
        // same digits are read again below as the width. The `i > start` test keeps "%:s" from
        // meaning index 0; its ':' then reaches the type switch and is rejected.
        int number = ReadNumber(pattern, i);
        if (i < pattern.size() && pattern[i] == ':' && i > start) {
            next = static_cast<size_t>(number);
            ++i;
        } else {
            i = start;
        }
        bool left = false;
        if (i < pattern.size() && pattern[i] == '-') {
            left = true;
            ++i;
        }
        int width = ReadNumber(pattern, i);
        int precision = -1;
        if (i < pattern.size() && pattern[i] == '.') {
            ++i;
            precision = ReadNumber(pattern, i);
        }
        if (i >= pattern.size()) BadFormat(pattern);
        // Folding lets "%S" and "%D" work; "%X" still writes upper-case digits.
        char type = LowCaseChar(pattern[i++]);
        if (next >= count) BadFormat(pattern);
        const TFormatArg& arg = args[next++];
        std::string piece;
        switch (type) {
            case 's':
                if (!arg.IsText()) BadFormat(pattern);
                piece = arg.Text();
                // "%.3s" of "abcdef" gives "abc"; precision counts bytes.
                if (precision >= 0 && static_cast<int>(piece.size()) > precision) {
                    piece.resize(precision);
                }
                break;
            case 'd': {
                if (arg.IsText()) BadFormat(pattern);
                int64_t v = arg.Number();
                // -(v+1)+1 makes INT64_MIN, whose positive value has no int64_t, into 2^63 without
                // overflow. The sign goes before the zero padding: "%.4d" of -7 gives "-0007", and
                // the width then counts the sign.
                uint64_t magnitude =
                    v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
                piece = (v < 0 ? "-" : "") + Digits(magnitude, 10, precision);
                break;
            }
            case 'u':
                if (arg.IsText()) BadFormat(pattern);
                // A negative number is read as its 64-bit two's complement, so "%u" of -1 gives
                // 18446744073709551615 and "%x" gives sixteen 'F's.
                piece = Digits(static_cast<uint64_t>(arg.Number()), 10, precision);
                break;
            case 'x':
                if (arg.IsText()) BadFormat(pattern);
                piece = Digits(static_cast<uint64_t>(arg.Number()), 16, precision);
                break;
            default:
                BadFormat(pattern);
        }
        // Width applies after precision: "%-5.2d" of 3 gives "03" and three spaces.
        out += Pad(std::move(piece), width, left);
    }
    return out;
}

}  // namespace

std::string Format(std::string_view pattern, std::initializer_list<TFormatArg> args) {
    return FormatImpl(pattern, args.begin(), args.size());
}

std::string Format(std::string_view pattern, const std::vector<TFormatArg>& args) {
    return FormatImpl(pattern, args.data(), args.size());
}

// ---------------------------------------------------------------- integers

namespace {

// Negative input is bounded by `lo` and other input by `hiMagnitude`. Anything after the digits
// fails, trailing blanks included, as does input with no digits after its sign or hex marker ("",
// "-", "$", "0x"). The marker follows the sign, so "-$1F" reads as -31.
bool ReadInteger(std::string_view s, int64_t lo, uint64_t hiMagnitude, int64_t& value) {
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size()) return false;
    // A negative number may reach one more than the positive limit.
    uint64_t limit = negative ? static_cast<uint64_t>(-(lo + 1)) + 1 : hiMagnitude;
    uint64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        // The check comes before the multiply, so `magnitude` never exceeds `limit`. For int32,
        // "-2147483648" passes its last digit because (2147483648 - 8) / 10 is 214748364, the
        // magnitude so far, while "2147483648" fails because (2147483647 - 8) / 10 is 214748363.
        if (magnitude > (limit - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    if (negative) {
        // -(m-1)-1 turns a magnitude of 2^63 into INT64_MIN without signed overflow; "-0" gives 0.
        value = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
    } else {
        value = static_cast<int64_t>(magnitude);
    }
    return true;
}

[[noreturn]] void NotAnInteger(std::string_view s) {
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

}  // namespace

bool TryStrToInt(std::string_view s, int32_t& value) {
    int64_t v;
    if (!ReadInteger(s, INT32_MIN, INT32_MAX, v)) return false;
    // Exact, as ReadInteger already held the value within the int32 range.
    value = static_cast<int32_t>(v);
    return true;
}

bool TryStrToInt64(std::string_view s, int64_t& value) {
    return ReadInteger(s, INT64_MIN, INT64_MAX, value);
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
    int32_t v;
    return TryStrToInt(s, v) ? v : def;
}

int64_t StrToInt64Def(std::string_view s, int64_t def) {
    int64_t v;
    return TryStrToInt64(s, v) ? v : def;
}

int32_t StrToInt(std::string_view s) {
    int32_t v;
    if (!TryStrToInt(s, v)) NotAnInteger(s);
    return v;
}

int64_t StrToInt64(std::string_view s) {
    int64_t v;
    if (!TryStrToInt64(s, v)) NotAnInteger(s);
    return v;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

// A value needing more than `digits` digits is written whole.
std::string IntToHex(uint64_t value, int digits) { return Digits(value, 16, digits); }

// ---------------------------------------------------------------- text

std::string TrimLeft(std::string_view s) {
    // Bytes are tested as unsigned, so space, tab, CR and LF are removed while bytes 128 and above
    // stay as text.
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32) ++i;
    return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= 32) --n;
    return std::string(s.substr(0, n));
}

std::string Trim(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32) ++i;
    size_t n = s.size();
    while (n > i && static_cast<unsigned char>(s[n - 1]) <= 32) --n;
    return std::string(s.substr(i, n - i));
}

std::string UpperCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = UpCaseChar(c);
    return out;
}

std::string LowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = LowCaseChar(c);
    return out;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpCaseChar(a[i]) != UpCaseChar(b[i])) return false;
    }
    return true;
}

// Folding goes to upper case, so '_' (95) sorts after 'A' (65) and "_x" follows "ax"; when one
// string is a prefix of the other, the shorter sorts first.
int CompareText(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(UpCaseChar(a[i]));
        unsigned char y = static_cast<unsigned char>(UpCaseChar(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int CompareStr(std::string_view a, std::string_view b) {
    // string_view::compare uses char_traits<char>, which compares chars as unsigned char; only the
    // sign is kept.
    int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The prefix comes first and the text second.
bool StartsText(std::string_view prefix, std::string_view s) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view s) {
    return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

// Each byte is folded to upper case before it is mixed in, so any two strings SameText calls equal
// get the same hash, as containers pairing TTextHash with TTextEqual require.
size_t TTextHash::operator()(std::string_view s) const {
    size_t h = 1469598103934665603ull;
    for (char c : s) {
        h ^= static_cast<unsigned char>(UpCaseChar(c));
        h *= 1099511628211ull;
    }
    return h;
}

// ---------------------------------------------------------------- string list

const std::string& TStringList::operator[](int index) const {
    // Indexing and Delete accept 0 to Count()-1 and throw EListError naming the index; Insert also
    // accepts Count(), which appends.
    if (index < 0 || index >= Count()) {
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    return items_[index];
}

std::string& TStringList::operator[](int index) {
    if (index < 0 || index >= Count()) {
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    return items_[index];
}

int TStringList::Add(const std::string& line) {
    items_.push_back(line);
    return Count() - 1;
}

void TStringList::AddStrings(const TStringList& other) {
    items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

void TStringList::Insert(int index, const std::string& line) {
    if (index < 0 || index > Count()) {
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    items_.insert(items_.begin() + index, line);
}

void TStringList::Delete(int index) {
    if (index < 0 || index >= Count()) {
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    items_.erase(items_.begin() + index);
}

// The one case rule behind IndexOf and IndexOfName, and so behind Values and SetValue.
bool TStringList::Equal(std::string_view a, std::string_view b) const {
    return CaseSensitive ? a == b : SameText(a, b);
}

int TStringList::IndexOf(std::string_view s) const {
    for (int i = 0; i < Count(); ++i) {
        if (Equal(items_[i], s)) return i;
    }
    return -1;
}

// A line without '=' never matches, and a line starting with '=' has an empty name. Only the first
// '=' splits, so "a=b=c" has name "a" and value "b=c".
int TStringList::IndexOfName(std::string_view name) const {
    for (int i = 0; i < Count(); ++i) {
        size_t eq = items_[i].find('=');
        if (eq != std::string::npos && Equal(std::string_view(items_[i]).substr(0, eq), name)) {
            return i;
        }
    }
    return -1;
}

std::string TStringList::Names(int index) const {
    const std::string& line = (*this)[index];
    size_t eq = line.find('=');
    return eq == std::string::npos ? line : line.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const {
    const std::string& line = (*this)[index];
    size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

std::string TStringList::Values(std::string_view name) const {
    int i = IndexOfName(name);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

// Only the first line with this name is replaced or deleted; later duplicates stay. The new line
// uses `name` as given, so setting "KEY" over "Key=1" leaves "KEY=...".
void TStringList::SetValue(std::string_view name, std::string_view value) {
    int i = IndexOfName(name);
    if (value.empty()) {
        if (i >= 0) Delete(i);
        return;
    }
    std::string line = std::string(name) + "=" + std::string(value);
    if (i >= 0) {
        items_[i] = line;
    } else {
        items_.push_back(line);
    }
}

// An empty list gives "". SetText of the result gives back the same lines when none holds CR or
// LF, a final empty line included.
std::string TStringList::Text() const {
    std::string out;
    for (const auto& line : items_) {
        out += line;
        out += "\r\n";
    }
    return out;
}

std::string TStringList::Join(std::string_view separator) const {
    std::string out;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += separator;
        out += items_[i];
    }
    return out;
}

// "a\r\n\nb\r" gives "a", "" and "b"; a text not ending in a break keeps its last line.
void TStringList::SetText(std::string_view text) {
    items_.clear();
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of("\r\n", i);
        if (j == std::string_view::npos) {
            items_.emplace_back(text.substr(i));
            break;
        }
        items_.emplace_back(text.substr(i, j - i));
        // CR LF is one break; a lone CR or LF is a break of its own.
        i = (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? j + 2 : j + 1;
    }
}

// stable_sort keeps lines that compare equal, such as "abc" and "ABC" without CaseSensitive, in
// their current order.
void TStringList::Sort() {
    if (CaseSensitive) {
        std::stable_sort(items_.begin(), items_.end(),
                         [](const std::string& a, const std::string& b) { return CompareStr(a, b) < 0; });
    } else {
        std::stable_sort(items_.begin(), items_.end(), [](const std::string& a, const std::string& b) {
            return CompareText(a, b) < 0;
        });
    }
}

// ---------------------------------------------------------------- date-time

namespace {

// Days from 0001-01-01 to 1899-12-30.
constexpr int64_t kDateDelta = 693594;

// Rounding first means a value that double error puts just below a millisecond decodes to that
// millisecond, not the one before.
int64_t RoundToMs(TDateTime value) { return static_cast<int64_t>(std::llround(value * MSecsPerDay)); }

}  // namespace

// 2000 and 2024 are leap years; 1900 and 2100 are not.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

bool TryEncodeDate(int year, int month, int day, TDateTime& value) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month)) {
        return false;
    }
    int64_t days = day;
    for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
    int64_t y = year - 1;
    // For 1899-12-30: 30 days, plus 334 for January to November, plus 1898 * 365 + 474 - 18 + 4 =
    // 693230 for the earlier years, gives 693594, so the value is 0.
    days += y * 365 + y / 4 - y / 100 + y / 400;
    // `days` counts 0001-01-01 as day 1, so 1899-12-30 is kDateDelta.
    value = static_cast<TDateTime>(days - kDateDelta);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& value) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        msec < 0 || msec > 999) {
        return false;
    }
    // 12:00:00.000 gives 43200000 / 86400000 = 0.5; double arithmetic keeps the products from
    // overflowing int.
    value = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / MSecsPerDay;
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime v;
    if (!TryEncodeDate(year, month, day, v)) throw EConvertError("Invalid argument to date encode");
    return v;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    TDateTime v;
    if (!TryEncodeTime(hour, minute, second, msec, v)) {
        throw EConvertError("Invalid argument to time encode");
    }
    return v;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec) {
    TDateTime d = EncodeDate(year, month, day);
    TDateTime t = EncodeTime(hour, minute, second, msec);
    // A negative date holds its time subtracted, as DecodeDateTime reads it: 1899-12-29 06:00 is
    // -1 - 0.25 = -1.25, while -0.75 would decode as 1899-12-30 18:00.
    return d >= 0 ? d + t : d - t;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec) {
    int64_t ms = RoundToMs(value);
    int64_t msPerDay = static_cast<int64_t>(MSecsPerDay);
    int64_t dayNumber;
    int64_t timeMs;
    if (ms >= 0) {
        // 25569.5 gives 2209204800000 ms: day 25569 and 43200000 ms, 12:00.
        dayNumber = ms / msPerDay;
        timeMs = ms % msPerDay;
    } else {
        // Before 1899-12-30 the fraction still counts forward within the day
        // (the value's sign is on the day part only).
        dayNumber = -((-ms) / msPerDay);
        timeMs = (-ms) % msPerDay;
    }
    hour = static_cast<int>(timeMs / 3600000);
    minute = static_cast<int>(timeMs / 60000 % 60);
    second = static_cast<int>(timeMs / 1000 % 60);
    msec = static_cast<int>(timeMs % 1000);

    // Civil date from a day count (days since 1970-01-01), Howard Hinnant's method.
    int64_t z = dayNumber - static_cast<int64_t>(UnixDateDelta) + 719468;
    // Subtracting 146096 before dividing a negative `z` floors it, so `doe` stays within 0 to
    // 146096 for dates before the era's start.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Years here start in March, so January and February belong to the next calendar year.
    year = static_cast<int>(y + (m <= 2 ? 1 : 0));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

// DecodeDate and DecodeTime decode the whole value, so they round exactly as DecodeDateTime does.
void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    int h, n, s, ms;
    DecodeDateTime(value, year, month, day, h, n, s, ms);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
    int y, m, d;
    DecodeDateTime(value, y, m, d, hour, minute, second, msec);
}

TDateTime UnixToDateTime(int64_t unixSeconds) {
    // Unix second 0 becomes 25569.0 and 43200 becomes 25569.5.
    return UnixDateDelta + static_cast<double>(unixSeconds) / SecsPerDay;
}

TDateTime UnixMsToDateTime(int64_t unixMilliseconds) {
    return UnixDateDelta + static_cast<double>(unixMilliseconds) / MSecsPerDay;
}

int64_t DateTimeToUnixMs(TDateTime value) { return RoundToMs(value - UnixDateDelta); }

int64_t DateTimeToUnix(TDateTime value) {
    int64_t ms = DateTimeToUnixMs(value);
    // Negative values round toward the earlier second: -1500 ms gives -2, 1500 ms gives 1.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

namespace {
// Reading the zone rules re-checks /etc/localtime: done once, or on request.
std::once_flag timeZoneLoaded;
// Counts the readings of the zone rules (from 1), so that a remembered
// offset from before the last one is not used.
std::atomic<uint32_t> timeZoneReadings{1};

// Offsets this thread looked up, by the second. The entries of a listing
// often share their times to the second (files written together), and the
// zone look-up costs more than the listing line.
struct TOffsetMemo {
    int64_t Second;
    int32_t Minutes;
    uint32_t Reading;  // 0: empty
};
// One entry per slot, chosen by second modulo 64, so seconds 64 apart replace each other.
constexpr size_t kOffsetMemos = 64;
// Zero-initialized, so each slot starts with Reading 0 and misses against the counter's initial 1.
thread_local TOffsetMemo offsetMemos[kOffsetMemos];
}  // namespace

void ReloadTimeZone() {
    tzset();
    // Raising the counter makes every thread's memo miss on its next lookup without touching other
    // threads' storage.
    timeZoneReadings.fetch_add(1);
}

int LocalUTCOffsetMinutes(int64_t unixSeconds) {
    // Taken before the lookup, so if ReloadTimeZone runs meanwhile, the memo stored carries the
    // older reading and is redone next time.
    const uint32_t reading = timeZoneReadings.load();
    // Cast to unsigned so negative seconds still give a slot from 0 to 63.
    TOffsetMemo& memo = offsetMemos[static_cast<uint64_t>(unixSeconds) % kOffsetMemos];
    if (memo.Reading == reading && memo.Second == unixSeconds)
        return memo.Minutes;
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm local {};
    // tzset runs once per process before the first conversion; later rule changes arrive only
    // through ReloadTimeZone.
    std::call_once(timeZoneLoaded, [] { tzset(); });
    // A failed conversion gives offset 0 and stores no memo, so the next call tries again.
    if (!localtime_r(&t, &local)) return 0;
    // tm_gmtoff is seconds east of UTC; dividing by 60 drops any leftover seconds.
    const int minutes = static_cast<int>(local.tm_gmtoff / 60);
    memo = {unixSeconds, minutes, reading};
    return minutes;
}

int LocalUTCOffsetMinutes() { return LocalUTCOffsetMinutes(static_cast<int64_t>(time(nullptr))); }

TDateTime UTCToLocal(TDateTime utc) {
    // The offset is taken at the UTC instant (floored to the second); minutes over 1440 give days.
    return utc + LocalUTCOffsetMinutes(DateTimeToUnix(utc)) / 1440.0;
}

TDateTime LocalToUTC(TDateTime local) {
    // The offset in force at the local moment: try the offset of the same
    // wall time read as UTC, then correct once (enough across a change).
    int offset = LocalUTCOffsetMinutes(DateTimeToUnix(local));
    // In Paris in winter, local 10:00 read as UTC gives offset 60; the offset at 09:00 UTC is also
    // 60, so the result is 09:00 UTC.
    int corrected = LocalUTCOffsetMinutes(DateTimeToUnix(local - offset / 1440.0));
    return local - corrected / 1440.0;
}

TDateTime NowUTC() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return UnixMsToDateTime(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

TDateTime Now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The offset belongs to the second this one clock read returned.
    int offset = LocalUTCOffsetMinutes(static_cast<int64_t>(ts.tv_sec));
    return UnixMsToDateTime(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) +
           offset / 1440.0;
}

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(value, year, month, day, hour, minute, second, msec);
    auto two = [](int v) { return Digits(static_cast<uint64_t>(v), 10, 2); };
    bool twelveHour = false;
    // "AM/PM" anywhere in the pattern, in any case, makes every "hh" 12-hour, even one before the
    // marker.
    for (size_t k = 0; k + 5 <= pattern.size(); ++k) {
        if (SameText(pattern.substr(k, 5), "AM/PM")) twelveHour = true;
    }
    std::string out;
    size_t i = 0;
    while (i < pattern.size()) {
        std::string_view rest = pattern.substr(i);
        char c = pattern[i];
        if (c == '"' || c == '\'') {
            // An unclosed quote copies the rest of the pattern, and `i` then passes the end, which
            // ends the loop.
            size_t close = pattern.find(c, i + 1);
            if (close == std::string_view::npos) close = pattern.size();
            out.append(pattern.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (StartsText("AM/PM", rest)) {
            out += hour < 12 ? "AM" : "PM";
            i += 5;
        } else if (StartsText("yyyy", rest)) {
            // Years before 1000 are zero-padded, as "0999".
            out += Digits(static_cast<uint64_t>(year), 10, 4);
            i += 4;
        } else if (StartsText("yy", rest)) {
            out += two(year % 100);
            i += 2;
        } else if (StartsText("mm", rest)) {
            out += two(month);
            i += 2;
        } else if (StartsText("dd", rest)) {
            out += two(day);
            i += 2;
        } else if (StartsText("hh", rest)) {
            int h = hour;
            // Hour 0 shows as 12 with "AM", and hour 13 as 01 with "PM".
            if (twelveHour) {
                h = hour % 12;
                if (h == 0) h = 12;
            }
            out += two(h);
            i += 2;
        } else if (StartsText("nn", rest)) {
            out += two(minute);
            i += 2;
        } else if (StartsText("ss", rest)) {
            out += two(second);
            i += 2;
        } else if (StartsText("zzz", rest)) {
            out += Digits(static_cast<uint64_t>(msec), 10, 3);
            i += 3;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

uint64_t GetTickCount64() {
    struct timespec ts {};
    // CLOCK_MONOTONIC ignores wall-clock changes, so the difference of two results is elapsed
    // time; the starting point has no meaning of its own.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
