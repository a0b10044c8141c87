/*
 * Checks the run-time helpers against fixed tables of inputs and expected results. They cover
 * Format's printf-like patterns and its conversion errors, 32- and 64-bit integer parsing,
 * byte-wise trimming and case folding, TStringList line and name=value handling, the day-count
 * date encoding with its formatting and local-offset lookups, and TMemoryStream. Each table test
 * loops over its rows and streams the pattern or input into the failure message, so a failing row
 * names itself. The time-zone tests install a TTimeZoneScope first, so the offsets depend only on
 * the named zone.
 */
#include <gtest/gtest.h>

#include "RunTime.h"
#include "Streams.h"
#include "TimeZoneScope.h"

namespace {

struct FormatCase {
    const char* pattern;
    std::vector<TFormatArg> args;
    const char* expected;
};

// Width pads on the left unless the flag is '-', and precision on %d pads digits with zeros after
// the sign, so -5 with .4 gives -0005. An 'n:' prefix picks argument n: %3:3s takes the fourth
// argument "d" and pads it to width 3, giving "  d".
TEST(FormatTest, WritesTheSubsetTheServerUses) {
    const FormatCase cases[] = {
        {"\"%s\" Command not implemented.", {"XCWD"}, "\"XCWD\" Command not implemented."},
        {"total %d", {42}, "total 42"},
        {"%4d ", {7}, "   7 "},
        {"%-5s|", {"ab"}, "ab   |"},
        {"%5s|", {"ab"}, "   ab|"},
        {"%.4d", {755}, "0755"},
        {"%.4d", {-5}, "-0005"},
        {"%1:s-%0:s", {"a", "b"}, "b-a"},
        {"%3:3s", {"a", "b", "c", "d"}, "  d"},
        {"%10s ", {"123456789012"}, "123456789012 "},  // never cut to the width
        {"100%%", {}, "100%"},
        {"%d", {INT64_MIN}, "-9223372036854775808"},
        {"%s", {"%d %s"}, "%d %s"},  // an argument is never read as a pattern
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Format(c.pattern, c.args), c.expected) << c.pattern;
    }
}

// Each call raises EConvertError instead of printing: a string for %d, an integer for %s, a second
// %s with only one argument, and a lone % at the end of the pattern.
TEST(FormatTest, MismatchedArgumentsRaise) {
    EXPECT_THROW(Format("%d", {"text"}), EConvertError);
    EXPECT_THROW(Format("%s", {12}), EConvertError);
    EXPECT_THROW(Format("%s %s", {"one"}), EConvertError);
    EXPECT_THROW(Format("%", {}), EConvertError);
}

struct IntCase {
    const char* text;
    bool ok32;
    int32_t v32;
    bool ok64;
    int64_t v64;
};

