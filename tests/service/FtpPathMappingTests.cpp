#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "FTPListOutput.h"
#include "FtpPathMapping.h"
#include "TempDir.h"

namespace {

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
    for (const std::string root : {"/srv/ftp/user1/", "/srv/ftp/user1"})
        for (const auto& c : cases)
            EXPECT_EQ(FtpPathToLocal(root, c.current, c.path), c.expected)
                << root << " | " << c.current << " | " << c.path;
}

TEST(FtpPathToLocal, RootOfTheWholeFileSystem) {
    EXPECT_EQ(FtpPathToLocal("/", "/", "/"), "/");
    EXPECT_EQ(FtpPathToLocal("/", "/", "/.."), "/");
    EXPECT_EQ(FtpPathToLocal("/", "/", ""), "/");
    EXPECT_EQ(FtpPathToLocal("/", "/", "/x"), "/x");
    EXPECT_TRUE(FtpPathToLocalPath("/", "/", "/..").IsRoot());
}

TEST(LocalPath, ControlCharacters) {
    EXPECT_TRUE(HasControlCharacters(std::string("/a\0b", 4)));
    EXPECT_TRUE(HasControlCharacters("/a\rb"));
    EXPECT_TRUE(HasControlCharacters("/a\x7f"));
    EXPECT_FALSE(HasControlCharacters("/caf\xc3\xa9 au lait"));
}

// A root with a link inside that points out of it, and one that stays in.
class RootWithLinks : public ::testing::Test {
  protected:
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

TEST_F(RootWithLinks, ListingShowsEveryEntryAndNoTargetOutsideTheRoot) {
    TFTPListOutput listing;
    ASSERT_TRUE(FillListing(Map("/"), listing));
    std::map<std::string, const TFTPListOutputItem*> byName;
    for (int i = 0; i < listing.Count(); ++i)
        byName[listing.ItemAt(i).EntryName] = &listing.ItemAt(i);
    for (const char* name : {".", "..", "docs", ".hidden", "out", "relout", "in"})
        EXPECT_TRUE(byName.count(name)) << name;
    EXPECT_EQ(byName["docs"]->EntryKind, ekDirectory);
    EXPECT_EQ(byName["docs"]->EntrySize, 0);
    EXPECT_EQ(byName[".hidden"]->EntryKind, ekFile);
    EXPECT_EQ(byName[".hidden"]->EntrySize, 1);
    // The link inside shows its target; links out show only themselves.
    EXPECT_EQ(byName["in"]->EntryKind, ekDirectory);
    EXPECT_EQ(byName["out"]->EntryKind, ekFile);
    EXPECT_EQ(byName["relout"]->EntryKind, ekFile);
    EXPECT_NE(byName["relout"]->EntrySize,
              static_cast<int64_t>(std::string("outside the root").size()));
    EXPECT_FALSE(FillListing(Map("/out"), listing));
}

TEST_F(RootWithLinks, ObjectItemsFollowTheListingsRules) {
    const struct timespec times[2] = {{1000001, 0}, {1000001, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/docs/a.txt").c_str(), times, 0), 0);
    struct TCase {
        const char* Path;
        bool Found;
        uint8_t Kind;
    };
    // A link inside the root shows its target ("/in"), a link out of it
    // only itself ("/out", "/relout").
    const TCase cases[] = {
        {"/docs/a.txt", true, ekFile},   {"/", true, ekDirectory},
        {"/docs", true, ekDirectory},    {"/docs/", true, ekDirectory},
        {"/in", true, ekDirectory},      {"/out", true, ekFile},
        {"/relout", true, ekFile},       {"/missing", false, ekFile},
        {"/docs/a.txt/", false, ekFile}, {"/out/secret", false, ekFile},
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
        EXPECT_NE(item.EntrySize, static_cast<int64_t>(std::string("outside the root").size()))
            << c.Path;
    }
    TFTPListOutput listing;
    ASSERT_TRUE(AddObjectItem(Map("/docs/a.txt"), "a.txt", listing));
    EXPECT_EQ(listing.ItemAt(0).EntrySize, 6);
    EXPECT_EQ(listing.ItemAt(0).ModifiedUtc, UnixToDateTime(1000000));
    EXPECT_EQ(listing.ItemAt(0).ModifiedLocal, UTCToLocal(UnixToDateTime(1000000)));
}

TEST(ListingTime, TwoSecondSteps) {
    EXPECT_EQ(ListingTimeUtc(1000001), UnixToDateTime(1000000));
    EXPECT_EQ(ListingTimeUtc(1000002), UnixToDateTime(1000002));
    EXPECT_EQ(ListingTimeUtc(-3), UnixToDateTime(-4));
}

}  // namespace
