// HELP, FEAT, SYST and OPTS, over loopback against the test host.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FTPHelpCommands.h"
#include "FTPList.h"
#include "FTPListOutput.h"
#include "FtpCommandTestKit.h"
#include "FtpTestHost.h"
#include "TestCaseLabel.h"

namespace {

using TLines = std::vector<std::string>;

// Builds count names N000, N001 and so on. The zero-padded numbers make text order equal number
// order, so a sorted copy of the output can be compared with the input.
TStringList SortedNames(int count) {
    TStringList names;
    for (int i = 0; i < count; ++i) names.Add(Format("N%.3d", {i}));
    return names;
}

// Checks the layout of each row, a four-blank indent followed by ten-character columns, and
// returns each row's names split at blanks. Failures are recorded with EXPECT, so every row is
// still read.
std::vector<TLines> RowNames(const TStringList& rows) {
    std::vector<TLines> result;
    for (const std::string& row : rows) {
        EXPECT_EQ(row.substr(0, 4), "    ");
        EXPECT_EQ((row.size() - 4) % 10, 0u) << row;
        TLines names;
        std::istringstream words(row);
        for (std::string word; words >> word;) names.push_back(word);
        result.push_back(names);
    }
    return result;
}

// ---------------------------------------------------------------- layout

TEST(HelpColumns, LayoutsOfTheStatedCounts) {
    // No names give no rows.
    EXPECT_TRUE(FormatHelpColumns(SortedNames(0)).Empty());
    // Up to seven names share a single row.
    EXPECT_EQ(RowNames(FormatHelpColumns(SortedNames(5))),
              (std::vector<TLines>{{"N000", "N001", "N002", "N003", "N004"}}));
    EXPECT_EQ(RowNames(FormatHelpColumns(SortedNames(6))),
              (std::vector<TLines>{{"N000", "N001", "N002", "N003", "N004", "N005"}}));
    EXPECT_EQ(RowNames(FormatHelpColumns(SortedNames(7))),
              (std::vector<TLines>{{"N000", "N001", "N002", "N003", "N004", "N005", "N006"}}));
    // Twelve names fill two rows down the columns: column j holds N(2j) and N(2j+1), so the first
    // row has the even numbers.
    EXPECT_EQ(RowNames(FormatHelpColumns(SortedNames(12))),
              (std::vector<TLines>{{"N000", "N002", "N004", "N006", "N008", "N010"},
                                   {"N001", "N003", "N005", "N007", "N009", "N011"}}));
    // Fifty-five names take nine rows, with columns filled nine names deep. The first row reads
    // every ninth name, and only it reaches a seventh column with N054, since 9 × 6 = 54 leaves
    // one name over.
    std::vector<TLines> rows = RowNames(FormatHelpColumns(SortedNames(55)));
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], (TLines{"N000", "N009", "N018", "N027", "N036", "N045", "N054"}));
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].size(), 6u);
    // A single name is still padded to the full ten-character column: four blanks, N000 and six
    // more blanks.
    EXPECT_EQ(FormatHelpColumns(SortedNames(1))[0], "    N000      ");
}

// For every count from 1 to 90, each name appears exactly once across the rows, and no row holds
// more than seven.
TEST(HelpColumns, NoNameIsEverLost) {
    for (int count = 1; count <= 90; ++count) {
        TStringList names = SortedNames(count);
        std::vector<std::string> seen;
        for (const TLines& row : RowNames(FormatHelpColumns(names))) {
            EXPECT_LE(row.size(), 7u) << count;
            seen.insert(seen.end(), row.begin(), row.end());
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, names.Lines()) << count << " names";
    }
}

TEST(HelpColumns, LongNamesAreWrittenWhole) {
    TStringList names{"ABCDEFGHIJK", "B"};
    // An eleven-letter name overruns its ten-character column and is written whole, so B follows
    // with no blank and is then padded to ten: 4 + 11 + 10 = 25 characters. This row would fail
    // the width check in RowNames, so it is compared directly.
    EXPECT_EQ(FormatHelpColumns(names)[0], "    ABCDEFGHIJKB         ");
}

// ---------------------------------------------------------------- facts