// Each row gives the result of both parsers. '$', 'x' and '0x' read hex, leading blanks are
// skipped but nothing may trail, and out-of-range values fail. 2147483648 fails in 32 bits but
// fits in 64, while the negative bound of each width is accepted.
TEST(IntegerReadingTest, FollowsTheRunTimeRules) {
    const IntCase cases[] = {
        {"0", true, 0, true, 0},
        {"  42", true, 42, true, 42},
        {"-17", true, -17, true, -17},
        {"+5", true, 5, true, 5},
        {"$1F", true, 31, true, 31},
        {"x1f", true, 31, true, 31},
        {"0x10", true, 16, true, 16},
        {"-$10", true, -16, true, -16},
        {"42 ", false, 0, false, 0},  // nothing may follow
        {"", false, 0, false, 0},
        {"   ", false, 0, false, 0},
        {"-", false, 0, false, 0},
        {"12a", false, 0, false, 0},
        {"2147483647", true, 2147483647, true, 2147483647},
        {"2147483648", false, 0, true, 2147483648LL},
        {"-2147483648", true, INT32_MIN, true, -2147483648LL},
        {"9223372036854775807", false, 0, true, INT64_MAX},
        {"9223372036854775808", false, 0, false, 0},
        {"-9223372036854775808", false, 0, true, INT64_MIN},
        {"0xFFFFFFFFFFFFFFFFF", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        int32_t v32 = 0;
        int64_t v64 = 0;
        // The value is compared only when parsing succeeds; the output of a failed call is not
        // part of the rule.
        EXPECT_EQ(TryStrToInt(c.text, v32), c.ok32) << c.text;
        if (c.ok32) {
            EXPECT_EQ(v32, c.v32) << c.text;
        }
        EXPECT_EQ(TryStrToInt64(c.text, v64), c.ok64) << c.text;
        if (c.ok64) {
            EXPECT_EQ(v64, c.v64) << c.text;
        }
    }
    EXPECT_EQ(StrToIntDef("junk", -1), -1);
    EXPECT_THROW(StrToInt("junk"), EConvertError);
}

// Control bytes such as \x01 are trimmed like blanks. Comparison folds only ASCII letters, and
// TTextHash agrees with SameText, so names that differ only in case hash alike.
TEST(TextTest, TrimAndFoldUseBytesOnly) {
    EXPECT_EQ(Trim("\t\r\n a b \x01"), "a b");
    EXPECT_EQ(TrimLeft("  a "), "a ");
    EXPECT_EQ(TrimRight("  a "), "  a");
    EXPECT_TRUE(SameText("MLSD", "mlsd"));
    EXPECT_FALSE(SameText("\xc3\xa9", "\xc3\x89"));  // no locale folding of é/É
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_EQ(CompareText("abc", "ABC"), 0);
    EXPECT_GT(CompareText("b", "A"), 0);
    EXPECT_EQ(TTextHash{}("User"), TTextHash{}("uSER"));
}

TEST(StringListTest, SplitsAtEveryLineBreakAndJoinsWithCrLf) {
    TStringList list;
    // CR LF, a lone CR and a lone LF each end a line, so "d\n\ne" yields an empty line between d
    // and e.
    list.SetText("a\r\nb\rc\nd\n\ne");
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
    // A trailing break ends the last line without adding an empty one, and Text writes CR LF after
    // every line, the last included.
    list.SetText("one\r\n");
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Text(), "one\r\n");
    list.SetText("");
    EXPECT_EQ(list.Count(), 0);
}

TEST(StringListTest, NameValueLinesIgnoreCase) {
    TStringList list{"RootPath=/srv/a", "handleconnexion=12"};
    EXPECT_EQ(list.Values("rootpath"), "/srv/a");
    // SetValue finds the name without regard to case and rewrites it with the spelling passed in.
    list.SetValue("HandleConnexion", "13");
    EXPECT_EQ(list[1], "HandleConnexion=13");
    // An empty value deletes the line, so the HandleConnexion line moves from index 1 to 0.
    list.SetValue("rootpath", "");
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.IndexOf("HANDLECONNEXION=13"), 0);
    EXPECT_THROW(list[5], EListError);
}

TEST(StringListTest, SortIsStableAndIgnoresCase) {
    TStringList list{"b", "A", "a", "B"};
    // Entries equal under case folding keep their input order: A came before a, and b before B.
    list.Sort();
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"A", "a", "b", "B"}));
}

struct DateCase {
    int y, m, d, h, n, s, ms;
    double value;
};

// Day 0 is 1899-12-30, so 1900-01-01 is day 2 and 1970-01-01 is day 25569. The time of day is the
// fraction, so 12:00 adds 0.5.
TEST(DateTimeTest, EncodesAndDecodesDaysSince1899) {
    const DateCase cases[] = {
        {1899, 12, 30, 0, 0, 0, 0, 0.0},
        {1970, 1, 1, 0, 0, 0, 0, 25569.0},
        {1900, 1, 1, 0, 0, 0, 0, 2.0},
        {2000, 1, 1, 12, 0, 0, 0, 36526.5},
        {2036, 2, 7, 6, 28, 16, 0, 49712.0 + (6 * 3600 + 28 * 60 + 16) / 86400.0},
    };
    for (const auto& c : cases) {
        double v = EncodeDateTime(c.y, c.m, c.d, c.h, c.n, c.s, c.ms);
        EXPECT_NEAR(v, c.value, 1e-9) << c.y;
        int y, m, d, h, n, s, ms;
        DecodeDateTime(c.value, y, m, d, h, n, s, ms);
        EXPECT_EQ(std::vector<int>({y, m, d, h, n, s, ms}),
                  std::vector<int>({c.y, c.m, c.d, c.h, c.n, c.s, c.ms}));
    }
    // 2023 is no leap year, so February 29 is rejected there, while 2024 accepts it.
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
    EXPECT_NO_THROW(EncodeDate(2024, 2, 29));
}

