// The shared FTP helpers: path resolution, fact and MDTM stamps, time zones,
// permissions, list parsers and unique names, as one table of cases.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "FTPCommon.h"
#include "TimeZoneScope.h"

namespace {

// Runs fn and names how it ended: "EConvertError", "other: " plus the message for any other
// std::exception, or "no error". The EConvertError handler comes first because handlers are tried
// in order.
std::string Throws(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EConvertError&) {
        return "EConvertError";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no error";
}

// Lets boolean results be compared as strings, like every other case.
std::string Bool(bool b) {
    return b ? "true" : "false";
}

// Joins list items with | so that blanks kept inside or around items stay visible in the
// expectation.
std::string Joined(const TStringList& list) {
    return list.Join("|");
}

// Parses text into a fresh list. Per the cases, " a ,, b" yields the items "a " and "b", and the
// empty item is dropped.
std::string Comma(std::string_view text) {
    TStringList list;
    ParseQuotedCommaList(text, list);
    return Joined(list);
}

std::string Facts(std::string_view text) {
    TStringList list;
    // SplitFactsAndPath fills list with the ;-separated facts and returns the path after the
    // separating blank. Text with no blank, such as "abc", is all facts with an empty path.
    std::string path = SplitFactsAndPath(text, list, ";", " ");
    return Joined(list) + " @ " + path;
}

// TDateTime counts days, so an hour is 1/24; the cases use it as a one-hour zone offset.
const TDateTime kOneHour = 1.0 / 24.0;

// Time fields default to zero, so At(2021, 8, 31) is midnight.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return EncodeDateTime(y, mo, d, h, mi, s, ms);
}

// One table row: a label for the failure trace, a deferred call that yields the result as text,
// and the text it must equal. Deferring the call lets the loop catch whatever each case throws.
struct Case {
    const char* what;
    std::function<std::string()> actual;
    std::string expected;
};

