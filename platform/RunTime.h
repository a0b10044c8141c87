// Small run-time library: text formatting, integer reading, trimming, case
// folding, string lists and date-time values. Everything here works on bytes
// and a fixed ASCII case fold; nothing depends on the process locale.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// ---------------------------------------------------------------- exceptions

// Root of the engine's exceptions: a message that may become a reply text.
class ENetException : public std::runtime_error {
public:
    explicit ENetException(const std::string& message) : std::runtime_error(message) {}
};

// A text that does not read as a number or date, or a bad Format pattern.
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

// An arithmetic result out of range (for example a negative byte count).
class EIntOverflow : public std::runtime_error {
public:
    explicit EIntOverflow(const std::string& message = "Integer overflow")
        : std::runtime_error(message) {}
};

// An index outside a list.
class EListError : public std::runtime_error {
public:
    explicit EListError(const std::string& message) : std::runtime_error(message) {}
};

// ---------------------------------------------------------------- formatting

// One argument of Format: a signed integer or a text.
class TFormatArg {
public:
    TFormatArg(const std::string& s) : value_(s) {}
    TFormatArg(std::string_view s) : value_(std::string(s)) {}
    TFormatArg(const char* s) : value_(std::string(s ? s : "")) {}
    TFormatArg(int v) : value_(static_cast<int64_t>(v)) {}
    TFormatArg(long v) : value_(static_cast<int64_t>(v)) {}
    TFormatArg(long long v) : value_(static_cast<int64_t>(v)) {}
    TFormatArg(unsigned v) : value_(static_cast<int64_t>(v)) {}
    TFormatArg(unsigned long v) : value_(static_cast<int64_t>(v)) {}
    TFormatArg(unsigned long long v) : value_(static_cast<int64_t>(v)) {}

    bool IsText() const { return std::holds_alternative<std::string>(value_); }
    const std::string& Text() const { return std::get<std::string>(value_); }
    int64_t Number() const { return std::get<int64_t>(value_); }

private:
    std::variant<int64_t, std::string> value_;
};

// Formats `pattern` with the conversions %s and %d (and %x, %u), an optional
// argument index ("%1:s"), a width ("%5d"), left alignment ("%-5s") and a
// precision (".4d": at least 4 digits; ".3s": at most 3 characters).
// "%%" writes a percent sign. A mismatch between a conversion and its
// argument, or a missing argument, raises EConvertError. The pattern is always
// a constant of the program; client text is only ever an argument.
std::string Format(std::string_view pattern, std::initializer_list<TFormatArg> args);
std::string Format(std::string_view pattern, const std::vector<TFormatArg>& args);

// ---------------------------------------------------------------- integers

// Integer reading: leading blanks (characters <= 32) are skipped, then an
// optional sign, then decimal digits or a hexadecimal form ("$1F", "x1F",
// "0x1F"); nothing may follow. Overflow of the target width fails.
bool TryStrToInt(std::string_view s, int32_t& value);
bool TryStrToInt64(std::string_view s, int64_t& value);
int32_t StrToIntDef(std::string_view s, int32_t def);
int64_t StrToInt64Def(std::string_view s, int64_t def);
// Raise EConvertError "'<s>' is not a valid integer value".
int32_t StrToInt(std::string_view s);
int64_t StrToInt64(std::string_view s);

std::string IntToStr(int64_t value);
// Upper-case hexadecimal, zero-padded to at least `digits`.
std::string IntToHex(uint64_t value, int digits);

// ---------------------------------------------------------------- text

// Remove characters of value 32 or less.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// ASCII case folding; bytes >= 128 are left as they are.
inline char UpCaseChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
inline char LowCaseChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
// <0, 0, >0 comparing byte by byte after the ASCII fold to upper case.
int CompareText(std::string_view a, std::string_view b);
// <0, 0, >0 comparing bytes as unsigned values.
int CompareStr(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view s);
bool EndsText(std::string_view suffix, std::string_view s);

// Hash matching SameText (for unordered containers keyed without case).
struct TTextHash {
    size_t operator()(std::string_view s) const;
};
struct TTextEqual {
    bool operator()(std::string_view a, std::string_view b) const { return SameText(a, b); }
};

