/*
 * Checks how client FTP paths become local paths under a user root. Paths are normalized and
 * resolved against a current folder so ".." never climbs above "/", then joined onto the root with
 * or without a trailing slash. It also covers spotting control characters, which on-disk names a
 * client can reach under each path-processing mode, and refusing anything a symbolic link leads
 * outside the root. RootWithLinks builds a temporary root with a folder, a hidden file, and links
 * pointing out, in and at nothing, then checks that kind lookup, opening, full listings and
 * single-item listings agree on what is reachable. The last test checks that listing times drop to
 * even seconds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "FTPListOutput.h"
#include "FTPServer.h"
#include "FtpPathMapping.h"
#include "TempDir.h"

namespace {

// ".." pops one name but stops at the root ("/../../x" gives "/x"), and a trailing slash is kept.
// Names that only begin with dots ("...", "..x") are ordinary, and a backslash stays part of a
// name, so "/a\\..\\..\\b" is unchanged.
TEST(NormalizeFtpPath, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"//a", "/a"},
        {"a/b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/a/..", "/"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/a/b//..", "/a"},
        {"/a/b/../../../..", "/"},
        {"/.../x", "/.../x"},
        {"/d1/d2/..x", "/d1/d2/..x"},
        {"/s1/s2/..report.txt", "/s1/s2/..report.txt"},
        {"/a/.hidden/...", "/a/.hidden/..."},
        {"/a\\b", "/a\\b"},
        {"/a\\..\\..\\b", "/a\\..\\..\\b"},
        {"/..\\x", "/..\\x"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(NormalizeFtpPath(input), expected) << "input: " << input;
}

// An absolute path replaces the base, and a relative one is appended to it. An empty path yields
// the base with a trailing slash, and "/pub" with "../../.." stops at "/".
TEST(ResolveFtpPath, Table) {
    struct Case {
        std::string base, path, expected;
    };
    const Case cases[] = {
        {"/pub", "", "/pub/"},
        {"", "", "/"},
        {"/pub", "/x", "/x"},
        {"/pub", "docs", "/pub/docs"},
        {"/pub/", "docs", "/pub/docs"},
        {"/pub/./x", "", "/pub/x/"},
        {"/pub", "../../..", "/"},
        {"/a/../..", "", "/"},
        {"/d1/d2", "..x", "/d1/d2/..x"},
        {"/a", "sub/...", "/a/sub/..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveFtpPath(c.base, c.path), c.expected) << c.base << " + " << c.path;
}

TEST(FtpPathToLocal, TableWithAndWithoutTrailingSlashOnTheRoot) {
    struct Case {
        std::string current, path, expected;
    };
    const Case cases[] = {
        {"/", "/", "/srv/ftp/user1/"},
        {"/", "/docs/a.txt", "/srv/ftp/user1/docs/a.txt"},
        {"/", "/..", "/srv/ftp/user1/"},
        {"/", "/docs/..", "/srv/ftp/user1/"},
        {"/pub", "docs", "/srv/ftp/user1/pub/docs"},
        {"/pub/./x", "", "/srv/ftp/user1/pub/x/"},
        {"", "", "/srv/ftp/user1/"},
        {"/", "/a/b/../../../..", "/srv/ftp/user1/"},
        {"/a/../../..", "", "/srv/ftp/user1/"},
        {"/d1/d2", "..x", "/srv/ftp/user1/d1/d2/..x"},
        {"/", "../../etc/passwd", "/srv/ftp/user1/etc/passwd"},
    };
    // Both spellings of the root must give identical results, so joining never doubles or drops
    // the slash.
    for (const std::string root : {"/srv/ftp/user1/", "/srv/ftp/user1"})
        for (const auto& c : cases)
            EXPECT_EQ(FtpPathToLocal(root, c.current, c.path), c.expected)
                << root << " | " << c.current << " | " << c.path;
}

// With "/" as root the join must not produce "//x".
TEST(FtpPathToLocal, RootOfTheWholeFileSystem) {
    EXPECT_EQ(FtpPathToLocal("/", "/", "/"), "/");
    EXPECT_EQ(FtpPathToLocal("/", "/", "/.."), "/");
    EXPECT_EQ(FtpPathToLocal("/", "/", ""), "/");
    EXPECT_EQ(FtpPathToLocal("/", "/", "/x"), "/x");
    // "/.." is clamped to the root itself, not to a folder above it.
    EXPECT_TRUE(FtpPathToLocalPath("/", "/", "/..").IsRoot());
}

TEST(LocalPath, ControlCharacters) {
    EXPECT_TRUE(HasControlCharacters(std::string("/a\0b", 4)));
    EXPECT_TRUE(HasControlCharacters("/a\rb"));
    EXPECT_TRUE(HasControlCharacters("/a\x7f"));
    EXPECT_FALSE(HasControlCharacters("/caf\xc3\xa9 au lait"));
    // Every length around the eight-byte steps of the scan, with one byte
    // at each place; the bytes next to the control range pass.
    const std::pair<char, bool> bytes[] = {{'\0', true},    {'\x1f', true}, {'\x7f', true},
                                           {' ', false},    {'~', false},   {'\x80', false},
                                           {'\xff', false}, {'\xa0', false}};
    // Sizes 1 to 25 span three full eight-byte blocks plus tails. Summing every offset of every
    // size gives 325 placements, each tried with 8 bytes: 2600 checks. The ' ', '~' and high bytes
    // on the false side catch a scan that misreads bytes of 0x80 and above.
    for (size_t size = 1; size <= 25; ++size)
        for (size_t at = 0; at < size; ++at)
            for (const auto& [byte, control] : bytes) {
                std::string text(size, 'n');
                text[at] = byte;
                EXPECT_EQ(HasControlCharacters(text), control)
                    << "size " << size << ", byte " << int(static_cast<unsigned char>(byte))
                    << " at " << at;
            }
    EXPECT_FALSE(HasControlCharacters(""));
}

// Which names a client path reaches, by the server's path processing: a
// "\\" separates names where the processing turns it into "/", and no
// path may hold a control character.
TEST(ReachableName, ByPathProcessing) {
    struct TCase {
        std::string Name;
        bool Splitting, Keeping;  // reached with ftpOSDependent/ftppDOS, ftppUnix/ftppCustom
    };
    const TCase cases[] = {
        {"plain.txt", true, true},
        {"caf\xc3\xa9 au lait", true, true},
        {"...", true, true},
        {"..", true, true},
        {"back\\slash", false, true},
        {"trailing\\", false, true},
        {"line\r\nbreak", false, false},
        {"tab\tname", false, false},
        {"del\x7f", false, false},
        {std::string("nul\0", 4), false, false},
    };
    // ftpOSDependent and ftppDOS treat a backslash as a separator; ftppUnix and ftppCustom keep it
    // inside a name.
    const std::pair<TFTPPathProcessing, bool> processings[] = {
        {ftpOSDependent, true}, {ftppDOS, true}, {ftppUnix, false}, {ftppCustom, false}};
    TFTPServer server;
    for (const auto& [processing, splits] : processings) {
        server.PathProcessing = processing;
        EXPECT_EQ(server.BackslashSeparates(), splits) << int(processing);
        // A name holding a backslash is unreachable where the backslash splits paths, because the
        // client's path would name two components. A name with a control character is unreachable
        // under every mode.
        for (const TCase& c : cases)
            EXPECT_EQ(IsReachableName(server, c.Name), splits ? c.Splitting : c.Keeping)
                << c.Name << " under processing " << int(processing);
    }
}

// A root with a link inside that points out of it, and one that stays in.
class RootWithLinks : public ::testing::Test {
  protected:
    // "out" points absolutely outside and "relout" climbs out relatively; "in" stays inside and
    // "dangling" names a missing file.
    void SetUp() override {
        root = folder / "root";
        outside = folder / "outside";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/docs").c_str(), 0755), 0);
        WriteFileText(outside + "/secret", "outside the root");
        WriteFileText(root + "/docs/a.txt", "inside");
        WriteFileText(root + "/.hidden", "h");
        ASSERT_EQ(symlink(outside.c_str(), (root + "/out").c_str()), 0);
        ASSERT_EQ(symlink("../outside/secret", (root + "/relout").c_str()), 0);
        ASSERT_EQ(symlink("docs", (root + "/in").c_str()), 0);
        ASSERT_EQ(symlink("docs/nothere", (root + "/dangling").c_str()), 0);
    }
    TLocalPath Map(const std::string& ftpPath) { return FtpPathToLocalPath(root, "/", ftpPath); }

    TTempDir folder;
    std::string root, outside;
};

TEST_F(RootWithLinks, NothingOutsideTheRootIsReached) {
    const std::string escapes[] = {"/out/secret", "/out", "/relout", "/../outside/secret",
                                   "/docs/../../outside/secret"};
    for (const auto& path : escapes) {
        TLocalPath local = Map(path);
        // The mapped text still starts with the root, so these escapes are stopped by the link
        // checks, not by the text.
        EXPECT_EQ(local.Text().rfind(root, 0), 0u) << path;
        EXPECT_EQ(LocalKind(local), TLocalKind::lkNone) << path;
        EXPECT_FALSE(OpenBeneath(local, O_RDONLY)) << path;
    }
    // A link that stays inside the root works.
    EXPECT_EQ(LocalKind(Map("/in/a.txt")), TLocalKind::lkFile);
    EXPECT_EQ(LocalKind(Map("/in")), TLocalKind::lkDirectory);
    // A trailing "/" on a file names nothing.
    EXPECT_EQ(LocalKind(Map("/docs/a.txt/")), TLocalKind::lkNone);
}

// The names of a listing, each with its item.
std::map<std::string, const TFTPListOutputItem*> ListedNames(const TFTPListOutput& listing) {
    // Pointers stay valid only while the listing lives; a repeated name would keep its last item.
    std::map<std::string, const TFTPListOutputItem*> byName;
    for (int i = 0; i < listing.Count(); ++i)
        byName[listing.ItemAt(i).EntryName] = &listing.ItemAt(i);
    return byName;
}

TEST_F(RootWithLinks, ListingShowsWhatCommandsReachAndNothingOutsideTheRoot) {
    const TFTPServer server;
    TFTPListOutput listing;
    ASSERT_TRUE(FillListing(Map("/"), server, listing));
    auto byName = ListedNames(listing);
    for (const char* name : {".", "..", "docs", ".hidden", "in", "dangling"})
        EXPECT_TRUE(byName.count(name)) << name;
    // Exactly six entries, so neither "out" nor "relout" slipped in.
    EXPECT_EQ(byName.size(), 6u);
    EXPECT_EQ(byName["docs"]->EntryKind, ekDirectory);
    EXPECT_EQ(byName["docs"]->EntrySize, 0);
    EXPECT_EQ(byName[".hidden"]->EntryKind, ekFile);
    // ".hidden" holds the single byte "h".
    EXPECT_EQ(byName[".hidden"]->EntrySize, 1);
    // The link inside shows its target; a link whose target is missing
    // shows itself; links out of the root are not there at all.
    EXPECT_EQ(byName["in"]->EntryKind, ekDirectory);
    EXPECT_EQ(byName["dangling"]->EntryKind, ekFile);
    // The dangling link's size is the length of its target text, 12 bytes.
    EXPECT_EQ(byName["dangling"]->EntrySize,
              static_cast<int64_t>(std::string("docs/nothere").size()));
    // A folder reached only through a link out of the root cannot be listed.
    EXPECT_FALSE(FillListing(Map("/out"), server, listing));
}

TEST_F(RootWithLinks, ListingLeavesOutNamesThatNoPathReaches) {
    for (const char* name : {"back\\slash", "line\r\nbreak", "bell\a", "del\x7f"})
        WriteFileText(root + "/docs/" + name, "x");
    // The file "back\\" and the folder "back" with "slash" inside make names that a splitting mode
    // would confuse with "back\\slash".
    WriteFileText(root + "/docs/back\\", "x");
    ASSERT_EQ(mkdir((root + "/docs/back").c_str(), 0755), 0);
    WriteFileText(root + "/docs/back/slash", "the other one");
    ASSERT_EQ(symlink("/", (root + "/docs/abs").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", (root + "/docs/climb").c_str()), 0);
    // "near" leaves docs but lands back inside the root, so it is listed; "abs" and "climb" leave
    // the root and are not.
    ASSERT_EQ(symlink("../docs/a.txt", (root + "/docs/near").c_str()), 0);

    TFTPServer server;
    struct TCase {
        TFTPPathProcessing Processing;
        bool NamesOnly;
        std::set<std::string> Names;
    };
    const std::set<std::string> reached = {".", "..", "a.txt", "back", "near"};
    std::set<std::string> withBackslashes = reached;
    // Backslash names are added only for ftppUnix; the control-character names are never listed in
    // any case, whatever NamesOnly says.
    withBackslashes.insert({"back\\slash", "back\\"});
    const TCase cases[] = {
        {ftpOSDependent, false, reached},  {ftpOSDependent, true, reached},
        {ftppDOS, true, reached},          {ftppUnix, false, withBackslashes},
        {ftppUnix, true, withBackslashes},
    };
    for (const TCase& c : cases) {
        server.PathProcessing = c.Processing;
        TFTPListOutput listing;
        listing.NamesOnly = c.NamesOnly;
        ASSERT_TRUE(FillListing(Map("/docs"), server, listing));
        std::set<std::string> names;
        for (const auto& [name, item] : ListedNames(listing)) names.insert(name);
        EXPECT_EQ(names, c.Names) << "processing " << int(c.Processing) << ", names only "
                                  << c.NamesOnly;
    }
}

TEST_F(RootWithLinks, ObjectItemsFollowTheListingsRules) {
    // An odd second, so the rounding to 1000000 below is visible.
    const struct timespec times[2] = {{1000001, 0}, {1000001, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/docs/a.txt").c_str(), times, 0), 0);
    struct TCase {
        const char* Path;
        bool Found;
        uint8_t Kind;
    };
    // A link inside the root shows its target ("/in"), a link whose target
    // is missing itself ("/dangling"); a link out of the root is missing
    // ("/out", "/relout").
    const TCase cases[] = {
        {"/docs/a.txt", true, ekFile},  {"/", true, ekDirectory},
        {"/docs", true, ekDirectory},   {"/docs/", true, ekDirectory},
        {"/in", true, ekDirectory},     {"/in/", true, ekDirectory},
        {"/dangling", true, ekFile},    {"/dangling/", false, ekFile},
        {"/out", false, ekFile},        {"/relout", false, ekFile},
        {"/missing", false, ekFile},    {"/docs/a.txt/", false, ekFile},
        {"/out/secret", false, ekFile},
    };
    for (const TCase& c : cases) {
        TFTPListOutput listing;
        EXPECT_EQ(AddObjectItem(Map(c.Path), "name", listing), c.Found) << c.Path;
        ASSERT_EQ(listing.Count(), c.Found ? 1 : 0) << c.Path;
        if (!c.Found)
            continue;
        const TFTPListOutputItem& item = listing.ItemAt(0);
        EXPECT_EQ(item.EntryName, "name");
        EXPECT_EQ(item.EntryKind, c.Kind) << c.Path;
        // No found item may report the size of the file outside the root.
        EXPECT_NE(item.EntrySize, static_cast<int64_t>(std::string("outside the root").size()))
            << c.Path;
    }
    TFTPListOutput listing;
    ASSERT_TRUE(AddObjectItem(Map("/docs/a.txt"), "a.txt", listing));
    // "inside" is 6 bytes.
    EXPECT_EQ(listing.ItemAt(0).EntrySize, 6);
    EXPECT_EQ(listing.ItemAt(0).ModifiedUtc, UnixToDateTime(1000000));
    EXPECT_EQ(listing.ItemAt(0).ModifiedLocal, UTCToLocal(UnixToDateTime(1000000)));
}

TEST(ListingTime, TwoSecondSteps) {
    EXPECT_EQ(ListingTimeUtc(1000001), UnixToDateTime(1000000));
    EXPECT_EQ(ListingTimeUtc(1000002), UnixToDateTime(1000002));
    // Times drop to the even second below, so -3 gives -4 rather than rounding toward zero.
    EXPECT_EQ(ListingTimeUtc(-3), UnixToDateTime(-4));
}

}  // namespace
