/*
 * Tests the profile-file reader and writer against a file in a temporary folder. Reads find names
 * ignoring case, and the first matching section or key wins. Writes replace a key where it stands
 * or append it, and leave every other line byte for byte, keeping the file's line ends, mode,
 * owner and link. The file's bytes are checked only after UpdateFile or after the TIniFile leaves
 * its scope. Refused writes throw EIniFileException and leave the file as it was, and passes from
 * two threads and a forked process must not lose each other's updates.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "IniFile.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder. dir_ reads temp_ and path_ reads dir_, so the members
// must stay in this declaration order, because members are initialized in that order.
class IniFileTest : public ::testing::Test {
  protected:
    void Put(const std::string& content) const { WriteFileText(path_, content); }
    std::string Get() const { return ReadFileText(path_); }
    mode_t Mode() const { return FileMode(path_); }

    TTempDir temp_{"inifile"};
    const std::string dir_ = temp_.Path();
    const std::string path_ = dir_ + "/test.ini";
};

// One read case: content is put in the file, then ReadString(section, key, "<def>") must give
// expected. An expected "<def>" means the lookup found nothing.
struct ReadCase {
    const char* name;
    const char* content;
    const char* section;
    const char* key;
    const char* expected;  // with the default "<def>"
};

// Traced rules: [FTP] and [ftp] are one section ignoring case, and only the first is searched, so
// PORT gives 1 and X, found only in the second, gives the default. A lone CR ends a line like LF.
// A value is split at its first '=' only, so "a=b" stays whole. Quotes and 8-bit bytes come back
// unchanged.
const ReadCase readCases[] = {
    {"names ignore case", "[ftp]\nport=21\n", "FTP", "PORT", "21"},
    {"blanks around names and value", "[ FTP ]\n\t PORT =  21  \n", "FTP", "PORT", "21"},
    {"first section wins", "[FTP]\nPORT=1\n[ftp]\nPORT=2\nX=3\n", "FTP", "PORT", "1"},
    {"later section of the same name unread", "[FTP]\nPORT=1\n[ftp]\nX=3\n", "FTP", "X", "<def>"},
    {"first key wins", "[FTP]\nPORT=1\nport=2\n", "FTP", "PORT", "1"},
    {"CR LF lines", "[FTP]\r\nPORT=21\r\n[T]\r\n", "FTP", "PORT", "21"},
    {"lone CR lines", "[FTP]\rPORT=21\r", "FTP", "PORT", "21"},
    {"missing key gives default", "[FTP]\nPORT=21\n", "FTP", "LOG", "<def>"},
    {"missing section gives default", "[FTP]\nPORT=21\n", "TIMER", "PORT", "<def>"},
    {"empty value is a value", "[USERNAMES]\nuser1=\n", "USERNAMES", "user1", ""},
    {"value keeps its own =", "[B]\n10.0.0.1=a=b\n", "B", "10.0.0.1", "a=b"},
    {"comment line is no key", "[FTP]\n;PORT=3\n", "FTP", ";PORT", "<def>"},
    {"key before any section is unread", "PORT=3\n[FTP]\n", "FTP", "PORT", "<def>"},
    {"last line without line end", "[FTP]\nPORT=21", "FTP", "PORT", "21"},
    {"quotes are kept", "[u]\nPASSWORD=\"a b\"\n", "u", "PASSWORD", "\"a b\""},
    {"8-bit text unchanged", "[caf\xe9]\ncl\xe9=\xe9t\xe9\n", "CAF\xe9", "cl\xe9", "\xe9t\xe9"},
};

// Put rewrites the same file for each case and a new TIniFile is built after it, so no case sees
// another case's text.
TEST_F(IniFileTest, ReadsByProfileRules) {
    for (const ReadCase& c : readCases) {
        SCOPED_TRACE(c.name);
        Put(c.content);
        TIniFile ini(path_);
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected);
    }
}

// One write case: before is put in the file, WriteString(section, key, value) is applied, and
// after is the whole file expected once the object is gone.
struct WriteCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

// Traced rules: "PORT = 21 " becomes "PORT=2121", with the key written as given to WriteString
// (port becomes PORT). The comment with its trailing blank and the line without '=' are kept as
// they are. A new key goes after the section's last key, before blank lines. A new section goes at
// the end, first ending an unterminated last line, and new lines use CR LF when the file does.
const WriteCase writeCases[] = {
    {"replace in place, other lines kept",
     "[FTP]\r\nACTIF=N\r\n; note \r\nPORT = 21 \r\nodd line\r\n", "FTP", "PORT", "2121",
     "[FTP]\r\nACTIF=N\r\n; note \r\nPORT=2121\r\nodd line\r\n"},
    {"replace ignores case", "[ftp]\nport=21\n", "FTP", "PORT", "22", "[ftp]\nPORT=22\n"},
    {"append key to its section before blank lines", "[A]\nx=1\n\n[B]\ny=2\n", "A", "z", "3",
     "[A]\nx=1\nz=3\n\n[B]\ny=2\n"},
    {"append key to the last section", "[A]\nx=1\n", "A", "y", "", "[A]\nx=1\ny=\n"},
    {"append section, ending the last line", "[A]\nx=1", "B", "y", "2", "[A]\nx=1\n[B]\ny=2\n"},
    {"new lines follow CR LF files", "[A]\r\nx=1\r\n", "B", "y", "2",
     "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
    {"first of two sections is written", "[A]\nx=1\n[a]\nx=2\n", "A", "x", "9",
     "[A]\nx=9\n[a]\nx=2\n"},
    {"empty file", "", "S", "k", "v", "[S]\nk=v\n"},
    {"8-bit bytes kept", "[S]\n\xe9=\xff\xfe\n", "S", "k", "\xe9", "[S]\n\xe9=\xff\xfe\nk=\xe9\n"},
};

TEST_F(IniFileTest, WritesReplaceOrAppendAndKeepEveryOtherLine) {
    for (const WriteCase& c : writeCases) {
        SCOPED_TRACE(c.name);
        Put(c.before);
        {
            TIniFile ini(path_);
            ini.WriteString(c.section, c.key, c.value);
            // The same object reads back the value it was just given, before its scope ends.
            EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.value);
        }
        // Checked only after the scope closes, the point where the tests expect the text to be in
        // the file.
        EXPECT_EQ(Get(), c.after);
    }
}

// A missing file reads as empty, giving defaults, and UpdateFile creates it with mode 0600,
// readable and writable by its owner alone.
TEST_F(IniFileTest, CreatesAMissingFileWithOwnerOnlyMode) {
    {
        TIniFile ini(path_);
        EXPECT_EQ(ini.ReadString("S", "k", "d"), "d");
        ini.WriteString("S", "k", "v");
        ini.UpdateFile();
    }
    EXPECT_EQ(Get(), "[S]\nk=v\n");
    EXPECT_EQ(Mode(), 0600u);
}

TEST_F(IniFileTest, RewriteKeepsModeAndOwner) {
    Put("[S]\nk=1\n");
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    // chown to another user and group needs root, so ownership is changed and checked only then;
    // the mode is checked always.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    }
    {
        TIniFile ini(path_);
        ini.WriteString("S", "k", "2");
    }
    EXPECT_EQ(Get(), "[S]\nk=2\n");
    EXPECT_EQ(Mode(), 0640u);
    if (root) {
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

// path_ is a symbolic link to real.ini. After the write it must still be a link, and the new text
// is read through it, so the rewrite went to the link's target instead of replacing the link with
// a plain file.
TEST_F(IniFileTest, RewriteThroughALinkKeepsTheLink) {
    std::string real = dir_ + "/real.ini";
    std::ofstream(real) << "[S]\nk=1\n";
    ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
    {
        TIniFile ini(path_);
        ini.WriteString("S", "k", "2");
    }
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(Get(), "[S]\nk=2\n");
}

// Each bad triple puts a CR, LF or NUL into a value, key or section name, which would split or cut
// a line in the file. The string(ptr, 3) form is needed to keep the NUL, since a plain literal
// would end at it. Each write must throw with the message naming the path, and the file must stay
// byte for byte as before.
TEST_F(IniFileTest, WritesThatWouldBreakTheFileAreRefused) {
    const std::string before = "[S]\nk=1\n";
    struct {
        std::string section, key, value;
    } bad[] = {
        {"S", "k", "a\r\nb=c"}, {"S", "k", "a\nb"}, {"S", "k", std::string("a\0b", 3)},
        {"S", "x\ny", "1"},     {"S\r", "k", "1"},  {std::string("S\0", 2), "k", "1"},
    };
    Put(before);
    for (const auto& b : bad) {
        TIniFile ini(path_);
        try {
            ini.WriteString(b.section, b.key, b.value);
            ADD_FAILURE() << "write accepted";
        } catch (const EIniFileException& e) {
            EXPECT_EQ(std::string(e.what()), "Impossible d'écrire dans " + path_);
        }
    }
    EXPECT_EQ(Get(), before);
}

// Mode 0444: reading still works, but the write is refused at once and the text is untouched.
TEST_F(IniFileTest, ReadOnlyFileRefusesTheWriteAndStaysAsItWas) {
    Put("[S]\nk=1\n");
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    TIniFile ini(path_);
    EXPECT_EQ(ini.ReadString("S", "k", ""), "1");
    EXPECT_THROW(ini.WriteString("S", "k", "2"), EIniFileException);
    EXPECT_EQ(Get(), "[S]\nk=1\n");
}

// A pass that leaves the text as it is writes nothing (a rewrite is a new
// file: a new inode), so it cannot fail on a full disk either.
TEST_F(IniFileTest, APassThatChangesNothingWritesNothing) {
    Put("[S]\nk=1\n");
    auto inode = [&] {
        struct stat st {};
        stat(path_.c_str(), &st);
        return st.st_ino;
    };
    const ino_t before = inode();
    {
        TIniFile ini(path_);
        ini.WriteString("S", "k", "1");
        ini.UpdateFile();
    }
    // Same inode: writing the value the file already holds left the file alone.
    EXPECT_EQ(inode(), before);
    {
        TIniFile ini(path_);
        ini.WriteString("S", "k", "2");
        ini.WriteString("S", "k", "1");  // back to what the file holds
    }
    // Set to 2 and back to 1 in one object: only the final text is compared with the file, so
    // again nothing is written.
    EXPECT_EQ(inode(), before);
    {
        TIniFile ini(path_);
        ini.WriteString("S", "k", "2");
        ini.UpdateFile();
        // UpdateFile writes at once, so the inode has already changed inside the scope.
        EXPECT_NE(inode(), before);
        ini.WriteString("S", "k", "1");  // differs from the file as now written
    }
    // The change made after UpdateFile is still written when the scope ends, giving back k=1.
    EXPECT_EQ(Get(), "[S]\nk=1\n");
}

// A path into missing folders and an empty path both refuse the write with EIniFileException.
TEST_F(IniFileTest, MissingFolderRefusesTheWrite) {
    TIniFile ini(dir_ + "/no/such/folder/x.ini");
    EXPECT_THROW(ini.WriteString("S", "k", "v"), EIniFileException);
    TIniFile none("");
    EXPECT_THROW(none.WriteString("S", "k", "v"), EIniFileException);
}

TEST_F(IniFileTest, SectionListsKeepFileOrderAndFirstValues) {
    Put("[B]\n10.0.0.2 = 21\n; c\n10.0.0.1=2121\nnoequals\n10.0.0.2=99\n[C]\nz=1\n");
    TIniFile ini(path_);
    TStringList keys;
    keys.Add("stale");
    ini.ReadSection("b", keys);
    EXPECT_EQ(keys, (TStringList{"10.0.0.2", "10.0.0.1", "10.0.0.2"}));
    TStringList values;
    ini.ReadSectionValues("B", values);
    EXPECT_EQ(values, (TStringList{"10.0.0.2=21", "10.0.0.1=2121", "10.0.0.2=21"}));
    ini.ReadSection("missing", keys);
    EXPECT_TRUE(keys.Empty());
}

// DeleteKey removes every key matching ignoring case (bob and BOB), and EraseSection every
// matching section ([bob] and [Bob]). Names that are absent change nothing.
TEST_F(IniFileTest, EraseSectionAndDeleteKeyRemoveEveryMatch) {
    Put("[USERNAMES]\nbob=\nann=\nBOB=\n[bob]\nPASSWORD=x\n[ann]\nPASSWORD=y\n[Bob]\nROOTPATH=/"
        "r\n");
    {
        TIniFile ini(path_);
        ini.DeleteKey("usernames", "bob");
        ini.EraseSection("BOB");
        ini.DeleteKey("USERNAMES", "nobody");
        ini.EraseSection("nothing");
    }
    EXPECT_EQ(Get(), "[USERNAMES]\nann=\n[ann]\nPASSWORD=y\n");
}

// Each pass reads a counter and writes it back incremented; if a pass could
// see the file between another pass's read and write, increments would be
// lost.
void CountPasses(const std::string& path, const std::string& key, int passes) {
    for (int i = 0; i < passes; ++i) {
        // A new object per pass, so each pass reads the file as the previous writer left it.
        TIniFile ini(path);
        int n = std::atoi(ini.ReadString("COUNT", key, "0").c_str());
        ini.WriteString("COUNT", key, std::to_string(n + 1));
    }
}

// Three writers of different keys share one file: two threads and a child made by fork. Each key
// must end at exactly passes (100). A pass that wrote back an older copy of the file would leave
// some key lower.
TEST_F(IniFileTest, PassesOfTwoThreadsAndAProcessLoseNothing) {
    Put("[COUNT]\n");
    const int passes = 100;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CountPasses(path_, "child", passes);
        // _exit ends the child without running the parent's static destructors or test teardown.
        _exit(0);
    }
    std::thread a(CountPasses, path_, "a", passes);
    std::thread b(CountPasses, path_, "b", passes);
    a.join();
    b.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    TIniFile ini(path_);
    EXPECT_EQ(ini.ReadString("COUNT", "a", ""), std::to_string(passes));
    EXPECT_EQ(ini.ReadString("COUNT", "b", ""), std::to_string(passes));
    EXPECT_EQ(ini.ReadString("COUNT", "child", ""), std::to_string(passes));
}

}  // namespace