// ---------------------------------------------------------------- string list

// An ordered list of text lines, with the name=value conventions of the
// original run-time library. Lookups by text or by name ignore case unless
// `CaseSensitive` is set.
class TStringList {
public:
    TStringList() = default;
    TStringList(std::initializer_list<std::string> lines) : items_(lines) {}

    bool CaseSensitive = false;

    int Count() const { return static_cast<int>(items_.size()); }
    bool Empty() const { return items_.empty(); }
    const std::string& operator[](int index) const;
    std::string& operator[](int index);
    const std::string& Strings(int index) const { return (*this)[index]; }

    int Add(const std::string& line);
    void AddStrings(const TStringList& other);
    void Insert(int index, const std::string& line);
    void Delete(int index);
    void Clear() { items_.clear(); }
    void Assign(const TStringList& other) { items_ = other.items_; }

    // First index whose text equals `s` (by the case rule), or -1.
    int IndexOf(std::string_view s) const;
    // First index whose name part equals `name` (by the case rule), or -1.
    int IndexOfName(std::string_view name) const;

    // The part before the first "=" (the whole line when there is none).
    std::string Names(int index) const;
    // The part after the first "=" (empty when there is none).
    std::string ValueFromIndex(int index) const;
    // The value of the first line named `name`, or empty.
    std::string Values(std::string_view name) const;
    // Replaces the first line named `name`, or appends name=value; an empty
    // value removes the line, as the original does.
    void SetValue(std::string_view name, std::string_view value);

    // Every line followed by CR LF.
    std::string Text() const;
    // Every line followed by `separator`, with no separator after the last.
    std::string Join(std::string_view separator) const;
    // Splits at CR LF, CR or LF; a final line break adds no empty line.
    void SetText(std::string_view text);

    // Stable sort: by CompareText, or CompareStr when CaseSensitive.
    void Sort();

    std::vector<std::string>::const_iterator begin() const { return items_.begin(); }
    std::vector<std::string>::const_iterator end() const { return items_.end(); }
    std::vector<std::string>::iterator begin() { return items_.begin(); }
    std::vector<std::string>::iterator end() { return items_.end(); }
    const std::vector<std::string>& Lines() const { return items_; }

    bool operator==(const TStringList& other) const { return items_ == other.items_; }

private:
    bool Equal(std::string_view a, std::string_view b) const;
    std::vector<std::string> items_;
};

// ---------------------------------------------------------------- date-time

// Days since 1899-12-30 00:00, the time of day as the fraction
// (1970-01-01 00:00 is 25569.0). Whether a value is UTC or local depends on
// the operation that produced it.
using TDateTime = double;

constexpr TDateTime UnixDateDelta = 25569.0;
constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;

// Raise EConvertError for an invalid date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& value);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& value);

// Decoding rounds to the nearest millisecond first.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Unix seconds (UTC) <-> date-time; fractions are kept to the millisecond.
TDateTime UnixToDateTime(int64_t unixSeconds);
TDateTime UnixMsToDateTime(int64_t unixMilliseconds);
int64_t DateTimeToUnix(TDateTime value);
int64_t DateTimeToUnixMs(TDateTime value);

// The local clock and the UTC clock.
TDateTime Now();
TDateTime NowUTC();

// Minutes that local time is ahead of UTC at the given Unix time (for
// example 60 in Paris in winter). The time-zone rules are read on first use;
// ReloadTimeZone() reads them again (after TZ or /etc/localtime changes).
int LocalUTCOffsetMinutes(int64_t unixSeconds);
void ReloadTimeZone();
// The same for the current moment.
int LocalUTCOffsetMinutes();
// UTC <-> local date-time at the offset in force at that moment.
TDateTime UTCToLocal(TDateTime utc);
TDateTime LocalToUTC(TDateTime local);

// Date-time formatting with the patterns "yyyy", "yy", "mm", "dd", "hh",
// "nn", "ss", "zzz" (milliseconds), "AM/PM" (makes "hh" 1 to 12) and ":"
// (the time separator, a colon); a text in double or single quotes is copied
// without its quotes; every other character is copied.
std::string FormatDateTime(std::string_view pattern, TDateTime value);

// A monotonic millisecond count.
uint64_t GetTickCount64();
