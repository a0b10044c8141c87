// The listing writers: Unix long lines, name lines and layouts, DOS and EPLF
// lines, recursive sections and MLSx fact lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FTPList.h"
#include "FTPListLines.h"
#include "FTPListOutput.h"
#include "TestCaseLabel.h"
#include "TimeZoneScope.h"

namespace {

// Adds a full item and fills the four columns most cases need, returning the item so a test can
// set more fields. Tests keep several of these references while adding further items, and one
// checks an item's address again later, so they rely on an item keeping its address as the listing
// grows.
TFTPListOutputItem& Add(TFTPListOutput& listing, const std::string& name, uint8_t kind,
                        int64_t size, TDateTime modified) {
    TFTPListOutputItem& item = listing.AddListItem();
    item.EntryKind = kind;
    item.SetEntryName(name);
    item.EntrySize = size;
    item.ModifiedLocal = modified;
    return item;
}

// Turns the collected lines into a vector so that EXPECT_EQ can compare whole listings and print
// both sides when they differ.
std::vector<std::string> Lines(const TStringList& list) {
    return list.Lines();
}

// A fixed time long past, so Unix lines show the year rather than the time of day. Under UTC0 it
// is 978307200 seconds for the start of 2001, plus 33 days, plus 4:05:06, giving the 981173106
// that the EPLF lines expect.
const TDateTime kOld = EncodeDateTime(2001, 2, 3, 4, 5, 6, 0);

// July 8 of next year is always months ahead of now, well past the one-hour allowance, so a line
// for it shows the year.
TDateTime FutureTime() {
    int year, month, day;
    DecodeDate(Now(), year, month, day);
    return EncodeDateTime(year + 1, 7, 8, 9, 10, 11, 0);
}

// ---------------------------------------------------------------- Unix lines

struct TUnixCase {
    const char* Label;
    // The ls letters, copied into LsSwitches as they stand.
    const char* Switches;
    const char* Name;
    uint8_t Kind;
    // The whole line, columns and spacing included.
    const char* Expected;
};

// Lets the parameterised runs print the case's label instead of raw struct bytes when a case
// fails.
void PrintTo(const TUnixCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class UnixLineCase : public ::testing::TestWithParam<TUnixCase> {};

TEST_P(UnixLineCase, WritesTheColumnsExactly) {
    // Under UTC0, kOld is shown exactly as encoded, whatever zone the machine running the test
    // uses.
    TTimeZoneScope zone("UTC0");
    const TUnixCase& c = GetParam();
    TFTPListOutput listing;
    listing.LsSwitches = c.Switches;
    TFTPListOutputItem& item = Add(listing, c.Name, c.Kind, 1234, kOld);
    // Only links carry a target, which the line shows after " -> ".
    if (c.Kind == ekLink || c.Kind == ekDirLink)
        item.LinkTarget = "target";
    EXPECT_EQ(listing.UnixLine(item), c.Expected) << c.Label;
}

// Across the cases, a directory shows 512 in the size column instead of its size. A link to a
// directory is written with a leading "-" and x bits, and with p its target gains a "/". For a
// name given as a path, only the part after the last "/" is shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnixLineCase,
    ::testing::Values(
        TUnixCase{"old file shows the year", "", "readme.txt", ekFile,
                  "-rw-rw-r--   1 root     root         1234 Feb 03  2001 readme.txt"},
        TUnixCase{"directory: d and 512", "", "docs", ekDirectory,
                  "drw-rw-r--   1 root     root          512 Feb 03  2001 docs"},
        TUnixCase{"T: seconds and year", "T", "f", ekFile,
                  "-rw-rw-r--   1 root     root         1234 Feb 03 04:05:06 2001 f"},
        TUnixCase{"g: no owner column", "g", "f", ekFile,
                  "-rw-rw-r--   1 root         1234 Feb 03  2001 f"},
        TUnixCase{"go: neither column", "go", "f", ekFile,
                  "-rw-rw-r--   1     1234 Feb 03  2001 f"},
        TUnixCase{"Q: quoted name", "Q", "my file", ekFile,
                  "-rw-rw-r--   1 root     root         1234 Feb 03  2001 \"my file\""},
        TUnixCase{"link with its target", "", "ln", ekLink,
                  "lrwxrwxr-x   1 root     root         1234 Feb 03  2001 ln -> target"},
        TUnixCase{"Q quotes the target too", "Q", "ln", ekLink,
                  "lrwxrwxr-x   1 root     root         1234 Feb 03  2001 \"ln\" -> \"target\""},
        TUnixCase{"link to a directory: - and / with p", "p", "dl", ekDirLink,
                  "-rwxrwxr-x   1 root     root         1234 Feb 03  2001 dl -> target/"},
        TUnixCase{"F marks a directory", "F", "docs", ekDirectory,
                  "drw-rw-r--   1 root     root          512 Feb 03  2001 docs/"},
        TUnixCase{"name part only of a path", "", "sub/x", ekFile,
                  "-rw-rw-r--   1 root     root         1234 Feb 03  2001 x"}));

TEST(UnixLine, RecentTimesShowTheTimeOfDayFutureOnesTheYear) {
    TTimeZoneScope zone("UTC0");
    TFTPListOutput listing;
    // Up to an hour ahead is a time of day (clocks differ a little)...
    const TDateTime soonTime = Now() + 1800.0 / SecsPerDay;
    TFTPListOutputItem& soon = Add(listing, "soon", ekFile, 5, soonTime);
    const std::string line = listing.UnixLine(soon);
    // The month starts at column 42, so from column 45 the line holds the space, the day, the time
    // of day and the name.
    EXPECT_EQ(line.substr(45), FormatDateTime(" dd hh:nn", soonTime) + " soon");
    // ...further ahead shows the year, as a time older than six months does.
    int year, month, day;
    DecodeDate(Now(), year, month, day);
    TFTPListOutputItem& later = Add(listing, "later", ekFile, 5, FutureTime());
    // In place of the time of day the year is written, preceded by two spaces, so it fills the
    // same width as "hh:nn".
    EXPECT_EQ(listing.UnixLine(later).substr(42), "Jul 08  " + std::to_string(year + 1) + " later");
}

TEST(UnixLine, OwnerGroupLinksInodeAndBlocks) {
    TTimeZoneScope zone("UTC0");
    TFTPListOutput listing;
    // i adds an inode column, s adds a block column, and F marks an entry whose owner triple has x
    // with "*".
    listing.LsSwitches = "isF";
    TFTPListOutputItem& item = Add(listing, "run.sh", ekFile, 7, kOld);
    item.OwnerText = "bob";
    item.HardLinks = 3;
    // The expected line shows this as 42, without its sign.
    item.InodeNumber = -42;
    item.BlockCount = 3;
    item.OwnerTriple = "rwx";
    item.GroupTriple = "r-x";
    item.OtherTriple = "r-x";
    // The owner text fills the group column too, and the hard-link count replaces the default 1.
    EXPECT_EQ(listing.UnixLine(item),
              "        42    3 -rwxr-xr-x   3 bob      bob             7 Feb 03  2001 run.sh*");
    // A name line keeps the inode and block columns in front of the name, with the same F mark.
    EXPECT_EQ(listing.NameLine(item), "        42    3 run.sh*");
}

TEST(UnixLine, UtcTimesAreShownInLocalTime) {
    // One hour east of UTC, so 12:00 UTC is shown as 13:00:00. T writes the seconds and the year
    // together.
    TTimeZoneScope zone("CET-1");
    TFTPListOutput listing;
    listing.LsSwitches = "T";
    TFTPListOutputItem& item = Add(listing, "f", ekFile, 0, 0);
    item.ModifiedUtc = EncodeDateTime(2001, 2, 3, 12, 0, 0, 0);
    item.ModifiedLocal = kOld;  // the UTC time wins
    EXPECT_EQ(listing.UnixLine(item).substr(42), "Feb 03 13:00:00 2001 f");
}

// ---------------------------------------------------------------- listings

// The sample, as full items or as the compact entries of a folder's read:
// the writers give the same lines for both.
TFTPListOutput& SampleListing(TFTPListOutput& listing, bool compact = false) {
    // One row of the sample: its name, kind and size, all with the time kOld.
    struct TSample {
        const char* Name;
        uint8_t Kind;
        int64_t Size;
    };
    // The CR and LF names never appear in the expected lines, and the dot entries appear only with
    // a. Of the two "beta" entries, the one listed is the first, with size 10.
    static const TSample kSample[] = {
        {"beta", ekFile, 10},       {".", ekDirectory, 0},         {"..", ekDirectory, 0},
        {"Alpha", ekDirectory, 0},  {"beta", ekFile, 20},  // the same name again: listed once
        {"Beta", ekFile, 30},                              // differs in case: its own entry
        {"bad\r\nname", ekFile, 1}, {"bad\nname", ekDirectory, 1},
    };
    for (const TSample& sample : kSample) {
        // A compact entry is given as name, kind, size and local time, the same four columns that
        // Add fills for a full item.
        if (compact)
            listing.AddEntry({sample.Name, sample.Kind, sample.Size, kOld});
        else
            Add(listing, sample.Name, sample.Kind, sample.Size, kOld);
    }
    return listing;
}

struct TListingCase {
    const char* Label;
    TFTPListLineStyle Style;
    const char* Switches;
    // True for LIST, false for NLST, as the case labels show.
    bool ListFlag;
    std::vector<std::string> Expected;
};

void PrintTo(const TListingCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class ListingCase : public ::testing::TestWithParam<TListingCase> {};

TEST_P(ListingCase, WritesTheExpectedLines) {
    TTimeZoneScope zone("UTC0");
    const TListingCase& c = GetParam();
    // Every case runs once with full items and once with compact entries and must give the same
    // lines both times.
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact entries" : "items");
        TFTPListOutput listing;
        SampleListing(listing, compact);
        listing.LineStyle = c.Style;
        listing.LsSwitches = c.Switches;
        // With this set, the long layouts begin with a "total" line.
        listing.WriteTotalLine = true;
        TStringList lines;
        // WriteListing appends, so a line already in the list is expected to stay at the top.
        lines.Add("kept");
        listing.WriteListing(lines, c.ListFlag);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.Expected.begin(), c.Expected.end());
        EXPECT_EQ(Lines(lines), expected) << c.Label;
    }
}

