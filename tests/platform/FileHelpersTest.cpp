// The rewrite of a file by a complete new copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "FileHelpers.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// oldMode -1 means no file exists beforehand. With KeepAttributes, an existing file's mode 0604
// carries over to the new copy. Otherwise, and for a new file, NewMode 0640 applies.
TEST(ReplaceFile, ModeOfTheNewFile) {
    struct Case {
        const char* name;
        int oldMode;  // -1: no file before
        bool keep;
        mode_t expected;
    } cases[] = {
        {"new file gets the new mode", -1, true, 0640},
        {"old mode is kept", 0604, true, 0604},
        {"old mode replaced when not kept", 0604, false, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempDir dir;
        const std::string target = dir / "file";
        if (c.oldMode >= 0) {
            WriteFileText(target, "old");
            ASSERT_EQ(chmod(target.c_str(), static_cast<mode_t>(c.oldMode)), 0);
        }
        TReplaceOptions options;
        options.NewMode = 0640;
        options.KeepAttributes = c.keep;
        ASSERT_TRUE(ReplaceFile(target, "new content", options));
        EXPECT_EQ(ReadFileText(target), "new content");
        EXPECT_EQ(FileMode(target), c.expected);
        // Exactly one entry in the folder shows the temporary copy became the target and nothing
        // else was left.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
    }
}

TEST(ReplaceFile, FailedRenameLeavesTheOldFileAndNoCopy) {
    TTempDir dir;
    // A folder in the target's place cannot be replaced by a file.
    const std::string target = dir / "target";
    // A directory cannot be replaced by a file, so the final rename must fail.
    fs::create_directory(target);
    WriteFileText(target + "/inside", "kept");
    TReplaceOptions options;
    // Places the temporary copy beside the target, so a leftover would show in the entry count
    // below.
    options.TempTemplate = dir / ".target.XXXXXX";
    EXPECT_FALSE(ReplaceFile(target, "new", options));
    EXPECT_EQ(ReadFileText(target + "/inside"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

}  // namespace