// All helper cases run in one test; each failure is reported under its own label.
TEST(FTPCommon, HelperCases) {
    // Every lambda returns text, so numbers, flags and stamps are all compared the same way.
    // std::to_string of a TDateTime prints six decimals, hence "0.000000" for an empty fact stamp.
    const Case cases[] = {
        // Path resolution against a base directory: whole segments only, never
        // above "/", never empty, absolute paths alike.
        {"resolve docs", [] { return ResolvePath("/pub", "docs"); }, "/pub/docs"},
        {"resolve docs/", [] { return ResolvePath("/pub", "docs/"); }, "/pub/docs/"},
        {"resolve doubled", [] { return ResolvePath("/pub", "docs//x"); }, "/pub/docs/x"},
        {"resolve ../etc", [] { return ResolvePath("/pub", "../etc"); }, "/etc"},
        {"resolve absolute", [] { return ResolvePath("/pub", "/tmp/../x"); }, "/x"},
        {"resolve absolute 2", [] { return ResolvePath("/pub", "/b//c/../d"); }, "/b/d"},
        {"resolve absolute ..", [] { return ResolvePath("/pub", "/.."); }, "/"},
        {"resolve ./b", [] { return ResolvePath("/a", "./b"); }, "/a/b"},
        {"resolve ..", [] { return ResolvePath("/a/b", ".."); }, "/a"},
        {"resolve ../", [] { return ResolvePath("/a/b", "../"); }, "/a/"},
        {"resolve ..x", [] { return ResolvePath("/a/b", "..x"); }, "/a/b/..x"},
        {"resolve ...", [] { return ResolvePath("/a/b", "..."); }, "/a/b/..."},
        {"resolve sub/...", [] { return ResolvePath("/a", "sub/..."); }, "/a/sub/..."},
        {"resolve .hidden", [] { return ResolvePath("/a", ".hidden/.x."); }, "/a/.hidden/.x."},
        {"resolve absolute ..x", [] { return ResolvePath("/a", "/..x/.../y"); }, "/..x/.../y"},
        {"resolve .. at root", [] { return ResolvePath("/", ".."); }, "/"},
        {"resolve ../ at root", [] { return ResolvePath("/", "../"); }, "/"},
        {"resolve ../x at root", [] { return ResolvePath("/", "../x"); }, "/x"},
        {"resolve above root", [] { return ResolvePath("/victim/sub", "../../.."); }, "/"},
        {"resolve ../.. from /a", [] { return ResolvePath("/a", "../.."); }, "/"},
        {"resolve empty", [] { return ResolvePath("/a", ""); }, "/a/"},
        {"resolve empty at root", [] { return ResolvePath("/", ""); }, "/"},
        {"resolve relative base", [] { return ResolvePath("", "x/y"); }, "/x/y"},
        {"resolve empty base", [] { return ResolvePath("", ".."); }, "/"},
        {"resolve backslash", [] { return ResolvePath("/a", "b\\c"); }, "/a/b\\c"},
        {"resolve deep climb", [] { return ResolvePath("/a", "../../../x"); }, "/x"},
        // A quoted path name in a reply doubles its quotes.
        {"doubled quotes", [] { return DoubleQuotes("/q\"uote\"\""); }, "/q\"\"uote\"\"\"\""},

        // Separators and parts of a path.
        {"collapse", [] { return CollapseDoubledSeparators("a//b\\\\c/\\d\\/e"); }, "a/b\\c/d/e"},
        {"collapse three", [] { return CollapseDoubledSeparators("///"); }, "//"},
        {"to back", [] { return SlashesToBackslashes("/a/b"); }, "\\a\\b"},
        {"to slash", [] { return BackslashesToSlashes("\\a\\b"); }, "/a/b"},
        {"last delim", [] { return std::to_string(LastDelimiterPos("a/b\\c")); }, "4"},
        {"last delim none", [] { return std::to_string(LastDelimiterPos("abc")); }, "0"},
        {"dir part", [] { return PathDirPart("/a/b\\c.txt"); }, "/a/b"},
        {"dir part none", [] { return PathDirPart("c.txt"); }, ""},
        {"name part", [] { return PathNamePart("/a/b\\c.txt"); }, "c.txt"},
        {"name part none", [] { return PathNamePart("c.txt"); }, "c.txt"},
        {"strip leading", [] { return StripLeadingDelimiter("/\\/x"); }, "/x"},
        {"dot entry ..", [] { return Bool(IsDotEntry("/a/..")); }, "true"},
        {"dot entry .", [] { return Bool(IsDotEntry("/.")); }, "true"},
        {"dot entry ...", [] { return Bool(IsDotEntry("/a/...")); }, "false"},
        {"pad", [] { return PadRight("ab", 4) + "|"; }, "ab  |"},
        {"pad long", [] { return PadRight("abcdef", 4); }, "abcdef"},
        {"unquote", [] { return UnquoteName("\"a b\" rest"); }, "a b"},
        {"unquote open", [] { return UnquoteName("\"a b"); }, "a b"},
        {"unquote plain", [] { return UnquoteName("a\"b\""); }, "a\"b\""},

        // Lists.
        {"comma list", [] { return Comma("a.txt, \"b c.txt\",d"); }, "a.txt|\"b c.txt\"|d"},
        {"comma list blanks", [] { return Comma(" a ,, b"); }, "a |b"},
        {"facts", [] { return Facts("Modify=1;Size=2; my file.txt"); },
         "Modify=1|Size=2 @ my file.txt"},
        {"facts no path", [] { return Facts("abc"); }, "abc @ "},
        {"facts empty", [] { return Facts(""); }, " @ "},

        // Fact stamps (UTC, no zone applied).
        {"format no ms", [] { return FormatFactTime(true, At(2009, 7, 5, 8, 4, 3)); },
         "20090705080403"},
        {"format 7 ms", [] { return FormatFactTime(true, At(2009, 7, 5, 8, 4, 3, 7)); },
         "20090705080403.007"},
        {"format 45 ms", [] { return FormatFactTime(true, At(2009, 7, 5, 8, 4, 3, 45)); },
         "20090705080403.045"},
        {"format flag clear", [] { return FormatFactTime(false, At(2009, 7, 5, 8, 4, 3, 45)); },
         "20090705080403"},
        {"parse .5", [] { return FormatFactTime(true, ParseFactTime("20090705080403.5")); },
         "20090705080403.005"},
        {"parse .500", [] { return FormatFactTime(true, ParseFactTime("20090705080403.500")); },
         "20090705080403.500"},
        {"parse empty", [] { return std::to_string(ParseFactTime("")); }, "0.000000"},
        {"parse month 13", [] { return Throws([] { ParseFactTime("20091305080403"); }); },
         "EConvertError"},
        {"parse 30 Feb", [] { return Throws([] { ParseFactTime("20090230080403"); }); },
         "EConvertError"},
        {"parse 1000 ms", [] { return Throws([] { ParseFactTime("20090705080403.1000"); }); },
         "EConvertError"},
        {"parse 6-digit ms", [] { return Throws([] { ParseFactTime("20090705080403.123456"); }); },
         "EConvertError"},
        {"local stamp round trip",
         [] {
             // Parsing with a one-hour offset and formatting with the same offset gives the input
             // back. The next case formats the parsed value without the offset and reads 09:04:03,
             // one hour later.
             return FormatLocalFactTime(false, ParseLocalFactTime("20090705080403", kOneHour),
                                        kOneHour);
         },
         "20090705080403"},
        {"local stamp",
         [] { return FormatFactTime(false, ParseLocalFactTime("20090705080403", kOneHour)); },
         "20090705090403"},

        // MDTM stamps.
        {"mdtm 14 digits", [] { return Bool(IsValidMdtmStamp("20090705080403")); }, "true"},
        {"mdtm fraction", [] { return Bool(IsValidMdtmStamp("20090705080403.25")); }, "true"},
        {"mdtm empty fraction", [] { return Bool(IsValidMdtmStamp("20090705080403.")); }, "true"},
        {"mdtm zone", [] { return Bool(IsValidMdtmStamp("20090705080403-60")); }, "true"},
        {"mdtm 13 digits", [] { return Bool(IsValidMdtmStamp("2009070508040")); }, "false"},
        {"mdtm month 13", [] { return Bool(IsValidMdtmStamp("20091305080403")); }, "false"},
        {"mdtm bad zone", [] { return Bool(IsValidMdtmStamp("20090705080403+ab")); }, "false"},
        {"mdtm hour 24", [] { return Bool(IsValidMdtmStamp("20090705240000")); }, "true"},
        {"mdtm letters", [] { return Bool(IsValidMdtmStamp("file.txt")); }, "false"},
        {"mdtm +60", [] { return FormatFactTime(true, ParseMdtmStamp("20090705080403+60", 0)); },
         "20090705090403"},
        {"mdtm -60", [] { return FormatFactTime(true, ParseMdtmStamp("20090705080403-60", 0)); },
         "20090705070403"},
        {"mdtm local east",
         [] { return FormatFactTime(true, ParseMdtmStamp("20090705080403", kOneHour)); },
         "20090705070403"},
        {"mdtm hour 24 set", [] { return Throws([] { ParseMdtmStamp("20090705240000", 0); }); },
         "EConvertError"},
        {"zone 1440", [] { return Throws([] { ZoneMinutesOffset("1440"); }); }, "EConvertError"},
        {"zone text", [] { return Throws([] { ZoneMinutesOffset("x"); }); }, "EConvertError"},
        {"stamp fields", [] { return Bool(IsValidStampFields("20090732000000")); }, "false"},

        // Recent dates of the long listing.
        {"recent 28 Feb", [] { return Bool(IsRecentTime(At(2021, 2, 28, 23), At(2021, 8, 31))); },
         "false"},
        {"recent 1 Mar", [] { return Bool(IsRecentTime(At(2021, 3, 1), At(2021, 8, 31))); },
         "true"},
        {"far future", [] { return Bool(IsRecentTime(At(2030, 1, 1), At(2021, 8, 31))); }, "false"},
        {"within the hour ahead",
         [] { return Bool(IsRecentTime(At(2021, 8, 31, 13), At(2021, 8, 31, 12, 0, 1))); }, "true"},
        {"past the hour ahead",
         [] { return Bool(IsRecentTime(At(2021, 8, 31, 13, 0, 2), At(2021, 8, 31, 12))); },
         "false"},
        {"recent January", [] { return Bool(IsRecentTime(At(2020, 7, 15), At(2021, 1, 15))); },
         "true"},
        {"old January", [] { return Bool(IsRecentTime(At(2020, 7, 14), At(2021, 1, 15))); },
         "false"},

        // EPLF seconds.
        {"eplf", [] { return EplfSeconds(UnixToDateTime(1234567890)); }, "1234567890"},
        {"eplf epoch", [] { return EplfSeconds(UnixDateDelta); }, "0"},

        // Permissions.
        {"mode 644",
         [] { return std::to_string(ModeBitsToNumber(PermissionTextToBits("rw-r--r--"))); }, "644"},
        {"mode 755", [] { return std::to_string(UnixModeNumber("rwx", "r-x", "r-x")); }, "755"},
        {"mode 5755", [] { return std::to_string(UnixModeNumber("rws", "r-x", "r-t")); }, "5755"},
        {"mode S T", [] { return std::to_string(UnixModeNumber("rwS", "r-S", "r-T")); }, "7644"},
        {"bits rw", [] { return std::to_string(PermissionTextToBits("rw")); }, "384"},
        {"text 755", [] { return PermissionText(0755); }, "rwxr-xr-x"},
        {"text 640", [] { return PermissionText(0640); }, "rw-r-----"},
        {"text 000", [] { return PermissionText(0); }, "---------"},
        {"text 4755", [] { return PermissionText(04755); }, "rwsr-xr-x"},
        {"text 2644", [] { return PermissionText(02644); }, "rw-r-Sr--"},
        {"text 1777", [] { return PermissionText(01777); }, "rwxrwxrwt"},
        {"text 1666", [] { return PermissionText(01666); }, "rw-rw-rwT"},
        {"text round trip",
         [] {
             // Walks all 4096 twelve-bit modes, 0 to 07777, and returns the text of the first mode
             // that does not parse back to the same bits, so a failure names that mode. uint16_t
             // can hold 07777 + 1, so the loop ends.
             for (uint16_t bits = 0; bits <= 07777; ++bits) {
                 // PermissionText and PermissionTextToBits must undo each other on every mode,
                 // set-id and sticky bits included.
                 if (PermissionTextToBits(PermissionText(bits)) != bits)
                     return PermissionText(bits);
             }
             return std::string("every mode");
         },
         "every mode"},
        {"exec", [] { return Bool(HasExecutePermission("rw-", "r--", "r-x")); }, "true"},
        {"exec S", [] { return Bool(HasExecutePermission("rwS", "r--", "r--")); }, "true"},
        {"no exec", [] { return Bool(HasExecutePermission("rw-", "r--", "r--")); }, "false"},
        {"exec short", [] { return Bool(HasExecutePermission("rwx", "r-", "r-x")); }, "false"},

        // Text conventions.
        {"numeric hex", [] { return Bool(IsNumeric("$1F")); }, "true"},
        {"numeric empty", [] { return Bool(IsNumeric("")); }, "false"},
        {"int or zero", [] { return std::to_string(IntOrZero(" 12 ")); }, "12"},
        {"int or zero bad", [] { return std::to_string(IntOrZero("12a")); }, "0"},
    };
    // Every case runs even after one fails, since EXPECT_EQ does not stop the test.
    for (const Case& c : cases) {
        // Tags any failure in this iteration with the case's label.
        SCOPED_TRACE(c.what);
        std::string actual;
        // An exception not wrapped in Throws becomes a mismatching string instead of ending the
        // test, so later cases still run. Only std::exception types are caught here.
        try {
            actual = c.actual();
        } catch (const std::exception& e) {
            actual = std::string("unexpected exception: ") + e.what();
        }
        // Both sides are strings, so a failure prints the actual and expected text side by side.
        EXPECT_EQ(actual, c.expected);
    }
}