const char* const kAlphaLine = "drw-rw-r--   1 root     root          512 Feb 03  2001 Alpha";
const char* const kBLine = "-rw-rw-r--   1 root     root           30 Feb 03  2001 Beta";
const char* const kbLine = "-rw-rw-r--   1 root     root           10 Feb 03  2001 beta";

// l1 lists names even for LIST, because the 1 comes last. With x, every column is as wide as the
// longest name plus two: "Alpha" with two spaces, then "Beta" with three, both 7 wide. In the EPLF
// lines, "/" marks a directory, "r" a file, "s" the size and "m" the seconds of kOld, with a tab
// before the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingCase,
    ::testing::Values(
        TListingCase{"NLST: names, no dot entries", lsUnix, "", false, {"Alpha", "Beta", "beta"}},
        TListingCase{"LIST: total line and long lines",
                     lsUnix,
                     "",
                     true,
                     {"total 0", kAlphaLine, kBLine, kbLine}},
        TListingCase{"NLST -l writes what LIST writes",
                     lsUnix,
                     "l",
                     false,
                     {"total 0", kAlphaLine, kBLine, kbLine}},
        TListingCase{"a lists the dot entries first",
                     lsUnix,
                     "a",
                     false,
                     {".", "..", "Alpha", "Beta", "beta"}},
        TListingCase{"A cancels a", lsUnix, "aA", false, {"Alpha", "Beta", "beta"}},
        TListingCase{"reversed", lsUnix, "r", false, {"beta", "Beta", "Alpha"}},
        TListingCase{"last layout letter wins", lsUnix, "l1", true, {"Alpha", "Beta", "beta"}},
        TListingCase{"f lists directory names only", lsUnix, "af", false, {".", "..", "Alpha"}},
        TListingCase{"m: comma list", lsUnix, "m", false, {"Alpha, Beta, beta"}},
        TListingCase{"x: columns", lsUnix, "x", false, {"Alpha  Beta   beta"}},
        TListingCase{"DOS: no dot entries, no total, layout letters ignored",
                     lsDos,
                     "al1",
                     true,
                     {"02-03-01  04:05AM       <DIR>          Alpha",
                      "02-03-01  04:05AM                   30 Beta",
                      "02-03-01  04:05AM                   10 beta"}},
        TListingCase{
            "EPLF",
            lsEplf,
            "",
            true,
            {"+m981173106,/,s0\tAlpha", "+m981173106,r,s30\tBeta", "+m981173106,r,s10\tbeta"}}));

