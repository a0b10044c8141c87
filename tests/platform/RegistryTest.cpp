/*
 * Tests TRegistry against a registry kept as one REGEDIT4 text file in the temporary folder that
 * TPlatformScope provides. Keys are backslash-separated paths under HKEY_LOCAL_MACHINE, matched
 * ignoring case but kept in the case they were created in. OpenKey or OpenKeyReadOnly picks the
 * key that later reads, writes and listings act on, and a failed open leaves the previous key
 * open. The tests cover round trips of strings, integers and binary data, the text the file holds,
 * deletes, rewrites that replace the file and keep its mode, concurrent writers, hostile or
 * oversized content, and refusal of writes to a process that cannot write.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "Registry.h"
#include "TempDir.h"
#include "Unprivileged.h"

namespace fs = std::filesystem;

namespace {

// File is the registry file in the scope's folder. dir_ reads platform_, so it must be declared
// after it, because members are initialized in declaration order.
class RegistryTest : public ::testing::Test {
  protected:
    std::string File() const { return dir_ + "/registry.reg"; }
    std::string Raw() const { return ReadFileText(File()); }
    void WriteRaw(const std::string& text) const { WriteFileText(File(), text); }

    TPlatformScope platform_{"registry"};
    const std::string dir_ = platform_.Path();
};

TEST_F(RegistryTest, ValuesRoundTripThroughTheFileWithTheirTypes) {
    // tricky holds backslashes, quotes, a non-ASCII character, a CR LF and a trailing backslash,
    // all of which the file's quoting must carry and give back unchanged.
    const std::string tricky = "C:\\quaylon\\\"quoted\" é\r\nsecond line\\";
    const unsigned char seven[4] = {7, 0, 0, 0};
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Software\\quaylon", true));
        reg.WriteString("inifilename", "/srv/quaylon/quaylon.ini");
        reg.WriteString("Tricky", tricky);
        reg.WriteString("Empty", "");
        reg.WriteInteger("Start", 2);
        reg.WriteInteger("Negative", -2);
        reg.WriteBinaryData("TypesSupported", seven, sizeof seven);
    }
    TRegistry reg;
    // A second object, with the path and value names in cases other than those they were written
    // in.
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\SOFTWARE\\Quaylon"));
    EXPECT_EQ(reg.ReadString("INIFILENAME"), "/srv/quaylon/quaylon.ini");
    EXPECT_EQ(reg.ReadString("tricky"), tricky);
    EXPECT_TRUE(reg.ValueExists("empty"));
    EXPECT_EQ(reg.ReadString("Empty"), "");
    EXPECT_EQ(reg.ReadInteger("start"), 2);
    EXPECT_EQ(reg.ReadInteger("Negative"), -2);
    EXPECT_EQ(reg.GetDataType("TypesSupported"), rdBinary);
    TStringList names;
    reg.GetValueNames(names);
    // Names are listed in the order and the case in which they were first written.
    EXPECT_EQ(names, (TStringList{"inifilename", "Tricky", "Empty", "Start", "Negative",
                                  "TypesSupported"}));

    // The file is plain REGEDIT4 text.
    std::string raw = Raw();
    // rfind from position 0 finds only a match at the very start, so this checks the file begins
    // with the header.
    EXPECT_EQ(raw.rfind("REGEDIT4\r\n", 0), 0u);
    EXPECT_NE(raw.find("[HKEY_LOCAL_MACHINE\\Software\\quaylon]\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\"inifilename\"=\"/srv/quaylon/quaylon.ini\"\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\"Start\"=dword:00000002\r\n"), std::string::npos);
    // -2 is stored as its 32-bit two's complement, fffffffe, and read back as -2.
    EXPECT_NE(raw.find("\"Negative\"=dword:fffffffe\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\"TypesSupported\"=hex:07,00,00,00\r\n"), std::string::npos);
}

// Writing VALUE after Value changes the one value and keeps the first spelling. Opening an
// existing path in lower case, with a new last name, keeps the existing names' case and gives the
// new key the case it was given.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheCaseTheyWereCreatedIn) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\SYSTEM\\CurrentControlSet\\Services", true));
    reg.WriteString("Value", "first");
    reg.WriteString("VALUE", "second");  // the same value
    ASSERT_TRUE(reg.OpenKey("\\system\\currentcontrolset\\services\\quaylon", true));
    EXPECT_EQ(reg.CurrentPath(), "SYSTEM\\CurrentControlSet\\Services\\quaylon");

    // KeyExists from a fresh object with no key open. Absolute paths in any case, with or without
    // a trailing backslash, are found. A wrong name, a name missing its last letter, an empty
    // component from a doubled backslash, and a name holding a newline are not.
    struct Case {
        const char* key;
        bool exists;
    } cases[] = {
        {"\\SYSTEM\\CurrentControlSet\\Services", true},
        {"\\System\\currentcontrolset\\SERVICES\\", true},
        {"\\system", true},
        {"\\System\\ControlSet001\\Services", false},
        {"\\SYSTEM\\CurrentControlSet\\Service", false},
        {"\\SYSTEM\\\\CurrentControlSet", false},  // empty component
        {"\\SYSTEM\\Current\nControlSet", false},
    };
    TRegistry other;
    for (const Case& c : cases) EXPECT_EQ(other.KeyExists(c.key), c.exists) << c.key;

    ASSERT_TRUE(other.OpenKeyReadOnly("\\SYSTEM\\CURRENTCONTROLSET\\SERVICES"));
    EXPECT_EQ(other.CurrentPath(), "SYSTEM\\CurrentControlSet\\Services");
    // "value" finds the one value, holding the later "second", listed under its first spelling,
    // Value.
    EXPECT_EQ(other.ReadString("value"), "second");
    TStringList names;
    other.GetValueNames(names);
    EXPECT_EQ(names, (TStringList{"Value"}));
    other.GetKeyNames(names);
    EXPECT_EQ(names, (TStringList{"quaylon"}));
    // A relative path goes on from the open key.
    EXPECT_TRUE(other.KeyExists("QUAYLON"));
    ASSERT_TRUE(other.OpenKeyReadOnly("Quaylon"));
    EXPECT_EQ(other.CurrentPath(), "SYSTEM\\CurrentControlSet\\Services\\quaylon");
}

TEST_F(RegistryTest, MissingKeysAndValuesAndWrongTypes) {
    TRegistry reg;
    // A missing key fails to open both read-only and without create, leaves no key open and
    // creates nothing.
    EXPECT_FALSE(reg.OpenKeyReadOnly("\\Software\\quaylon"));
    EXPECT_FALSE(reg.OpenKey("\\Software\\quaylon", false));
    EXPECT_FALSE(reg.HasOpenKey());
    EXPECT_FALSE(reg.KeyExists("\\Software"));  // nothing was created

    ASSERT_TRUE(reg.OpenKey("\\Software\\quaylon", true));
    EXPECT_TRUE(reg.KeyExists("\\Software"));  // parents come with it
    reg.WriteInteger("Number", 5);
    // A missing value reads as an empty string, yet ReadInteger of it throws, and reading an
    // integer as a string throws, so the stored type is checked.
    EXPECT_EQ(reg.ReadString("absent"), "");
    EXPECT_FALSE(reg.ValueExists("absent"));
    EXPECT_THROW(reg.ReadInteger("absent"), ERegistryException);
    EXPECT_THROW(reg.ReadString("Number"), ERegistryException);

    // A failed open leaves the open key as it was.
    EXPECT_FALSE(reg.OpenKeyReadOnly("\\Nowhere"));
    EXPECT_EQ(reg.CurrentPath(), "Software\\quaylon");

    // A write with no key open, or to a key opened read-only, throws. DeleteValue on a read-only
    // key returns false even for a value that exists.
    TRegistry readOnly;
    EXPECT_THROW(readOnly.WriteString("x", "y"), ERegistryException);  // nothing open
    ASSERT_TRUE(readOnly.OpenKeyReadOnly("\\Software\\quaylon"));
    EXPECT_THROW(readOnly.WriteString("x", "y"), ERegistryException);
    EXPECT_FALSE(readOnly.DeleteValue("Number"));
    // A value name that the file could not hold is refused.
    EXPECT_THROW(reg.WriteString("bad\nname", "y"), ERegistryException);
    // The refused writes of x through readOnly left no such value.
    EXPECT_FALSE(reg.ValueExists("x"));
}

TEST_F(RegistryTest, DeleteKeyTakesTheSubtreeAndDeleteValueOneValue) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\SYSTEM\\CurrentControlSet\\Services\\quaylon", true));
    reg.WriteString("ImagePath", "/opt/quaylon");
    reg.WriteString("DisplayName", "quaylon");
    ASSERT_TRUE(reg.OpenKey("\\SYSTEM\\CurrentControlSet\\Services\\quaylon\\Parameters", true));
    // The key made here shares the earlier key's name as a prefix, so deleting the shorter one
    // must match whole names and leave it standing.
    ASSERT_TRUE(reg.OpenKey("\\SYSTEM\\CurrentControlSet\\Services\\quaylonx", true));
    ASSERT_TRUE(reg.OpenKey("\\SYSTEM\\CurrentControlSet\\Services\\quaylon", false));

    // DeleteValue matches ignoring case: it returns true once, then false once the value is gone.
    EXPECT_TRUE(reg.DeleteValue("displayname"));
    EXPECT_FALSE(reg.DeleteValue("displayname"));
    TStringList names;
    reg.GetValueNames(names);
    EXPECT_EQ(names, (TStringList{"ImagePath"}));

    // Deleting the open key, named in another case, also removes its Parameters child. A second
    // delete returns false, and the root is refused.
    EXPECT_TRUE(reg.DeleteKey("\\SYSTEM\\CurrentControlSet\\Services\\QUAYLON"));
    EXPECT_FALSE(reg.HasOpenKey());  // the open key went with it
    EXPECT_FALSE(reg.KeyExists("\\SYSTEM\\CurrentControlSet\\Services\\quaylon\\Parameters"));
    EXPECT_FALSE(reg.KeyExists("\\SYSTEM\\CurrentControlSet\\Services\\quaylon"));
    EXPECT_TRUE(reg.KeyExists("\\SYSTEM\\CurrentControlSet\\Services\\quaylonx"));
    EXPECT_FALSE(reg.DeleteKey("\\SYSTEM\\CurrentControlSet\\Services\\quaylon"));
    EXPECT_FALSE(reg.DeleteKey("\\"));  // never the root
}

// The first write creates the file with mode 0600. After chmod to 0640, a later write keeps 0640
// although the inode changes, so a new file took the old one's place with the old mode. Only the
// file and its .lock remain afterwards, so no temporary copy is left.
TEST_F(RegistryTest, RewritesAreAtomicAndKeepTheFileMode) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\quaylon", true));
    reg.WriteString("inifilename", "/a");
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(chmod(File().c_str(), 0640), 0);
    ino_t before = st.st_ino;
    reg.WriteString("inifilename", "/b");
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(st.st_ino, before);  // a new file took the old one's place
    for (const auto& entry : fs::directory_iterator(dir_)) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock") << name;
    }
}

// The key is created first so that each writer can open it without create. A forked process, a
// thread and the main thread each write 40 integers under their own prefix, and all 120 must be
// present, so no writer's rewrite dropped another's values.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Software\\quaylon", true));
    }
    auto writer = [](const std::string& prefix) {
        TRegistry reg;
        if (!reg.OpenKey("\\Software\\quaylon", false))
            return;
        for (int i = 0; i < 40; ++i) reg.WriteInteger(prefix + std::to_string(i), i);
    };
    // One writer in another process, one in a thread of this one.
    pid_t child = fork();
    if (child == 0) {
        // _exit skips the parent's destructors and test teardown in the child.
        writer("proc");
        _exit(0);
    }
    std::thread thread(writer, "thread");
    writer("main");
    thread.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\quaylon"));
    TStringList names;
    reg.GetValueNames(names);
    EXPECT_EQ(names.Count(), 120);
    EXPECT_EQ(reg.ReadInteger("proc39"), 39);
}

// The file mixes another header, comments, a value before any key, another hive, a deletion
// header, unterminated quotes, overlong and bad dword and hex data, a continued hex line, bad key
// headers, an unclosed bracket and a last line cut at a continuation.
TEST_F(RegistryTest, HostileFileContentIsReadWithoutHarm) {
    std::string text =
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "; a comment\n"
        "\"orphan\"=\"before any key\"\n"
        "[HKEY_CURRENT_USER\\Software\\quaylon]\n"
        "\"other\"=\"hive\"\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\quaylon]\n"
        "\"deleted\"=\"section\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\quaylon]\r\n"
        "\"good\"=\"C:\\\\x\\\\\\\"q\\\"\"\r\n"
        "\"unterminated\"=\"abc\n"
        "\"unterminated name=\"abc\"\n"
        "\"dw\"=dword:0000000a\n"
        "\"dwlong\"=dword:123456789\n"
        "\"dwbad\"=dword:zz\n"
        "\"bin\"=hex:01,02,\\\n"
        "  03,ff\n"
        "\"binbad\"=hex:01,,02\n"
        "\"binbig\"=hex:100\n"
        "\"exp\"=hex(2):41,42,00\n"
        "\"typ\"=hex(7fffffff):\n"
        "\"typbad\"=hex(123456789abc):00\n"
        "@=\"default\"\n"
        "\"noeq\" \"x\"\n"
        "garbage line \x01\xff\n"
        "\"del\"=-\n"
        "[HKEY_LOCAL_MACHINE\\Software\\quaylon\\\\bad]\n"
        "\"inbad\"=\"x\"\n"
        "[HKEY_LOCAL_MACHINEX]\n"
        "\"x\"=\"y\"\n"
        "[unclosed\n"
        "\"after\"=\"ignored\"\n"
        "[HKEY_LOCAL_MACHINE\\Software\\quaylon]\n"
        "\"good2\"=\"merged\"\n"
        "\"dw\"=dword:0000000b\n"
        "\"tail\"=hex:01,\\";
    WriteRaw(text);

    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\quaylon"));
    TStringList names;
    // After a header that is not a well-formed HKEY_LOCAL_MACHINE path, the lines are unread until
    // the next good header, so orphan, other, deleted, inbad, x and after are absent. Malformed
    // values are dropped one by one. The @ value has the empty name, and the repeated header adds
    // good2 to the same key.
    reg.GetValueNames(names);
    // "tail" is cut short by the end of the file.
    EXPECT_EQ(names, (TStringList{"good", "dw", "bin", "exp", "typ", "", "good2"}));
    // Inside the quotes a doubled backslash decodes to one backslash and backslash-quote to a
    // quote.
    EXPECT_EQ(reg.ReadString("good"), "C:\\x\\\"q\"");
    EXPECT_EQ(reg.ReadInteger("dw"), 11);  // the later line wins
    // hex(2) data reads back as a string, its trailing zero byte dropped.
    EXPECT_EQ(reg.ReadString("exp"), "AB");
    EXPECT_EQ(reg.ReadString(""), "default");
    EXPECT_EQ(reg.ReadString("good2"), "merged");
    // The header with a doubled backslash was refused, so no key named bad exists.
    EXPECT_FALSE(reg.KeyExists("\\Software\\quaylon\\bad"));

    // A write rewrites the file cleanly, and it reads back the same.
    TRegistry writer;
    ASSERT_TRUE(writer.OpenKey("\\Software\\quaylon", false));
    // A write rewrites the whole file from what was parsed: the garbage line is gone, bin's
    // continued line is joined into one, and typ keeps its type number.
    writer.WriteString("new", "value");
    std::string raw = Raw();
    EXPECT_EQ(raw.find("garbage"), std::string::npos);
    EXPECT_NE(raw.find("\"bin\"=hex:01,02,03,ff\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\"typ\"=hex(7fffffff):\r\n"), std::string::npos);
    TStringList again;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\quaylon"));
    reg.GetValueNames(again);
    // The rewritten file reads back with exactly one more value, the new one.
    EXPECT_EQ(again.Count(), names.Count() + 1);
    EXPECT_EQ(reg.ReadString("good"), "C:\\x\\\"q\"");
}

TEST_F(RegistryTest, DeepAndLargeFilesStayWithinTheLimits) {
    // path(n) gives n components "\k". The 200000-level header must be read without harm, 512
    // levels is taken and 513 is not, a 256-character name is not taken, and a key with 20000
    // values keeps them all.
    auto path = [](int levels) {
        std::string p;
        for (int i = 0; i < levels; ++i) p += "\\k";
        return p;
    };
    std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE" + path(200000) + "]\n\"x\"=\"y\"\n";
    text += "[HKEY_LOCAL_MACHINE" + path(513) + "]\n";
    text += "[HKEY_LOCAL_MACHINE" + path(512) + "]\n";
    text += "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'n') + "]\n";
    text += "[HKEY_LOCAL_MACHINE\\many]\n";
    for (int i = 0; i < 20000; ++i) text += "\"v" + std::to_string(i) + "\"=dword:00000001\n";
    WriteRaw(text);

    TRegistry reg;
    EXPECT_TRUE(reg.KeyExists(path(512)));
    EXPECT_FALSE(reg.KeyExists(path(513)));
    EXPECT_FALSE(reg.KeyExists("\\" + std::string(256, 'n')));
    // MANY and V19999 find many and v19999, since names match ignoring case.
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\MANY"));
    TStringList names;
    reg.GetValueNames(names);
    EXPECT_EQ(names.Count(), 20000);
    EXPECT_EQ(reg.ReadInteger("V19999"), 1);
}

TEST_F(RegistryTest, LongBinaryDataIsFoldedAndReadBack) {
    std::string data;
    // 300 bytes, with i converted to char so that values wrap past 255, written as one binary
    // value.
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\quaylon", true));
    reg.WriteBinaryData("blob", data.data(), data.size());
    reg.WriteString("after", "x");
    std::string raw = Raw();
    std::istringstream lines(raw);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 81u);
    TRegistry reader;
    ASSERT_TRUE(reader.OpenKeyReadOnly("\\Software\\quaylon"));
    EXPECT_EQ(reader.GetDataType("blob"), rdBinary);
    // The value after the folded one still reads back, so the continued lines parse.
    EXPECT_EQ(reader.ReadString("after"), "x");
}

// Opening for writing needs the right to write the registry.
TEST_F(RegistryTest, OpenForWriteIsRefusedToWhoCannotWrite) {
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Software\\quaylon", true));
        reg.WriteString("inifilename", "/a");
    }
    // The folder and file become readable by all but writable only by their owner.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(File().c_str(), 0644), 0);
    // The lambda's return value comes back as failed, and each nonzero number marks the step that
    // misbehaved. CanWrite must say false, opening for write, creating and deleting must fail, and
    // a read-only open and read must still work.
    int failed = RunUnprivileged(dir_, [] {
        TRegistry reg;
        if (TRegistry::CanWrite())
            return 1;
        if (reg.OpenKey("\\Software\\quaylon", false))
            return 2;
        if (reg.OpenKey("\\Software\\new", true))
            return 3;
        if (reg.DeleteKey("\\Software\\quaylon"))
            return 4;
        if (!reg.OpenKeyReadOnly("\\Software\\quaylon"))
            return 5;
        if (reg.ReadString("inifilename") != "/a")
            return 6;
        return 0;
    });
    EXPECT_EQ(failed, 0);
    TRegistry reg;
    // The refused DeleteKey left the key in place.
    EXPECT_TRUE(reg.KeyExists("\\Software\\quaylon"));
}

}  // namespace