TEST(MLSTFacts, ParseFormatAndFeatureLine) {
    // Facts come out in a fixed order whatever bits are set; 0x07FF sets eleven bits and yields
    // all eleven facts.
    EXPECT_EQ(FormatMLSTFacts(7), "size;type;modify;");
    EXPECT_EQ(FormatMLSTFacts(0x07FF),
              "size;type;perm;create;modify;UNIX.mode;UNIX.owner;UNIX.group;unique;"
              "windows.lastaccesstime;win32.ea;");
    EXPECT_EQ(ParseMLSTFacts("size;type;", 0), mlsxSize | mlsxType);
    // Names match regardless of case, and unknown names and empty items are skipped. UNIX.mode
    // counts only when the second argument carries the unix-modes MLSD bit, as the next call
    // shows.
    EXPECT_EQ(ParseMLSTFacts("Modify;UNIX.mode;bogus;;", 0), mlsxModify);
    EXPECT_EQ(ParseMLSTFacts("UNIX.MODE;perm", MLSDAttrBit(mlsdUnixModes)), mlsxUnixMode);
    // Empty text selects nothing, whatever the second argument.
    EXPECT_EQ(ParseMLSTFacts("", 0xFF), 0);
    // A star marks each fact selected by the first argument. In the next call, Perm and Win32.ea
    // are listed because of the MLSD bits, but only Type and Win32.ea carry stars.
    EXPECT_EQ(MLSTFeatureLine(7, 0), "MLST size*;Type*;Modify*;");
    EXPECT_EQ(MLSTFeatureLine(mlsxType | mlsxWin32Ea,
                              MLSDAttrBit(mlsdPerms) | MLSDAttrBit(mlsdWin32Attributes)),
              "MLST size;Type*;Perm;Modify;Win32.ea*;");
}

// ---------------------------------------------------------------- wire

class HelpWire : public ::testing::Test {
  protected:
    // Each test gets a fresh host with one account that is not yet started, so the test can change
    // Server before calling Start.
    HelpWire() : host({{"user", "secret"}}) {}
    TFtpTestHost host;
};

TEST_F(HelpWire, FeatWithTheServiceSettings) {
    ConfigureLikeTheService(host.Server);
    host.Start();
    auto client = host.Connect();
    EXPECT_EQ(Ask(*client, "FEAT"), kServiceFeatReply);
}

TEST_F(HelpWire, FeatWithEveryEventAndDosListings) {
    // The handlers set below do nothing. The FEAT reply depends only on which events are set and
    // on the listing settings.
    ClearOptionalEvents(host.Server);
    TFTPServer& s = host.Server;
    s.DirFormat = ftpdfDOS;
    s.PathProcessing = ftppCustom;
    s.MLSDFacts = MLSDAttrBit(mlsdPerms) | MLSDAttrBit(mlsdWin32Attributes);
    s.OnClientID = [](TFTPServerContext&, const std::string&) {};
    s.OnCombineFiles = [](TFTPServerContext&, const std::string&, TStringList&) {};
    s.OnListDirectory = [](TFTPServerContext&, const std::string&, TFTPListOutput&,
                           const std::string&, const std::string&) {};
    s.OnGetFileDate = [](TFTPServerContext&, const std::string&, TDateTime&) {};
    s.OnSetModifiedTime = [](TFTPServerContext&, const std::string&, TDateTime&) {};
    s.OnSetCreationTime = [](TFTPServerContext&, const std::string&, TDateTime&) {};
    s.OnSiteCHMOD = [](TFTPServerContext&, int32_t&, const std::string&, bool&) {};
    s.OnSiteCHOWN = [](TFTPServerContext&, std::string&, std::string&, const std::string&, bool&) {
    };
    s.OnSiteCHGRP = [](TFTPServerContext&, std::string&, const std::string&, bool&) {};
    s.OnSiteUTIME = [](TFTPServerContext&, const std::string&, TDateTime&, TDateTime&, TDateTime&,
                       bool&) {};
    s.OnSetATTRIB = [](TFTPServerContext&, uint32_t&, const std::string&, bool&) {};
    s.OnSiteUMASK = [](TFTPServerContext&, int32_t&, bool&) {};
    s.OnCRCFile = [](TFTPServerContext&, const std::string&, std::unique_ptr<TStream>&) {};
    host.Start();
    auto client = host.Connect();
    EXPECT_EQ(Ask(*client, "FEAT"),
              (TLines{"211-Extensions supported:",
                      " CLNT",
                      " COMB target;source_list",
                      " EPRT",
                      " EPSV",
                      " LIST -l",
                      " MDTM",
                      " MDTM YYYYMMDDHHMMSS filename",
                      " MFCT",
                      " MFF Create;Modify;Unix.mode;Unix.owner;Unix.group;"
                      "Windows.lastaccesstime;Win32.ea;",
                      " MFMT",
                      " MLSD",
                      " MLST size*;Type*;Perm*;Modify*;Win32.ea*;",
                      " REST STREAM",
                      " SITE ZONE;ATTRIB;UMASK;CHMOD;DIRSTYLE;UTIME;CHOWN;CHGRP",
                      " SPSV",
                      " STAT -l",
                      " XCRC filename;start;end",
                      " XMD5 filename;start;end",
                      " Compliance Level: 20020901 (IETF mlst-16)",
                      "211 End of extentions."}));
}