TEST(DateTimeTest, DecodingRoundsToTheMillisecond) {
    int h, n, s, ms;
    // Adding 0.4 ms to 23:59:59.999 rounds down, keeping 999 instead of wrapping to the next day.
    // Adding 0.6 ms rounds up to the next millisecond, 2021-01-01 00:00:00.000.
    DecodeTime(EncodeTime(23, 59, 59, 999) + 0.4 / MSecsPerDay, h, n, s, ms);
    EXPECT_EQ(ms, 999);
    int y, m, d;
    DecodeDate(EncodeDateTime(2020, 12, 31, 23, 59, 59, 999) + 0.6 / MSecsPerDay, y, m, d);
    EXPECT_EQ(y, 2021);
    EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1700000000)), 1700000000);
    EXPECT_EQ(DateTimeToUnixMs(UnixMsToDateTime(-1500)), -1500);
}

TEST(DateTimeTest, FormatsTheListingPatterns) {
    TDateTime t = EncodeDateTime(2024, 3, 7, 15, 4, 9, 5);
    EXPECT_EQ(FormatDateTime("yyyymmddhhnnss", t), "20240307150409");
    // AM/PM switches hh to a 12-hour clock, so hour 15 prints 03 and hour 0 prints 12. nn is
    // minutes and zzz is milliseconds.
    EXPECT_EQ(FormatDateTime("mm-dd-yy  hh:nnAM/PM", t), "03-07-24  03:04PM");
    EXPECT_EQ(FormatDateTime("hh:nnAM/PM", EncodeDateTime(2024, 3, 7, 0, 30, 0, 0)), "12:30AM");
    EXPECT_EQ(FormatDateTime(" hh:nn:ss yyyy", t), " 15:04:09 2024");
    EXPECT_EQ(FormatDateTime("ss.zzz", t), "09.005");
}

TEST(DateTimeTest, LocalOffsetFollowsTheTimeZoneOfTheMoment) {
    TTimeZoneScope zone("Europe/Paris");
    // Paris is one hour ahead of UTC in January and two hours ahead in July.
    EXPECT_EQ(LocalUTCOffsetMinutes(DateTimeToUnix(EncodeDate(2024, 1, 15))), 60);
    EXPECT_EQ(LocalUTCOffsetMinutes(DateTimeToUnix(EncodeDate(2024, 7, 15))), 120);
    TDateTime utc = EncodeDateTime(2024, 7, 15, 10, 0, 0, 0);
    EXPECT_NEAR(LocalToUTC(UTCToLocal(utc)), utc, 1e-9);
}

TEST(DateTimeTest, OffsetOfTheSameSecondFollowsAChangeOfZone) {
    // The offset of a second is remembered: a new zone must not get the old one.
    const int64_t second = DateTimeToUnix(EncodeDate(2024, 1, 15));
    {
        // In POSIX TZ notation CET-1 is one hour east of UTC and JST-9 nine hours, that is 540
        // minutes. The second identical call reads the remembered offset before the zone changes.
        TTimeZoneScope zone("CET-1");
        EXPECT_EQ(LocalUTCOffsetMinutes(second), 60);
        EXPECT_EQ(LocalUTCOffsetMinutes(second), 60);
    }
    TTimeZoneScope zone("JST-9");
    EXPECT_EQ(LocalUTCOffsetMinutes(second), 540);
}

TEST(MemoryStreamTest, ReadsWritesAndSeeks) {
    TMemoryStream stream;
    stream.WriteBuffer("hello world", 11);
    EXPECT_EQ(stream.Size(), 11);
    stream.SetPosition(6);
    char buf[16] = {};
    // Read returns the 5 bytes left after position 6 instead of failing; buf was zeroed, so it
    // ends as a C string.
    EXPECT_EQ(stream.Read(buf, 16), 5);
    EXPECT_EQ(std::string(buf), "world");
    // Shrinking the size below the position moves the position back to 5, the new end.
    stream.SetSize(5);
    EXPECT_EQ(stream.Position(), 5);
    EXPECT_EQ(stream.AsString(), "hello");
    stream.SetPosition(0);
    // ReadBuffer raises EReadError when fewer bytes remain than asked: 6 are asked and 5 are
    // present.
    EXPECT_THROW(stream.ReadBuffer(buf, 6), EReadError);
}

}  // namespace
