// A profile file rewrite after a writer was killed between making its
// temporary copy and renaming it: the next rewrite clears such copies away
// and touches nothing else.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "IniFile.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

TEST(IniFileStaleCopies, ARewriteRemovesTheCopiesOfKilledWritersOnly) {
    std::string tmpl = (fs::temp_directory_path() / "inifile-stale-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/quaylon.ini";
    Put(path, "[FTP]\r\nACTIF=Y\r\n");
    // Two copies left by killed writers (the rewrite's own name pattern)...
    Put(dir + "/.quaylon.ini.Ab3xYz", "[FTP]\r\nACTIF=Y\r\nPORT=21\r\n");
    Put(dir + "/.quaylon.ini.000000", "");
    // ...and files that only look alike, which stay.
    const std::set<std::string> others = {".quaylon.ini.keep", ".quaylon.ini.Ab3xYz.bak",
                                          ".other.ini.Ab3xYz", "quaylon.ini.Ab3xYz",
                                          ".quaylon.ini.Ab-xYz"};
    for (const std::string& name : others) Put(dir + "/" + name, "mine");
    fs::create_directory(dir + "/.quaylon.ini.dir000");

    {
        TIniFile ini(path);
        ini.WriteString("FTP", "PORT", "2121");
        ini.UpdateFile();
    }

    std::set<std::string> expected = others;
    expected.insert({"quaylon.ini", "quaylon.ini.lock", ".quaylon.ini.dir000"});
    EXPECT_EQ(Names(dir), expected);
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "[FTP]\r\nACTIF=Y\r\nPORT=2121\r\n");
    fs::remove_all(dir);
}