// ---------------------------------------------------------------- columns

std::vector<std::string> ColumnLines(const char* switches, size_t width, int count) {
    // Each name begins with a different letter in the order added and is padded with x to the
    // given width. Sorting therefore keeps the order added, and every name has the same width.
    TFTPListOutput listing;
    for (int i = 0; i < count; ++i) {
        std::string name = std::string(1, static_cast<char>('a' + i));
        name += std::string(width - 1, 'x');
        Add(listing, name, ekFile, 0, kOld);
    }
    listing.LsSwitches = switches;
    TStringList lines;
    listing.WriteNameListing(lines);
    return lines.Lines();
}

// Two 30-character names with two spaces between fit on one line. With x the names run across the
// rows (a b, c d, e); with C they run down the columns (a b c, then d e).
TEST(ListingColumns, AcrossAndDown) {
    const std::string a(30, 'x'), pad = "  ";
    // Builds the same 30-character name that ColumnLines gives the name starting with this letter.
    auto n = [](char c) { return std::string(1, c) + std::string(29, 'x'); };
    EXPECT_EQ(ColumnLines("x", 30, 5),
              (std::vector<std::string>{n('a') + pad + n('b'), n('c') + pad + n('d'), n('e')}));
    EXPECT_EQ(ColumnLines("C", 30, 5),
              (std::vector<std::string>{n('a') + pad + n('d'), n('b') + pad + n('e'), n('c')}));
}