TEST_F(HelpWire, HelpListWithTheServiceSettings) {
    ConfigureLikeTheService(host.Server);
    host.Start();
    auto client = host.Connect();
    // The reply has eleven lines: the header, nine rows of names and the closing 214 line.
    TLines reply = Ask(*client, "HELP");
    ASSERT_EQ(reply.size(), 11u);
    EXPECT_EQ(reply[0],
              "214-The following commands are recognized (* => unimplemented, + => extension).");
    EXPECT_EQ(reply.back(), "214 ");
    std::vector<std::string> names;
    for (size_t i = 1; i + 1 < reply.size(); ++i) {
        // Each inner line is the 214- continuation mark followed by the four-blank indent of a
        // help row.
        ASSERT_EQ(reply[i].substr(0, 8), "214-    ");
        std::istringstream words(reply[i].substr(4));
        TLines row;
        for (std::string word; words >> word;) row.push_back(word);
        // Only the first row reaches the seventh column: 7 + 8 × 6 = 55 names, the same layout as
        // for 55 names above.
        EXPECT_EQ(row.size(), i == 1 ? 7u : 6u);
        names.insert(names.end(), row.begin(), row.end());
    }
    ASSERT_EQ(names.size(), 55u);
    // Index 6 is the seventh column of the first row, which holds only the last name in sort
    // order.
    EXPECT_EQ(names[6], "XRMD");  // the last name in sorted order
    std::set<std::string> shown(names.begin(), names.end());
    // These commands are known to the server but never shown in the list.
    for (const char* hidden : {"P@SW", "AUTH", "PBSZ", "CPSV", "MDTM", "MFMT", "MFF", "MD5", "MMD5",
                               "XCRC", "XMD5", "COMB"}) {
        EXPECT_EQ(shown.count(hidden), 0u) << hidden;
    }
    // A trailing * marks an unimplemented command and is part of the word; the other names appear
    // bare.
    for (const char* marked : {"ACCT*", "SMNT*", "MAIL*", "MFCT", "LIST", "RETR", "SYST"}) {
        EXPECT_EQ(shown.count(marked), 1u) << marked;
    }
}

// WithRetrieve keeps or drops OnRetrieveFile, EndOfHelp becomes the closing text of the list, Line
// is sent, and Expected is the reply.
struct THelpCase {
    const char* Label;
    bool WithRetrieve;
    const char* EndOfHelp;
    const char* Line;
    TLines Expected;
};

