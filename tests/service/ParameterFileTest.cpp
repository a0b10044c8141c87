/*
 * Tests the parameter-file reader. ReadParameters locates the INI file through a registry value or
 * the file beside the program folder, fills a TFTPPARAM, validates and normalises each value, and
 * writes the normalised file back. The fixture gives every test a fresh temporary folder holding a
 * platform folder (where the registry file and event log live), a program folder and an existing
 * user root, plus helpers to point the registry at a file and to build a valid file. Most tests
 * write INI text, point the registry at it, call Read, then check both the returned set and the
 * rewritten file text, and some also check the event log. Other tests cover the binding split
 * rule, NUL bytes, a failed write-back, file modes, saves racing a read, equality and the timeout
 * conversion.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "EventLog.h"
#include "IniFile.h"
#include "ParameterFile.h"
#include "Registry.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Members are initialised in declaration order, so temp_ must come before dir_ and the paths built
// from it, and platformScope_ must follow platform_.
class ParameterFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root folder must exist: a user whose ROOTPATH names a missing folder is dropped, and
        // with no user left the server is switched off.
        fs::create_directories(platform_);
        fs::create_directories(program_);
        fs::create_directories(root_);
    }

    // Opens the key with creation allowed, so the first call in a test also creates the registry
    // file under the platform folder.
    void PointRegistryAt(const std::string& path) const {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Software\\quaylon", true));
        reg.WriteString("inifilename", path);
    }
    // "<no key>" sets a missing key apart from an empty value, so a test can show the reader
    // created no key at all.
    std::string RegistryValue() const {
        TRegistry reg;
        if (!reg.OpenKeyReadOnly("\\Software\\quaylon"))
            return "<no key>";
        return reg.ReadString("inifilename");
    }
    // A file with the FTP server on, one valid user and one binding, with
    // `ftp` lines replacing or adding [FTP] keys.
    std::string ValidFile(const std::map<std::string, std::string>& ftp = {},
                          const std::string& timer = "ACTIF=Y\nPORT=37\n") const {
        // A std::map writes keys in sorted order, not file order. For example, {{"PORT","abc"}}
        // gives [FTP] ACTIF=Y, LOG=N, PORT=abc.
        std::map<std::string, std::string> keys = {{"ACTIF", "Y"}, {"LOG", "N"}};
        for (const auto& [k, v] : ftp) keys[k] = v;
        std::string s = "[FTP]\n";
        for (const auto& [k, v] : keys) s += k + "=" + v + "\n";
        s += "[TIMER]\n" + timer;
        // One user whose root exists keeps ACTIF at Y, so a case can show that a bad value alone
        // switches the server off.
        s += "[USERNAMES]\nuser1=\n[user1]\nPASSWORD=secret1\nROOTPATH=" + root_ + "\n";
        s += "[BINDINGS]\n127.0.0.1=2121\n";
        return s;
    }
    // With log false, nothing is written to the event log, which is how the editor reads the file.
    TFTPPARAM Read(bool log = true) const {
        TFTPPARAM set;
        ReadParameters(set, log, program_);
        return set;
    }

    TTempDir temp_{"params"};
    const std::string dir_ = temp_.Path();
    const std::string platform_ = dir_ + "/platform";
    const std::string program_ = dir_ + "/bin";
    const std::string root_ = dir_ + "/root1";
    const std::string ini_ = dir_ + "/params.ini";
    // Constructed last, after platform_ holds its path.
    TPlatformDirScope platformScope_{platform_};
};

TEST_F(ParameterFileTest, FtpSectionAloneIsCompletedAndSwitchedOff) {
    WriteFileText(ini_, "[FTP]\nACTIF=Y\n");
    PointRegistryAt(ini_);
    TFTPPARAM set = Read();
    EXPECT_TRUE(set.FILEFOUND);
    EXPECT_EQ(set.ACTIF, "N");
    EXPECT_TRUE(set.USERS.empty());
    EXPECT_EQ(set.BINDINGS, std::vector<std::string>{"0.0.0.0:21"});
    EXPECT_EQ(ReadFileText(ini_),
              "[FTP]\nACTIF=N\nPORT=21\nTIMEOUT=180\nLOG=N\nALLOWANONYMOUS=N\n"
              "DEFAULTDATAPORT=20\nPASSWORDATTEMPTS=3\nPERMITCCC=N\n"
              "REQUIREPASVFROMESAMEIP=Y\nREQUIREPORTFROMESAMEIP=Y\nMAXCONNECTIONS=5\n"
              "PASVBOUNDPORTMIN=0\nPASVBOUNDPORTMAX=0\n"
              "[TIMER]\nACTIF=N\nPORT=37\n[BINDINGS]\n0.0.0.0=21\n");
}

// Uses CRLF line endings and a ROOTPATH ending in "/", both accepted as read.
TEST_F(ParameterFileTest, CompleteFileIsReadWhole) {
    WriteFileText(
        ini_,
        "[FTP]\r\nACTIF=Y\r\nPORT=2121\r\nTIMEOUT=60\r\nLOG=N\r\nALLOWANONYMOUS=Y\r\n"
        "DEFAULTDATAPORT=2020\r\nPASSWORDATTEMPTS=4\r\nPERMITCCC=Y\r\n"
        "REQUIREPASVFROMESAMEIP=N\r\nREQUIREPORTFROMESAMEIP=N\r\nMAXCONNECTIONS=9\r\n"
        "PASVBOUNDPORTMIN=50000\r\nPASVBOUNDPORTMAX=50100\r\n[TIMER]\r\nACTIF=Y\r\nPORT=3737\r\n"
        "[USERNAMES]\r\nuser1=\r\n[user1]\r\nPASSWORD=secret1\r\nROOTPATH=" +
            root_ + "/\r\n[BINDINGS]\r\n127.0.0.1=2121\r\n10.0.0.1=21\r\n");
    PointRegistryAt(ini_);
    const std::string before = ReadFileText(ini_);
    TFTPPARAM set = Read();
    EXPECT_EQ(set.ACTIF, "Y");
    EXPECT_EQ(set.PORT, "2121");
    EXPECT_EQ(set.TIMEOUT, "60");
    EXPECT_EQ(set.ALLOWANONYMOUS, "Y");
    EXPECT_EQ(set.DEFAULTDATAPORT, "2020");
    EXPECT_EQ(set.PASSWORDATTEMPTS, "4");
    EXPECT_EQ(set.PERMITCCC, "Y");
    EXPECT_EQ(set.REQUIREPASVFROMESAMEIP, "N");
    EXPECT_EQ(set.REQUIREPORTFROMESAMEIP, "N");
    EXPECT_EQ(set.MAXCONNECTIONS, "9");
    EXPECT_EQ(set.PASVBOUNDPORTMIN, "50000");
    EXPECT_EQ(set.PASVBOUNDPORTMAX, "50100");
    EXPECT_EQ(set.TIMERACTIF, "Y");
    EXPECT_EQ(set.TIMERPORT, "3737");
    ASSERT_EQ(set.USERS.size(), 1u);
    // The root keeps its trailing slash; it is not trimmed.
    EXPECT_EQ(set.USERS[0], (TFTPUSERPARAM{"user1", "secret1", root_ + "/"}));
    EXPECT_EQ(set.BINDINGS, (std::vector<std::string>{"127.0.0.1:2121", "10.0.0.1:21"}));
    // A file that is already normal is written back unchanged.
    EXPECT_EQ(ReadFileText(ini_), before);
}

// One row per value: the file's [FTP] overrides and [TIMER] body, then what the read must leave in
// the set and the file.
struct ValueCase {
    const char* name;
    std::map<std::string, std::string> ftp;
    const char* timer;
    const char* field;     // field checked
    const char* expected;  // its value after the read
    const char* actif;     // ACTIF after the read
    const char* fileLine;  // the line the file holds afterwards ("" = not checked)
};

// The map is rebuilt on each call and points into s, so the returned text is valid only while s
// lives. at() throws std::out_of_range for an unknown name. TIMERACTIF and TIMERPORT are the
// [TIMER] section's ACTIF and PORT.
const char* FieldOf(const TFTPPARAM& s, const std::string& field) {
    const std::map<std::string, const std::string*> fields = {
        {"ACTIF", &s.ACTIF},
        {"PORT", &s.PORT},
        {"TIMEOUT", &s.TIMEOUT},
        {"LOG", &s.LOG},
        {"ALLOWANONYMOUS", &s.ALLOWANONYMOUS},
        {"DEFAULTDATAPORT", &s.DEFAULTDATAPORT},
        {"PASSWORDATTEMPTS", &s.PASSWORDATTEMPTS},
        {"PERMITCCC", &s.PERMITCCC},
        {"REQUIREPASVFROMESAMEIP", &s.REQUIREPASVFROMESAMEIP},
        {"REQUIREPORTFROMESAMEIP", &s.REQUIREPORTFROMESAMEIP},
        {"MAXCONNECTIONS", &s.MAXCONNECTIONS},
        {"PASVBOUNDPORTMIN", &s.PASVBOUNDPORTMIN},
        {"PASVBOUNDPORTMAX", &s.PASVBOUNDPORTMAX},
        {"TIMERACTIF", &s.TIMERACTIF},
        {"TIMERPORT", &s.TIMERPORT},
    };
    return fields.at(field)->c_str();
}

TEST_F(ParameterFileTest, ValuesAreValidatedAndNormalised) {
    const char* timerOn = "ACTIF=Y\nPORT=37\n";
    // An unusable PORT or TIMEOUT switches the server off, while other bad numbers just fall back
    // to their default. 4294967317 is 2^32 + 21, so it must be rejected rather than wrapped to 21.
    // "$15" and "0x869" are read as hex: 21 and 2153. Flags take only an exact upper-case Y or N;
    // anything else ("yes", "y", "1", empty, "n") becomes the key's default.
    const ValueCase cases[] = {
        {"PORT not a number", {{"PORT", "abc"}}, timerOn, "PORT", "21", "N", "PORT=21"},
        {"PORT 0", {{"PORT", "0"}}, timerOn, "PORT", "21", "N", "PORT=21"},
        {"PORT past 32 bits", {{"PORT", "4294967317"}}, timerOn, "PORT", "21", "N", "PORT=21"},
        {"PORT with a leading zero", {{"PORT", "021"}}, timerOn, "PORT", "21", "Y", "PORT=21"},
        {"PORT in hexadecimal", {{"PORT", "$15"}}, timerOn, "PORT", "21", "Y", "PORT=21"},
        {"PORT in 0x form", {{"PORT", "0x869"}}, timerOn, "PORT", "2153", "Y", "PORT=2153"},
        {"PORT with blanks", {{"PORT", "  2121  "}}, timerOn, "PORT", "2121", "Y", "PORT=2121"},
        {"PORT followed by text", {{"PORT", "21x"}}, timerOn, "PORT", "21", "N", "PORT=21"},
        {"TIMEOUT -1", {{"TIMEOUT", "-1"}}, timerOn, "TIMEOUT", "180", "N", "TIMEOUT=180"},
        {"TIMEOUT 0", {{"TIMEOUT", "0"}}, timerOn, "TIMEOUT", "0", "Y", "TIMEOUT=0"},
        {"TIMER PORT 0", {}, "ACTIF=Y\nPORT=0\n", "TIMERPORT", "0", "Y", ""},
        {"TIMER PORT -1", {}, "ACTIF=Y\nPORT=-1\n", "TIMERACTIF", "N", "Y", ""},
        {"TIMER ACTIF lower case", {}, "ACTIF=y\n", "TIMERACTIF", "N", "Y", ""},
        {"PASVBOUNDPORTMIN -5",
         {{"PASVBOUNDPORTMIN", "-5"}},
         timerOn,
         "PASVBOUNDPORTMIN",
         "0",
         "Y",
         "PASVBOUNDPORTMIN=0"},
        {"MAXCONNECTIONS 0",
         {{"MAXCONNECTIONS", "0"}},
         timerOn,
         "MAXCONNECTIONS",
         "5",
         "Y",
         "MAXCONNECTIONS=5"},
        {"DEFAULTDATAPORT 0",
         {{"DEFAULTDATAPORT", "0"}},
         timerOn,
         "DEFAULTDATAPORT",
         "20",
         "Y",
         "DEFAULTDATAPORT=20"},
        {"PASSWORDATTEMPTS x",
         {{"PASSWORDATTEMPTS", "x"}},
         timerOn,
         "PASSWORDATTEMPTS",
         "3",
         "Y",
         "PASSWORDATTEMPTS=3"},
        {"LOG lower case", {{"LOG", "y"}}, timerOn, "LOG", "N", "Y", "LOG=N"},
        {"ACTIF yes", {{"ACTIF", "yes"}}, timerOn, "ACTIF", "N", "N", "ACTIF=N"},
        {"PERMITCCC 1", {{"PERMITCCC", "1"}}, timerOn, "PERMITCCC", "N", "Y", "PERMITCCC=N"},
        {"ALLOWANONYMOUS empty",
         {{"ALLOWANONYMOUS", ""}},
         timerOn,
         "ALLOWANONYMOUS",
         "N",
         "Y",
         "ALLOWANONYMOUS=N"},
        {"REQUIREPASV lower n",
         {{"REQUIREPASVFROMESAMEIP", "n"}},
         timerOn,
         "REQUIREPASVFROMESAMEIP",
         "Y",
         "Y",
         "REQUIREPASVFROMESAMEIP=Y"},
        {"REQUIREPASV N",
         {{"REQUIREPASVFROMESAMEIP", "N"}},
         timerOn,
         "REQUIREPASVFROMESAMEIP",
         "N",
         "Y",
         "REQUIREPASVFROMESAMEIP=N"},
        {"REQUIREPORT N",
         {{"REQUIREPORTFROMESAMEIP", "N"}},
         timerOn,
         "REQUIREPORTFROMESAMEIP",
         "N",
         "Y",
         "REQUIREPORTFROMESAMEIP=N"},
    };
    // The registry is pointed once, and each case rewrites the file under the same name.
    PointRegistryAt(ini_);
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileText(ini_, ValidFile(c.ftp, c.timer));
        TFTPPARAM set = Read();
        EXPECT_STREQ(FieldOf(set, c.field), c.expected);
        EXPECT_EQ(set.ACTIF, c.actif);
        // The leading "\n" lets every line, the first included, be matched as "\nKEY=VALUE\n".
        // That way "PORT=21" cannot match inside "PORT=2121".
        std::string file = "\n" + ReadFileText(ini_);
        if (*c.fileLine != '\0') {
            EXPECT_NE(file.find("\n" + std::string(c.fileLine) + "\n"), std::string::npos) << file;
        }
        EXPECT_NE(file.find("\nACTIF=" + std::string(c.actif) + "\n"), std::string::npos);
    }
}

TEST_F(ParameterFileTest, BindingsAreKeptAsReadAndAlwaysHaveOne) {
    PointRegistryAt(ini_);
    std::string base = ValidFile();
    // Keeps everything before [BINDINGS], so each step appends its own section.
    base = base.substr(0, base.find("[BINDINGS]"));

    WriteFileText(ini_, base + "[BINDINGS]\n10.0.0.1=\n::1=21\n 192.168.1.10 = 21 \n");
    TFTPPARAM set = Read();
    EXPECT_EQ(set.BINDINGS, (std::vector<std::string>{"10.0.0.1:", "::1:21", "192.168.1.10:21"}));
    EXPECT_NE(ReadFileText(ini_).find("\n10.0.0.1=\n"), std::string::npos);

    // A line whose address holds a colon gives a binding without an address;
    // the write-back leaves the file as it stands, read after read.
    WriteFileText(ini_, base + "[BINDINGS]\n::1=2121\n");
    // "::1:2121" splits at its first colon into an empty IP. The write-back must not turn it into
    // an "=2121" line, and must keep the original line.
    Read();
    const std::string afterFirst = ReadFileText(ini_);
    EXPECT_EQ(afterFirst.find("\n="), std::string::npos) << afterFirst;
    EXPECT_NE(afterFirst.find("[BINDINGS]\n::1=2121\n"), std::string::npos) << afterFirst;
    // Two more reads show the write-back is stable: the file stays byte for byte as after the
    // first read.
    for (int pass = 0; pass < 2; ++pass) {
        set = Read();
        EXPECT_EQ(set.BINDINGS, std::vector<std::string>{"::1:2121"});
        EXPECT_EQ(ReadFileText(ini_), afterFirst);
    }

    // Empty section: the default binding is added to the file.
    WriteFileText(ini_, base + "[BINDINGS]\n");
    set = Read();
    EXPECT_EQ(set.BINDINGS, std::vector<std::string>{"0.0.0.0:21"});
    EXPECT_NE(ReadFileText(ini_).find("[BINDINGS]\n0.0.0.0=21\n"), std::string::npos);

    // With the server off the bindings are not read, and the default joins them.
    WriteFileText(ini_, ValidFile({{"ACTIF", "N"}, {"PORT", "2100"}}));
    set = Read();
    EXPECT_EQ(set.BINDINGS, std::vector<std::string>{"0.0.0.0:2100"});
    EXPECT_NE(ReadFileText(ini_).find("[BINDINGS]\n127.0.0.1=2121\n0.0.0.0=2100\n"),
              std::string::npos);
    // ...and is read back as one more binding once the server is on.
    {
        // The block ends the TIniFile's life before the next read.
        TIniFile ini(ini_);
        ini.WriteString("FTP", "ACTIF", "Y");
    }
    set = Read();
    EXPECT_EQ(set.BINDINGS, (std::vector<std::string>{"127.0.0.1:2121", "0.0.0.0:2100"}));
}

// One rule for the service, the reader's write-back and the editor: split at
// the first ":", and an address only when something stands before it.
TEST(BindingRule, SplitAtTheFirstColonWithAnAddressBeforeIt) {
    // Split tells whether a colon was found; IP and Port are the halves around the first colon;
    // Address is HasBindingAddress of that IP.
    const struct {
        const char* Binding;
        bool Split;
        const char* IP;
        const char* Port;
        bool Address;
    } cases[] = {
        {"127.0.0.1:2121", true, "127.0.0.1", "2121", true},
        {"10.0.0.1:21:x", true, "10.0.0.1", "21:x", true},
        {"10.0.0.1:", true, "10.0.0.1", "", true},
        {"::1:2121", true, "", ":1:2121", false},
        {":2200", true, "", "2200", false},
        {"10.0.0.1", false, "", "", false},
    };
    for (const auto& c : cases) {
        std::string ip, port;
        EXPECT_EQ(SplitBinding(c.Binding, ip, port), c.Split) << c.Binding;
        if (c.Split) {
            EXPECT_EQ(ip, c.IP) << c.Binding;
            EXPECT_EQ(port, c.Port) << c.Binding;
            EXPECT_EQ(HasBindingAddress(ip), c.Address) << c.Binding;
        }
    }
    // The IP of a file line, as the editor shows it, by the same rule.
    EXPECT_FALSE(HasBindingAddress("::1"));
    EXPECT_TRUE(HasBindingAddress("10.0.0.1"));
}

// The editor shows a binding without an address as the line it came from:
// the reader hands each binding's line with the set, from the same read,
// also when the write-back fails.
TEST_F(ParameterFileTest, EachBindingComesWithTheLineItWasReadFrom) {
    PointRegistryAt(ini_);
    // PORT=02121 is normalised to 2121, so a write-back is always due. In the read-only pass that
    // write-back fails.
    std::string base = ValidFile({{"PORT", "02121"}});
    base = base.substr(0, base.find("[BINDINGS]"));
    const std::string nul(1, '\0');
    const std::string content =
        base + "[BINDINGS]\n::1=2121\n1" + nul + ".0.0.0=21\n 10.0.0.1 = 21=x \n=2200\n";
    for (const bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "written back" : "read-only file");
        WriteFileText(ini_, content);
        ASSERT_EQ(chmod(ini_.c_str(), writable ? 0600 : 0444), 0);
        TFTPPARAM set;
        // Pre-filled so the test shows the reader replaces the vector's contents rather than
        // appending to them.
        std::vector<TBindingLine> lines = {{"left", "over"}};
        if (writable) {
            ReadParameters(set, false, program_, &lines);
        } else {
            // Mode 0444 makes the write-back fail. The exception comes after set and lines are
            // filled, and the checks below run for both passes.
            EXPECT_THROW(ReadParameters(set, false, program_, &lines), EIniFileException);
        }
        EXPECT_EQ(set.BINDINGS, (std::vector<std::string>{"::1:2121", "10.0.0.1:21:x", ":2200"}));
        EXPECT_EQ(lines,
                  (std::vector<TBindingLine>{{"::1", "2121"}, {"10.0.0.1", "21=x"}, {"", "2200"}}));
    }

    // The default binding comes from no line.
    WriteFileText(ini_, base + "[BINDINGS]\n");
    TFTPPARAM set;
    std::vector<TBindingLine> lines = {{"left", "over"}};
    ReadParameters(set, false, program_, &lines);
    EXPECT_EQ(set.BINDINGS, std::vector<std::string>{"0.0.0.0:2121"});
    EXPECT_TRUE(lines.empty());
}

TEST_F(ParameterFileTest, UsersAreValidatedInOrderAndLoggedWithoutPasswords) {
    fs::create_directories(dir_ + "/root2");
    WriteFileText(
        ini_,
        "[FTP]\nACTIF=Y\nLOG=Y\n[USERNAMES]\nuser2=\nnosection=\nempty=\nuser1=\nnoroot=\n"
        "[user1]\nPASSWORD=secret1\nROOTPATH=" +
            root_ + "\n[user2]\nROOTPATH=" + dir_ +
            "/root2\nPASSWORD=pw2\n[empty]\nPASSWORD=\nROOTPATH=" + root_ +
            "\n[noroot]\nPASSWORD=secret3\nROOTPATH=" + dir_ + "/missing\n");
    PointRegistryAt(ini_);
    TFTPPARAM set = Read();
    // Only user2 and user1 survive, in [USERNAMES] order, not section order.
    ASSERT_EQ(set.USERS.size(), 2u);
    EXPECT_EQ(set.USERS[0], (TFTPUSERPARAM{"user2", "pw2", dir_ + "/root2"}));
    EXPECT_EQ(set.USERS[1], (TFTPUSERPARAM{"user1", "secret1", root_}));
    EXPECT_EQ(set.ACTIF, "Y");

    std::vector<std::string> texts;
    for (const TEventLogEntry& e : ReadEventLog()) {
        EXPECT_EQ(e.Source, "quaylon");
        EXPECT_EQ(e.Type, 0);
        texts.push_back(e.Text);
    }
    // The first entry lists every name, valid or not. A nonempty password is logged as "****" and
    // an empty one as nothing. A ROOTPATH entry follows only after a nonempty password, even when
    // the folder is missing.
    const std::vector<std::string> expected = {
        "FTP USERNAMES:\ruser2\r\nnosection\r\nempty\r\nuser1\r\nnoroot\r\n",
        "FTP PASSWORD (user2) : ****",
        "FTP ROOTPATH (user2) : " + dir_ + "/root2",
        "FTP PASSWORD (nosection) : ",
        "FTP PASSWORD (empty) : ",
        "FTP PASSWORD (user1) : ****",
        "FTP ROOTPATH (user1) : " + root_,
        "FTP PASSWORD (noroot) : ****",
        "FTP ROOTPATH (noroot) : " + dir_ + "/missing",
    };
    EXPECT_EQ(texts, expected);
    // Checks the raw log file too, so no password text reaches the disk in any form.
    const std::string raw = ReadFileText(EventLogFileName());
    for (const char* secret : {"secret1", "pw2", "secret3"}) {
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
    }

    // Dropped users stay in the file; valid ones are written back.
    std::string file = ReadFileText(ini_);
    // Dropped users are not removed from the file.
    EXPECT_NE(file.find("[noroot]\nPASSWORD=secret3\n"), std::string::npos);
    EXPECT_NE(file.find("nosection=\n"), std::string::npos);
}

// A NUL byte cannot be written back into the file, so an entry holding one
// is left out (and left in the file) instead of failing the whole read.
TEST_F(ParameterFileTest, EntriesWithANulByteAreLeftOutNotFatal) {
    PointRegistryAt(ini_);
    const std::string nul(1, '\0');
    const std::string user = "[USERNAMES]\nuser1=\n[user1]\nPASSWORD=secret1\nROOTPATH=" + root_;
    struct TCase {
        const char* Name;
        std::string Users;
        std::string Bindings;
        size_t UserCount;
        std::vector<std::string> BindingsRead;
    };
    const std::vector<TCase> cases = {
        {"binding", user + "\n", "10.0.0.1=21\n1" + nul + ".0.0.0=2121\n", 1, {"10.0.0.1:21"}},
        {"user name",
         "[USERNAMES]\nuser1=\nb" + nul + "ad=\n[user1]\nPASSWORD=secret1\nROOTPATH=" + root_ +
             "\n[b" + nul + "ad]\nPASSWORD=p\nROOTPATH=" + root_ + "\n",
         "10.0.0.1=21\n",
         1,
         {"10.0.0.1:21"}},
        {"password",
         "[USERNAMES]\nuser1=\n[user1]\nPASSWORD=se" + nul + "cret\nROOTPATH=" + root_ + "\n",
         "10.0.0.1=21\n",
         0,
         {"0.0.0.0:21"}},
        {"root folder", user + nul + "/x\n", "10.0.0.1=21\n", 0, {"0.0.0.0:21"}},
    };
    for (const TCase& c : cases) {
        const std::string content = "[FTP]\nACTIF=Y\n" + c.Users + "[BINDINGS]\n" + c.Bindings;
        WriteFileText(ini_, content);
        TFTPPARAM set;
        ASSERT_NO_THROW(set = Read(false)) << c.Name;
        EXPECT_EQ(set.USERS.size(), c.UserCount) << c.Name;
        EXPECT_EQ(set.BINDINGS, c.BindingsRead) << c.Name;
        EXPECT_EQ(set.ACTIF, c.UserCount ? "Y" : "N") << c.Name;
        // The entry stays in the file as it was.
        const std::string file = ReadFileText(ini_);
        const size_t at = content.find(nul);
        const size_t begin = content.rfind('\n', at) + 1;
        const std::string line = content.substr(begin, content.find('\n', at) - begin);
        EXPECT_NE(file.find(line), std::string::npos) << c.Name;
    }
}

TEST_F(ParameterFileTest, NoValidUserSwitchesTheServerOff) {
    // "ghost" is listed but has no section, so no user is valid.
    WriteFileText(ini_, "[FTP]\nACTIF=Y\n[USERNAMES]\nghost=\n");
    PointRegistryAt(ini_);
    TFTPPARAM set = Read();
    EXPECT_EQ(set.ACTIF, "N");
    EXPECT_TRUE(set.USERS.empty());
    EXPECT_TRUE(ReadEventLog().empty());  // LOG is off
}

TEST_F(ParameterFileTest, EditorPassWritesNoEntry) {
    WriteFileText(ini_, ValidFile({{"LOG", "Y"}}));
    PointRegistryAt(ini_);
    TFTPPARAM set = Read(false);
    EXPECT_EQ(set.USERS.size(), 1u);
    // Points the platform folder at one that does not exist, so no registry value is found there.
    // The read must not create that folder's event log.
    setenv("QUAYLON_PLATFORM_DIR", (dir_ + "/elsewhere").c_str(), 1);
    TFTPPARAM none = Read(false);  // no file found: not even the missing-file entry
    EXPECT_FALSE(none.FILEFOUND);
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/eventlog"));
    // Restores the fixture's platform folder so ReadEventLog reads its log.
    setenv("QUAYLON_PLATFORM_DIR", platform_.c_str(), 1);
    EXPECT_TRUE(ReadEventLog().empty());
}

TEST_F(ParameterFileTest, MissingFileKeepsDefaultsWritesNothingAndLogsAnError) {
    // With no registry key and no file beside the program, the set stays default-constructed: no
    // default binding is added and LOG stays N.
    TFTPPARAM set = Read();
    EXPECT_FALSE(set.FILEFOUND);
    EXPECT_TRUE(set == TFTPPARAM{});
    EXPECT_EQ(set.LOG, "N");
    EXPECT_TRUE(set.BINDINGS.empty());
    EXPECT_EQ(GetParameterFileName(program_), "");
    // Finding no file must neither create the registry key nor the default file.
    EXPECT_EQ(RegistryValue(), "<no key>");
    EXPECT_FALSE(fs::exists(program_ + "/quaylon.ini"));
    std::vector<TEventLogEntry> entries = ReadEventLog();
    ASSERT_EQ(entries.size(), 1u);
    // The missing-file entry is the only one and has Type 1, unlike the Type 0 entries of the user
    // log.
    EXPECT_EQ(entries[0].Text, "Fichier  manquant");
    EXPECT_EQ(entries[0].Type, 1);
}

TEST_F(ParameterFileTest, LocationFallsBackToTheFileBesideTheProgram) {
    // The registry names a file that does not exist. The reader falls back to quaylon.ini in the
    // program folder and stores that path in the registry.
    PointRegistryAt(dir_ + "/gone.ini");
    WriteFileText(program_ + "/quaylon.ini", "[FTP]\n");
    EXPECT_EQ(GetParameterFileName(program_), program_ + "/quaylon.ini");
    EXPECT_EQ(RegistryValue(), program_ + "/quaylon.ini");
    // A registry value naming an existing file wins over the default.
    WriteFileText(ini_, "[FTP]\n");
    PointRegistryAt(ini_);
    EXPECT_EQ(GetParameterFileName(program_), ini_);
    // A folder is not a parameter file.
    PointRegistryAt(dir_);
    EXPECT_EQ(GetParameterFileName(program_), program_ + "/quaylon.ini");
}

TEST_F(ParameterFileTest, FailedWriteBackRaisesAndLeavesTheFile) {
    WriteFileText(ini_, ValidFile({{"PORT", "021"}}));
    // Mode 0444 makes the write-back of PORT 021 as 21 fail.
    ASSERT_EQ(chmod(ini_.c_str(), 0444), 0);
    PointRegistryAt(ini_);
    const std::string before = ReadFileText(ini_);
    TFTPPARAM set;
    try {
        ReadParameters(set, true, program_);
        FAIL() << "write-back accepted";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Impossible d'écrire dans " + ini_);
    }
    // The set is already filled when the exception leaves ReadParameters.
    EXPECT_EQ(set.PORT, "21");
    EXPECT_EQ(set.USERS.size(), 1u);
    EXPECT_EQ(ReadFileText(ini_), before);
}

TEST_F(ParameterFileTest, FilesAreOwnerOnlyWhenCreatedAndKeepTheirMode) {
    {
        // Creating a missing file through TIniFile gives it mode 0600, and so does the registry
        // file created by PointRegistryAt.
        TIniFile save(ini_);  // the editor's save into a missing file
        save.WriteString("FTP", "ACTIF", "N");
    }
    EXPECT_EQ(FileMode(ini_), 0600u);
    PointRegistryAt(ini_);
    const std::string registry = platform_ + "/registry.reg";
    EXPECT_EQ(FileMode(registry), 0600u);

    ASSERT_EQ(chmod(ini_.c_str(), 0640), 0);
    ASSERT_EQ(chmod(registry.c_str(), 0640), 0);
    // The read rewrites the file, because defaults are added, and the next PointRegistryAt
    // rewrites the registry. Both must keep mode 0640.
    Read();
    PointRegistryAt(ini_ + ".other");
    EXPECT_EQ(FileMode(ini_), 0640u);
    EXPECT_EQ(FileMode(registry), 0640u);
}

TEST_F(ParameterFileTest, ReadPassNeverLosesAConcurrentSave) {
    WriteFileText(ini_, ValidFile());
    PointRegistryAt(ini_);
    const int saves = 60;
    // Reads with write-back race 60 editor saves. Each save adds one user name and its section, so
    // a write-back based on a stale read would drop a user.
    std::thread service([&] {
        for (int i = 0; i < saves; ++i) {
            TFTPPARAM set;
            ReadParameters(set, false, program_);
        }
    });
    for (int i = 0; i < saves; ++i) {
        TIniFile save(ini_);
        std::string name = "u" + std::to_string(i);
        save.WriteString("USERNAMES", name, "");
        save.WriteString(name, "PASSWORD", "p");
        save.WriteString(name, "ROOTPATH", root_);
    }
    service.join();
    TFTPPARAM set = Read(false);
    // 61 users: user1 from ValidFile plus the 60 saved ones.
    EXPECT_EQ(set.USERS.size(), static_cast<size_t>(saves + 1));
}

TEST_F(ParameterFileTest, EqualityIgnoresOnlyLogAndFileFound) {
    TFTPPARAM a;
    a.USERS = {{"u", "p", "/r"}, {"v", "q", "/s"}};
    a.BINDINGS = {"127.0.0.1:21", "10.0.0.1:21"};
    TFTPPARAM b = a;
    b.LOG = "Y";
    b.FILEFOUND = true;
    // LOG and FILEFOUND differ, yet the sets compare equal.
    EXPECT_TRUE(a == b);

    std::vector<std::string TFTPPARAM::*> fields = {
        &TFTPPARAM::ACTIF,
        &TFTPPARAM::PORT,
        &TFTPPARAM::PASSWORDATTEMPTS,
        &TFTPPARAM::PERMITCCC,
        &TFTPPARAM::REQUIREPASVFROMESAMEIP,
        &TFTPPARAM::REQUIREPORTFROMESAMEIP,
        &TFTPPARAM::MAXCONNECTIONS,
        &TFTPPARAM::PASVBOUNDPORTMIN,
        &TFTPPARAM::PASVBOUNDPORTMAX,
        &TFTPPARAM::TIMEOUT,
        &TFTPPARAM::TIMERACTIF,
        &TFTPPARAM::TIMERPORT,
        &TFTPPARAM::ALLOWANONYMOUS,
        &TFTPPARAM::DEFAULTDATAPORT,
    };
    for (auto field : fields) {
        TFTPPARAM c = a;
        // Appending "0" always changes the string, e.g. "21" becomes "210", so each listed field
        // must take part in ==.
        c.*field += "0";
        EXPECT_FALSE(a == c);
    }
    TFTPPARAM swapped = a;
    // User order, one user's password and the binding count each take part in the comparison.
    std::swap(swapped.USERS[0], swapped.USERS[1]);
    EXPECT_FALSE(a == swapped);
    TFTPPARAM password = a;
    password.USERS[1].PASSWORD = "Q";
    EXPECT_FALSE(a == password);
    TFTPPARAM bindings = a;
    bindings.BINDINGS.pop_back();
    EXPECT_FALSE(a == bindings);
}

TEST_F(ParameterFileTest, TimeoutInMillisecondsNeverOverflows) {
    TFTPPARAM set;
    // A default set gives 180 seconds, which is 180000 ms.
    EXPECT_EQ(TimeoutMilliseconds(set), 180000);
    set.TIMEOUT = "2147483647";
    // The largest int32 count of seconds times 1000 is 2147483647000, which still fits in int64.
    EXPECT_EQ(TimeoutMilliseconds(set), int64_t{2147483647} * 1000);
    set.TIMEOUT = "x";
    // A TIMEOUT that is not a number gives -1.
    EXPECT_EQ(TimeoutMilliseconds(set), -1);
}

}  // namespace