TEST(ListingColumns, WideNamesFallBackToOnePerLine) {
    // A name of 40 characters anywhere below turns the whole tree into one
    // name per line, headings of empty sections included; the column
    // layouts write nothing for a section without entries.
    for (size_t width : {37u, 40u}) {
        const std::string wide(width, 'n');
        TFTPListOutput listing;
        Add(listing, "a", ekFile, 0, kOld);
        Add(listing, "sub", ekDirectory, 0, kOld);
        Add(listing, "sub/empty", ekDirectory, 0, kOld);
        Add(listing, "sub/" + wide, ekFile, 0, kOld);
        listing.LsSwitches = "CR";
        TStringList lines;
        listing.WriteNameListing(lines);
        std::vector<std::string> expected;
        if (width == 37) {
            // With a 37-character name, every column is 39 wide, the widest name plus two, even in
            // the top section. Two columns take 39 plus 37, 76 characters. At 40, two columns
            // would need 42 plus 40, 82, so every section falls back to one name per line.
            expected = {".:", "a" + std::string(38, ' ') + "sub", "",
                        "./sub:", "empty" + std::string(34, ' ') + wide};
        } else {
            expected = {".:", "a", "sub", "", "./sub:", "empty", wide, "", "./sub/empty:"};
        }
        EXPECT_EQ(Lines(lines), expected) << width;
    }
}

TEST(ListingColumns, CommaListWrapsAtSeventyNineColumns) {
    // With its ", " separator each name takes 11 characters, so no line of at most 79 can hold
    // eight names, and the 26 names must wrap.
    std::vector<std::string> lines = ColumnLines("m", 9, 26);
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 79u);
        if (i > 0) {
            // A continuation line begins with exactly one space before the next name.
            ASSERT_EQ(lines[i][0], ' ');
            EXPECT_NE(lines[i][1], ' ');
            joined += " ";
        }
        if (i + 1 < lines.size()) {
            EXPECT_EQ(lines[i].back(), ',');
        }
        // Joining each line to the next with a single space, after dropping a continuation line's
        // leading space, rebuilds the unbroken ", " list, so the wrapping loses and adds no name.
        joined += i > 0 ? lines[i].substr(1) : lines[i];
    }
    std::string expected;
    for (int i = 0; i < 26; ++i) {
        if (i > 0)
            expected += ", ";
        expected += std::string(1, static_cast<char>('a' + i)) + std::string(8, 'x');
    }
    EXPECT_EQ(joined, expected);
}

// ---------------------------------------------------------------- recursion

TEST(ListingRecursive, SectionsAndDeniedDirectories) {
    TTimeZoneScope zone("UTC0");
    TFTPListOutput listing;
    Add(listing, "sub", ekDirectory, 0, kOld);
    // The denied directory still appears among the names, and its section becomes an error line
    // set between blank lines, in its sorted place.
    Add(listing, "denied", ekDirectory, 0, kOld).ListingDenied = true;
    Add(listing, "sub/x", ekFile, 1, kOld);
    Add(listing, "a", ekFile, 2, kOld);
    listing.LsSwitches = "R";
    TStringList names;
    listing.WriteNameListing(names);
    EXPECT_EQ(Lines(names),
              (std::vector<std::string>{".:", "a", "denied", "sub", "",
                                        "/bin/ls: denied: Permission denied", "", "./sub:", "x"}));

    // In the long form there is no ".:" heading at the top and the section heading is "sub:". The
    // ten lines are total, three entries, a blank line, the error, a blank line, the heading,
    // total and x.
    listing.LsSwitches = "lR";
    listing.WriteTotalLine = true;
    TStringList longLines;
    listing.WriteLongListing(longLines);
    ASSERT_EQ(longLines.Count(), 10);
    EXPECT_EQ(longLines[0], "total 0");
    EXPECT_EQ(longLines[4], "");
    EXPECT_EQ(longLines[5], "/bin/ls: denied: Permission denied");
    EXPECT_EQ(longLines[6], "");
    EXPECT_EQ(longLines[7], "sub:");
    EXPECT_EQ(longLines[8], "total 0");
    EXPECT_EQ(longLines[9].substr(longLines[9].size() - 2), " x");

    listing.LineStyle = lsDos;
    TStringList dosLines;
    listing.WriteLongListing(dosLines);
    // DOS writes no total line and no error, and so gives six lines: a, denied, sub, a blank line,
    // the heading and x. Its heading uses a backslash path.
    EXPECT_EQ(Lines(dosLines).size(), 6u);  // the denied section is skipped silently
    EXPECT_EQ(dosLines[4], ".\\sub:");
}

// ---------------------------------------------------------------- facts