TEST(FTPCommon, UniqueTempFileNames) {
    // A name is the prefix followed by eight upper-case hex digits.
    const std::regex form("Temp[0-9A-F]{8}");
    EXPECT_TRUE(std::regex_match(UniqueTempFileName("", "Temp", ""), form));
    // With an extension, a dot and the extension follow the digits; an empty extension adds no
    // dot.
    EXPECT_TRUE(std::regex_match(UniqueTempFileName("", "Temp", "tmp"),
                                 std::regex("Temp[0-9A-F]{8}\\.tmp")));

    // A taken name moves the counter up by one.
    std::string first;
    // The callback reports whether a name is taken. The first name tried is taken and the next is
    // free, so the chosen name must carry the first one's number plus one.
    std::string chosen = UniqueTempFileName("", "Temp", "", [&](const std::string& name) {
        if (first.empty()) {
            first = name;
            return true;
        }
        return false;
    });
    // Stops here on a malformed name, so substr(4) below only ever sees "Temp" followed by hex
    // digits.
    ASSERT_TRUE(std::regex_match(chosen, form));
    // substr(4) skips the "Temp" prefix, and the rest is read in base 16.
    EXPECT_EQ(std::stoul(chosen.substr(4), nullptr, 16),
              std::stoul(first.substr(4), nullptr, 16) + 1);
}

