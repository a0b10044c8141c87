// A profile file rewrite after a writer was killed between making its
// temporary copy and renaming it: the next rewrite clears such copies away
// and touches nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "IniFile.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(IniFileStaleCopies, ARewriteRemovesTheCopiesOfKilledWritersOnly) {
    const TTempDir temp("inifile-stale");
    const std::string dir = temp.Path();
    const std::string path = dir + "/quaylon.ini";
    WriteFileText(path, "[FTP]\r\nACTIF=Y\r\n");
    // Two copies left by killed writers (the rewrite's own name pattern)...
    WriteFileText(dir + "/.quaylon.ini.Ab3xYz", "[FTP]\r\nACTIF=Y\r\nPORT=21\r\n");
    WriteFileText(dir + "/.quaylon.ini.000000", "");
    // ...and files that only look alike, which stay.
    const std::set<std::string> others = {".quaylon.ini.keep", ".quaylon.ini.Ab3xYz.bak",
                                          ".other.ini.Ab3xYz", "quaylon.ini.Ab3xYz",
                                          ".quaylon.ini.Ab-xYz"};
    for (const std::string& name : others) WriteFileText(dir + "/" + name, "mine");
    fs::create_directory(dir + "/.quaylon.ini.dir000");

    {
        TIniFile ini(path);
        ini.WriteString("FTP", "PORT", "2121");
        ini.UpdateFile();
    }

    std::set<std::string> expected = others;
    expected.insert({"quaylon.ini", "quaylon.ini.lock", ".quaylon.ini.dir000"});
    EXPECT_EQ(Names(dir), expected);
    EXPECT_EQ(ReadFileText(path), "[FTP]\r\nACTIF=Y\r\nPORT=2121\r\n");
}