TEST(FactsLine, FactsInTheirOrderUnderTheMask) {
    TTimeZoneScope zone("CET-1");
    TFTPListOutput listing;
    TFTPListOutputItem& file =
        Add(listing, "my file.txt", ekFile, 10, EncodeDateTime(2009, 7, 5, 8, 4, 3, 45));
    // type, size and modify lead, whatever the bits; the rest keep their order.
    EXPECT_EQ(listing.FactsLine(file, 7),
              "type=file;size=10;modify=20090705070403.045; my file.txt");
    EXPECT_EQ(listing.FactsLine(file, mlsxType | mlsxModify),
              "type=file;modify=20090705070403.045; my file.txt");
    EXPECT_EQ(listing.FactsLine(file, mlsxSize | mlsxModify | mlsxPerm),
              "size=10;modify=20090705070403.045;perm=; my file.txt");
    // With no facts, the line is still a space and then the name.
    EXPECT_EQ(listing.FactsLine(file, 0), " my file.txt");
    // All eleven bits: perm is empty, the mode comes from the default triples as 0664, owner and
    // group are root, and the attributes are eight hex digits.
    EXPECT_EQ(listing.FactsLine(file, 0x07FF),
              "type=file;size=10;modify=20090705070403.045;perm=;UNIX.mode=0664;"
              "UNIX.owner=root;UNIX.group=root;win32.ea=0x00000000; my file.txt");
    file.UniqueKey = "u1";
    file.CreatedUtc = EncodeDateTime(2001, 1, 1, 0, 0, 0, 0);
    file.WinAttributes = 0x20;
    EXPECT_EQ(listing.FactsLine(file, mlsxUnique | mlsxCreate | mlsxWin32Ea),
              "create=20010101000000;unique=u1;win32.ea=0x00000020; my file.txt");

    TFTPListOutputItem& link = Add(listing, "ln", ekLink, 0, 0);
    // The link has no time, so the modify fact is left out although its bit is set. Its type names
    // the link itself.
    EXPECT_EQ(listing.FactsLine(link, mlsxType | mlsxModify | mlsxUnixMode),
              "type=OS.unix=slink:ln;UNIX.mode=0775; ln");
    TFTPListOutputItem& dirLink = Add(listing, "dl", ekDirLink, 0, 0);
    // A link to a directory is typed as dir.
    EXPECT_EQ(listing.FactsLine(dirLink, mlsxType | mlsxSize), "type=dir;size=0; dl");
}

// A zone with daylight-saving time: whatever the season today, a summer and
// a winter file both show their own UTC time, in the facts and in "ls".
TEST(ListingTimes, EachFileKeepsItsOwnOffset) {
    // Paris is two hours ahead of UTC in July and one hour ahead in January, so the same 12:00 UTC
    // shows as 14:00:00 or 13:00:00.
    TTimeZoneScope zone("Europe/Paris");
    struct TCase {
        const char* Label;
        TDateTime Utc;
        const char* Stamp;
        const char* LocalTime;
    };
    const TCase cases[] = {
        {"summer", EncodeDateTime(2026, 7, 15, 12, 0, 0, 0), "20260715120000", "14:00:00"},
        {"winter", EncodeDateTime(2026, 1, 15, 12, 0, 0, 0), "20260115120000", "13:00:00"},
    };
    for (const TCase& c : cases) {
        TFTPListOutput listing;
        listing.LsSwitches = "T";
        // Given in local time only, in UTC only, and in both.
        TFTPListOutputItem& local = Add(listing, "f", ekFile, 0, UTCToLocal(c.Utc));
        TFTPListOutputItem& utc = Add(listing, "f", ekFile, 0, 0);
        utc.ModifiedUtc = c.Utc;
        TFTPListOutputItem& both = Add(listing, "f", ekFile, 0, UTCToLocal(c.Utc));
        both.ModifiedUtc = c.Utc;
        for (TFTPListOutputItem* item : {&local, &utc, &both}) {
            EXPECT_EQ(listing.FactsLine(*item, mlsxModify),
                      std::string("modify=") + c.Stamp + "; f")
                << c.Label;
            // With T, the time of day sits at columns 49 to 56, after the month and day.
            EXPECT_EQ(listing.UnixLine(*item).substr(49, 8), c.LocalTime) << c.Label;
        }
    }
}

TEST(FactsListing, EveryItemInHostOrderWithDotEntries) {
    TTimeZoneScope zone("UTC0");
    TFTPListOutput listing;
    Add(listing, "b", ekFile, 1, kOld);
    Add(listing, ".", ekDirectory, 0, kOld);
    Add(listing, "..", ekDirectory, 0, kOld);
    Add(listing, "A", ekDirectory, 0, kOld);
    Add(listing, "cr\rname", ekFile, 0, kOld);
    TStringList lines;
    lines.Add("dropped");
    // The facts writer clears the list first, unlike WriteListing. It keeps the order in which
    // items were added, types the dot entries cdir and pdir, and skips the name with a CR.
    listing.WriteFactsListing(lines, mlsxType);
    EXPECT_EQ(Lines(lines), (std::vector<std::string>{"type=file; b", "type=cdir; .",
                                                      "type=pdir; ..", "type=dir; A"}));
}