// Each TTimeZoneScope sets a zone for its block only. The zone names follow the POSIX TZ rule,
// where a positive number counts hours west, so XYZ-2 is two hours ahead of UTC.
TEST(FTPCommon, TimeZoneReadingsAgree) {
    {
        // Two hours east of Greenwich, no daylight time.
        TTimeZoneScope zone("XYZ-2");
        // The offset is local time minus UTC, here 120 minutes.
        EXPECT_EQ(OffsetMinutesFromUTC(), 120);
        // LocalUtcOffset gives the same offset in days, 2/24, and LocalBiasDays gives it with the
        // opposite sign.
        EXPECT_NEAR(LocalUtcOffset(), 2 * kOneHour, 1e-9);
        EXPECT_NEAR(LocalBiasDays(), -2 * kOneHour, 1e-9);
        // Without an offset argument the stamp is read as local time: 08:04:03 at UTC+2 is
        // 06:04:03 UTC.
        EXPECT_EQ(FormatFactTime(false, ParseMdtmStamp("20090705080403")), "20090705060403");
    }
    {
        // West of Greenwich: the bias is positive.
        TTimeZoneScope zone("XYZ+5:30");
        // Five and a half hours west gives -330 minutes and a positive bias of 5.5 hours.
        EXPECT_EQ(OffsetMinutesFromUTC(), -330);
        EXPECT_NEAR(LocalBiasDays(), 5.5 * kOneHour, 1e-9);
        // The local reading of Unix second 1000 lies 5.5 hours behind UTC. Adding the bias back
        // gives 1000 again, read through stod with a tolerance of one millisecond.
        EXPECT_NEAR(std::stod(EplfSecondsFromLocal(UnixToDateTime(1000) - 5.5 * kOneHour)), 1000,
                    1e-3);
    }
}

}  // namespace
