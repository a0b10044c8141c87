// Folder moves against the trees being removed: a folder that is the top of
// a tree being removed, or lies inside one, is not moved; any other is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "FileOperations.h"
#include "FtpPathMapping.h"
#include "TempDir.h"
#include "TreeRemovals.h"

namespace {

class TreeRemovals : public ::testing::Test {
  protected:
    void SetUp() override {
        root = folder / "root";
        for (const char* made : {"", "/T", "/T/sub", "/T/sub/deep", "/other", "/keep"})
            ASSERT_EQ(mkdir((root + made).c_str(), 0755), 0) << made;
    }
    TLocalPath Map(const std::string& ftpPath) { return FtpPathToLocalPath(root, "/", ftpPath); }
    struct stat Status(const std::string& ftpPath) {
        struct stat st {};
        EXPECT_EQ(lstat((root + ftpPath).c_str(), &st), 0) << ftpPath;
        return st;
    }
    // Moves `from` to `to`: whether it moved, and whether it was refused as
    // being removed.
    std::pair<bool, bool> Move(const std::string& from, const std::string& to) {
        TMoveFailure failure;
        const bool moved = RenameDirSafely(Map(from), Map(to), &failure).empty();
        return {moved, failure.BeingRemoved};
    }

    TTempDir folder;
    std::string root;
};

TEST_F(TreeRemovals, AFolderOfATreeBeingRemovedStaysWhereItIs) {
    const TTreeRemovals::TGuard removal(Status("/T"));
    struct Case {
        const char* from;
        const char* to;
        bool moved;
    };
    const Case cases[] = {
        {"/T", "/keep/T", false},              // the top itself
        {"/T/sub", "/keep/sub", false},        // a folder in it
        {"/T/sub/deep", "/keep/deep", false},  // deeper
        {"/T/sub/deep", "/T/deep", false},     // within the tree too
        {"/other", "/keep/other", true},       // outside it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(Move(c.from, c.to), std::make_pair(c.moved, !c.moved));
        EXPECT_EQ(PathExists(root + c.from), !c.moved);
        EXPECT_EQ(PathExists(root + c.to), c.moved);
    }
}

TEST_F(TreeRemovals, AMoveIsRefusedUntilTheLastRemovalOfItsTreeEnds) {
    // Two sessions remove the same tree, then a tree above it is removed.
    std::optional<TTreeRemovals::TGuard> first(Status("/T"));
    std::optional<TTreeRemovals::TGuard> second(Status("/T"));
    first.reset();
    EXPECT_EQ(Move("/T/sub", "/keep/sub"), std::make_pair(false, true));
    second.reset();
    {
        const TTreeRemovals::TGuard above(Status("/"));
        EXPECT_EQ(Move("/T/sub", "/keep/sub"), std::make_pair(false, true));
    }
    EXPECT_EQ(Move("/T/sub", "/keep/sub"), std::make_pair(true, false));
    EXPECT_TRUE(PathExists(root + "/keep/sub/deep"));
}

}  // namespace