// Compact entries as a folder's read gives them: every order, switch and
// writer gives the lines that full items with the same columns give.
TEST(CompactEntries, ListAsItemsWithTheSameColumnsDo) {
    TTimeZoneScope zone("Europe/Paris");
    struct TEntry {
        const char* Name;
        uint8_t Kind;
        int64_t Size;
        int Day;
        int32_t Mode;
    };
    // The entries include duplicate names, names differing only in case, setuid and sticky modes,
    // a day 200 that falls in summer time, and a mode of -1. For -1, a full item keeps its default
    // triples.
    const TEntry entries[] = {
        {"notes.txt", ekFile, 700, 3, 0640}, {"b.tar.gz", ekFile, 700, 9, 0600},
        {"Zeta", ekDirectory, 0, 1, 0755},   {"a.TXT", ekFile, 5, 9, 04755},
        {".profile", ekFile, 12, 2, 0644},   {".", ekDirectory, 0, 4, 0700},
        {"..", ekDirectory, 0, 5, 0755},     {"run", ekFile, 3, 7, -1},
        {"sticky", ekFile, 1, 6, 01777},     {"a.txt", ekFile, 5, 9, 0444},
        {"notes.txt", ekFile, 1, 8, 0600},   {"summer", ekFile, 2, 200, 0644},
        {"cr\rname", ekFile, 1, 1, 0644},
    };
    // The same entries as full items, or compactly.
    const auto fill = [&](TFTPListOutput& listing, bool compact, const char* switches) {
        listing.LsSwitches = switches;
        listing.WriteTotalLine = true;
        for (const TEntry& e : entries) {
            const TDateTime utc = EncodeDateTime(2026, 1, 1, 12, 0, 0, 0) + e.Day;
            if (compact) {
                listing.AddEntry({e.Name, e.Kind, e.Size, UTCToLocal(utc), utc, e.Mode});
                continue;
            }
            TFTPListOutputItem& item = Add(listing, e.Name, e.Kind, e.Size, UTCToLocal(utc));
            item.ModifiedUtc = utc;
            if (e.Mode >= 0) {
                // Turns the mode into nine permission characters, which are split into the three
                // triples a full item holds.
                const std::string text = PermissionText(static_cast<uint16_t>(e.Mode));
                item.OwnerTriple = text.substr(0, 3);
                item.GroupTriple = text.substr(3, 3);
                item.OtherTriple = text.substr(6, 3);
            }
        }
    };
    for (const char* switches :
         {"",  "a",  "l",  "la", "lT", "r",  "lr", "t",  "lt", "ltr", "S", "lSr", "X", "lXr",
          "u", "aA", "lF", "lp", "li", "ls", "lg", "lo", "lQ", "m",   "x", "C",   "f", "lR"}) {
        for (const bool listFlag : {false, true}) {
            SCOPED_TRACE(std::string(switches) + (listFlag ? " LIST" : " NLST"));
            std::vector<std::vector<std::string>> written;
            for (const bool compact : {false, true}) {
                TFTPListOutput listing;
                fill(listing, compact, switches);
                TStringList lines;
                listing.WriteListing(lines, listFlag);
                written.push_back(Lines(lines));
            }
            // The lines written from compact entries must equal those written from full items.
            EXPECT_EQ(written[1], written[0]);
        }
    }
    std::vector<std::vector<std::string>> facts;
    for (const bool compact : {false, true}) {
        TFTPListOutput listing;
        fill(listing, compact, "");
        TStringList lines;
        listing.WriteFactsListing(lines, 0x07FF);
        facts.push_back(Lines(lines));
    }
    EXPECT_EQ(facts[1], facts[0]);
}

// A compact entry is one folder's entry: its name is never a path, so a
// name with a backslash is listed whole, as the folder holds it.
TEST(CompactEntries, NamesAreShownWhole) {
    TFTPListOutput listing;
    // A compact entry is given with its name and kind only.
    listing.AddEntry({"back\\slash", ekFile});
    listing.AddEntry({"a", ekFile});
    TStringList lines;
    listing.WriteNameListing(lines);
    // The backslash stays, and the names come out sorted: "a" before "back\\slash".
    EXPECT_EQ(Lines(lines), (std::vector<std::string>{"a", "back\\slash"}));
}