void PrintTo(const THelpCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class HelpCase : public ::testing::TestWithParam<THelpCase> {};

TEST_P(HelpCase, Answers) {
    const THelpCase& c = GetParam();
    TFtpTestHost host({{"user", "secret"}});
    ConfigureLikeTheService(host.Server);
    if (!c.WithRetrieve)
        host.Server.OnRetrieveFile = nullptr;
    host.Server.EndOfHelpLine = c.EndOfHelp;
    host.Start();
    auto client = host.Connect();
    TLines reply = Ask(*client, c.Line);
    // For a bare HELP only the closing line is compared, since the name rows depend on the
    // configuration. The closing text "a\r\nb" shows that only its last line ends the reply.
    if (c.Expected.size() == 1 && std::string(c.Line) == "HELP") {
        EXPECT_EQ(reply.back(), c.Expected[0]) << c.Label;
    } else {
        EXPECT_EQ(reply, c.Expected) << c.Label;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelpCase,
    ::testing::Values(
        THelpCase{"closing dot", true, ".", "HELP", {"214 ."}},
        THelpCase{"empty closing line", true, "", "HELP", {"214 "}},
        THelpCase{"two closing lines", true, "a\r\nb", "HELP", {"214 b"}},
        THelpCase{"the host's own MD5 item is found first",
                  true,
                  "",
                  "HELP MD5",
                  {"502 Unknown command MD5."}},
        THelpCase{"without the event",
                  false,
                  "",
                  "HELP retr",
                  {"214 RETR        (retrieve); unimplemented."}},
        THelpCase{"with the event", true, "", "HELP retr", {"214 Syntax: RETR <sp> file-name"}},
        THelpCase{"empty description", true, "", "HELP SITE", {"214 Ok"}},
        THelpCase{"unknown", true, "", "HELP nosuch extra", {"502 Unknown command NOSUCH."}},
        THelpCase{"hidden", true, "", "HELP P@SW", {"502 Unknown command P@SW."}},
        THelpCase{"two lines", true, "", "HELP USER", {"214 Syntax: USER <sp> username"}}));

struct TSystCase {
    const char* Label;
    TFTPDirFormat Format;
    const char* CustomId;
    bool Disabled;
    bool LogIn;
    const char* Expected;
};

void PrintTo(const TSystCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class SystCase : public ::testing::TestWithParam<TSystCase> {};

TEST_P(SystCase, Answers) {
    const TSystCase& c = GetParam();
    TFtpTestHost host({{"user", "secret"}});
    host.Server.DirFormat = c.Format;
    host.Server.CustomSystID = c.CustomId;
    // With SYST switched off, the reply is 550 even before login.
    host.Server.FTPSecurityOptions.DisableSYSTCommand = c.Disabled;
    host.Start();
    // Login returns a connection that has passed USER and PASS; Connect returns one that has not,
    // which the not-logged-in row needs.
    auto client = c.LogIn ? host.Login("user", "secret") : host.Connect();
    EXPECT_EQ(Ask(*client, "SYST"), TLines{c.Expected}) << c.Label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystCase,
    ::testing::Values(
        TSystCase{"Unix", ftpdfUnix, "", false, true, "215 UNIX Type: L8"},
        TSystCase{"EPLF", ftpdfEPLF, "", false, true, "215 UNIX Type: L8"},
        TSystCase{"OS dependent", ftpdfOSDependent, "", false, true, "215 Windows_NT"},
        TSystCase{"DOS", ftpdfDOS, "", false, true, "215 Windows_NT"},
        TSystCase{"custom", ftpdfCustom, "My OS", false, true, "215 My OS"},
        TSystCase{"custom without id", ftpdfCustom, "  ", false, true,
                  "550 \"SYST\" Command not implemented."},
        TSystCase{"switched off", ftpdfUnix, "", true, false,
                  "550 \"SYST\" Command not implemented."},
        TSystCase{"not logged in", ftpdfUnix, "", false, false, "530 Not logged in."}));

TEST_F(HelpWire, OptsMlstSetsTheFactsOfLaterListings) {
    host.Server.OnListDirectory = [](TFTPServerContext&, const std::string&,
                                     TFTPListOutput& listing, const std::string&,
                                     const std::string&) {
        // The listing event supplies one three-byte file whenever the server lists, so each MLST
        // reply can be checked fact by fact.
        TFTPListOutputItem& item = listing.AddListItem();
        item.SetEntryName("f.txt");
        item.EntrySize = 3;
        item.ModifiedLocal = EncodeDateTime(2001, 2, 3, 4, 5, 6, 0);
    };
    host.Start();
    auto client = host.Login("user", "secret");
    // The server echoes the facts it accepted.
    EXPECT_EQ(Ask(*client, "OPTS MLST size;type;"), TLines{"200 MLST OPTS size;type;"});
    // Facts are printed type first, whatever order the option named them in.
    EXPECT_EQ(Ask(*client, "MLST f.txt"),
              (TLines{"250-Begin", " type=file;size=3; f.txt", "250 End"}));
    // UNIX.mode is left out of the echo, so this host's settings do not accept it.
    EXPECT_EQ(Ask(*client, "OPTS MLST type;UNIX.mode;"), TLines{"200 MLST OPTS type;"});
    EXPECT_EQ(Ask(*client, "OPTS MLST"), TLines{"200 MLST OPTS"});
    // No fact at all: the blank before the name stays.
    EXPECT_EQ(Ask(*client, "MLST f.txt"), (TLines{"250-Begin", "  f.txt", "250 End"}));
    // A blank after a semicolon makes the whole option invalid.
    EXPECT_EQ(Ask(*client, "OPTS MLST size; type;"), TLines{"501 Invalid MLST options"});
    EXPECT_EQ(Ask(*client, "OPTS UTF8 ON"), TLines{"501 Option not recognized."});
    EXPECT_EQ(Ask(*client, "OPTS"), TLines{"501 Option not recognized."});
}

TEST_F(HelpWire, OptsMlstNeedsTheListingEvent) {
    ClearOptionalEvents(host.Server);
    host.Start();
    auto client = host.Connect();
    // With OnListDirectory cleared, OPTS MLST is refused like an unknown option.
    EXPECT_EQ(Ask(*client, "OPTS mlst size;"), TLines{"501 Option not recognized."});
}

TEST_F(HelpWire, OptsModeZ) {
    host.Start();
    auto client = host.Connect();
    // Each accepted OPTS MODE Z reports engine, level and method in three lines.
    const TLines level5 = {"200-MODE Z ENGINE set to ZLIB.", "200-MODE Z LEVEL set to 5.",
                           "200 MODE Z METHOD set to 8."};
    const TLines level7 = {"200-MODE Z ENGINE set to ZLIB.", "200-MODE Z LEVEL set to 7.",
                           "200 MODE Z METHOD set to 8."};
    EXPECT_EQ(Ask(*client, "OPTS MODE Z LEVEL 5"), level5);
    // Level 9 is refused, and the refusal quotes the argument text.
    EXPECT_EQ(Ask(*client, "OPTS MODE Z LEVEL 9"), TLines{"501 Invalid Z LEVEL 9 options"});
    // The refused level left 5 in force: a pair without a level keeps it.
    EXPECT_EQ(Ask(*client, "OPTS MODE Z LEVEL 9 LEVEL 5"), level5);
    // Naming the engine alone reports level 7, not the 5 set before.
    EXPECT_EQ(Ask(*client, "OPTS MODE Z ENGINE ZLIB"), level7);
    EXPECT_EQ(Ask(*client, "OPTS MODE Z LEVEL 3"),
              (TLines{"200-MODE Z ENGINE set to ZLIB.", "200-MODE Z LEVEL set to 3.",
                      "200 MODE Z METHOD set to 8."}));
    // With no pair at all the level also reads 7, even after 3 was set.
    EXPECT_EQ(Ask(*client, "OPTS MODE Z"), level7);
    // A name without a value is refused, and so is the unknown name FOO with a value.
    EXPECT_EQ(Ask(*client, "OPTS MODE Z LEVEL"), TLines{"501 Invalid Z LEVEL options"});
    EXPECT_EQ(Ask(*client, "OPTS MODE Z FOO 1"), TLines{"501 Invalid Z FOO 1 options"});
    // EXTRA on is answered like a bare OPTS MODE Z rather than refused.
    EXPECT_EQ(Ask(*client, "OPTS MODE Z EXTRA on"), level7);
    // A negative method is refused.
    EXPECT_EQ(Ask(*client, "OPTS MODE Z METHOD -1"), TLines{"501 Invalid Z METHOD -1 options"});
}

}  // namespace