TEST(CompactEntries, AnEntryReachedAsAnItemIsWrittenAsThatItem) {
    TTimeZoneScope zone("UTC0");
    TFTPListOutput listing;
    listing.WriteTotalLine = true;
    // The fields are name, kind, size, local time, UTC time (zero here) and mode. Mode 0600
    // becomes rw------- when the entry is reached as an item.
    listing.AddEntry({"b", ekFile, 2, kOld, 0, 0600});
    listing.AddEntry({"a", ekDirectory, 0, kOld, 0, 0750});
    EXPECT_EQ(listing.Count(), 2);
    TFTPListOutputItem& item = listing.ItemAt(0);
    EXPECT_EQ(item.EntryName, "b");
    EXPECT_EQ(item.OwnerTriple + item.GroupTriple + item.OtherTriple, "rw-------");
    item.OwnerText = "bob";
    // A second ItemAt returns the same object, so the owner set through the first reference is
    // what the long listing writes, for both the owner and group columns.
    EXPECT_EQ(&listing.ItemAt(0), &item);
    TStringList lines;
    listing.WriteLongListing(lines);
    EXPECT_EQ(Lines(lines),
              (std::vector<std::string>{
                  "total 0", "drwxr-x---   1 root     root          512 Feb 03  2001 a",
                  "-rw-------   1 bob      bob             2 Feb 03  2001 b"}));
}

// An entry renamed, compact or as an item, is listed under its new name;
// reaching one entry as an item leaves the others as they were added.
TEST(CompactEntries, RenamedEntriesAreListedUnderTheirNewNames) {
    TFTPListOutput listing;
    listing.AddEntry({"b", ekFile});
    listing.AddEntry({"c", ekFile});
    listing.AddEntry({"d", ekFile});
    Add(listing, "e", ekFile, 0, kOld);
    listing.ItemAt(1).SetEntryName("a");
    // Renames entry 2 by its index while it is still compact. Index 3 holds the full item "e",
    // renamed the same way.
    listing.SetEntryName(2, "f");
    listing.SetEntryName(3, "0");
    EXPECT_EQ(listing.ItemAt(0).EntryName, "b");
    EXPECT_EQ(listing.ItemAt(3).EntryName, "0");
    // There are four entries, at indices 0 to 3, so index 4 throws.
    EXPECT_THROW(listing.SetEntryName(4, "x"), EListError);
    TStringList lines;
    listing.WriteNameListing(lines);
    // The new names take their sorted places.
    EXPECT_EQ(Lines(lines), (std::vector<std::string>{"0", "a", "b", "f"}));
}

// A listing of tens of thousands of names, as the data connection gets it
// in blocks, holds the very lines that it writes one string each: in every
// order, with dot entries, entries renamed as items or compactly, and names
// that are never shown.
TEST(CompactEntries, ALargeListingSentInBlocksHoldsItsLines) {
    TTimeZoneScope zone("UTC0");
    const auto fill = [](TFTPListOutput& listing, const char* switches) {
        listing.LsSwitches = switches;
        listing.AddEntry({".", ekDirectory});
        listing.AddEntry({"..", ekDirectory});
        // A fixed linear congruential seed makes every run produce the same 40000 names. About one
        // name in sixteen starts with a dot, lengths run from 1 to 30, and the index at the end
        // keeps every name distinct.
        uint32_t seed = 12345;
        for (int i = 0; i < 40000; ++i) {
            seed = seed * 1103515245u + 12345u;
            std::string name = (seed >> 28) == 0 ? "." : "";
            name += std::string(1 + (seed >> 24) % 30, static_cast<char>('a' + (seed >> 16) % 26));
            name += std::to_string(i);
            // Every 5000th entry from the seventh gets a CR LF, which keeps it out of the listing.
            if (i % 5000 == 7)
                name += "\r\nbroken";
            listing.AddEntry(
                {name, i % 7 == 0 ? ekDirectory : ekFile, i, kOld + (seed >> 8) % 1000, 0, 0644});
        }
        listing.SetEntryName(100, "renamed compactly");
        listing.ItemAt(200).SetEntryName("renamed as an item");
        // An entry renamed to the empty string is part of the same comparison.
        listing.ItemAt(300).SetEntryName("");
    };
    for (const char* switches : {"", "a", "r", "aA", "t", "tr", "S", "f", "F", "p"}) {
        SCOPED_TRACE(switches);
        TFTPListOutput written;
        fill(written, switches);
        TStringList lines;
        written.WriteListing(lines, false);
        std::string expected;
        // The expected text is each written line followed by CR LF.
        for (const std::string& line : Lines(lines)) expected += line + "\r\n";

        TFTPListOutput sent;
        fill(sent, switches);
        std::string text;
        size_t blocks = 0;
        // Each block handed to the callback must be at most 68 KiB. More than one block must
        // arrive, so the text really crosses block boundaries.
        TFTPListLines out([&](std::string_view block) {
            EXPECT_LE(block.size(), 68u * 1024u);
            text += block;
            ++blocks;
        });
        sent.WriteListingTo(out, false);
        // Ends the output before the sent text is compared with the written lines.
        out.Finish();
        EXPECT_GT(blocks, 1u);
        EXPECT_TRUE(text == expected)
            << text.size() << " bytes sent, " << expected.size() << " written";
    }
}

// A host that learns an entry's status after adding it: the values reach
// the lines, and the entries it takes out leave the others in order,
// numbered anew.
TEST(CompactEntries, ValuesSetLaterAndEntriesTakenOut) {
    TTimeZoneScope zone("UTC0");
    TFTPListOutput listing;
    listing.WriteTotalLine = true;
    for (const char* name : {"gone", "b", "also gone", "a"}) listing.AddEntry({name, ekFile});
    TFTPListOutputItem& item = Add(listing, "c", ekFile, 0, 0);
    // An empty name in the values leaves the entry's name alone, as NameAt shows afterwards. Index
    // 4 is the full item "c", which takes values in the same way.
    listing.SetEntryValues(1, {"", ekDirectory, 0, kOld, 0, 0750});
    listing.SetEntryValues(3, {"", ekFile, 5, kOld, 0, 0640});
    listing.SetEntryValues(4, {"", ekFile, 7, kOld, 0, 0600});
    EXPECT_EQ(listing.NameAt(1), "b");
    EXPECT_EQ(listing.NameAt(4), "c");
    // Taking out entries 0 and 2 leaves b, a and c, numbered 0 to 2. The full item moves to index
    // 2 and its ID follows.
    listing.DropEntries({0, 2});
    ASSERT_EQ(listing.Count(), 3);
    EXPECT_EQ(listing.NameAt(0), "b");
    EXPECT_EQ(&listing.ItemAt(2), &item);
    EXPECT_EQ(item.ID(), 2);
    EXPECT_EQ(item.OwnerTriple + item.GroupTriple + item.OtherTriple, "rw-------");
    // Room freed at the end is as new.
    listing.AddEntry({"d", ekFile});
    TStringList lines;
    listing.WriteLongListing(lines);
    EXPECT_EQ(Lines(lines),
              (std::vector<std::string>{
                  "total 0", "-rw-r-----   1 root     root            5 Feb 03  2001 a",
                  "drwxr-x---   1 root     root          512 Feb 03  2001 b",
                  "-rw-------   1 root     root            7 Feb 03  2001 c",
                  "-rw-rw-r--   1 root     root            0 Dec 30  1899 d"}));
    // After d there are four entries, so index 4 is out of range again.
    EXPECT_THROW(listing.SetEntryValues(4, {}), EListError);
    EXPECT_THROW(listing.NameAt(-1), EListError);
}

TEST(DosAndEplfLines, FormsOfOneEntry) {
    TTimeZoneScope zone("UTC0");
    TFTPListOutput listing;
    TFTPListOutputItem& dir =
        Add(listing, "Docs", ekDirectory, 0, EncodeDateTime(2001, 2, 3, 14, 5, 0, 0));
    // Dates are written month-day-year with two-digit fields, and 14:05 appears as 02:05PM.
    EXPECT_EQ(listing.DosLine(dir), "02-03-01  02:05PM       <DIR>          Docs");
    TFTPListOutputItem& file = Add(listing, "x.bin", ekFile, 5, 0);
    file.ModifiedUtc = EncodeDateTime(2001, 2, 3, 4, 5, 6, 700);
    // The 700 milliseconds are dropped, leaving the whole seconds of the UTC time.
    EXPECT_EQ(listing.EplfLine(file), "+m981173106,r,s5\tx.bin");
    TFTPListOutputItem& timeless = Add(listing, "old", ekDirectory, 0, 0);
    // With no time at all, the m fact is left out.
    EXPECT_EQ(listing.EplfLine(timeless), "+/,s0\told");
}

// A collection whose line operations are overridden: the writers call them.
class TMarkedLines : public TFTPListOutput {
  public:
    // Each override marks its line with a letter, which shows which operation the writers called.
    std::string UnixLine(TFTPListOutputItem& item) const override { return "U " + item.EntryName; }
    std::string NameLine(const TFTPListOutputItem& item) const override {
        return "N " + item.EntryName;
    }
    std::string FactsLine(const TFTPListOutputItem& item, uint16_t) const override {
        return "F " + item.EntryName;
    }
};

TEST(ListingWriters, UseTheLineOperationsOfADerivedCollection) {
    TMarkedLines listing;
    Add(listing, "b", ekFile, 1, kOld);
    Add(listing, "a", ekFile, 1, kOld);
    TStringList longLines, names, facts;
    listing.WriteLongListing(longLines);
    listing.WriteNameListing(names);
    listing.WriteFactsListing(facts, mlsxType);
    // The long and name writers sort a before b and join the lines with CR LF. The facts writer
    // keeps the order in which the items were added.
    EXPECT_EQ(longLines.Text(), "U a\r\nU b\r\n");
    EXPECT_EQ(names.Text(), "N a\r\nN b\r\n");
    EXPECT_EQ(facts.Text(), "F b\r\nF a\r\n");
}

}  // namespace
