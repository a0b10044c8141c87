// The command table as a client meets it: every row's answer before login
// (the login check, the fixed replies, the refusals of a server without TLS)
// from one table of cases, each on a fresh connection.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "FtpTestHost.h"
#include "TestCaseLabel.h"

namespace {

// One row of the table: the line a client sends on a fresh connection and what the server's reply
// must end with.
struct TRowCase {
    // Sent goes out exactly as written, so the lower-case "conf y" row checks that the 500 reply
    // echoes the line with its verb in upper case.
    std::string Sent;
    // The reply's last line; a bare three-digit code checks the code only.
    std::string Reply;
};

// A row prints as the line it sends (never as raw bytes, which hold
// addresses).
void PrintTo(const TRowCase& c, std::ostream* os) {
    *os << CaseLabel(c.Sent);
}

// All rows share one host, built and started once for the whole suite with the single account
// bob/secret. Each row still opens its own connection, so no row sees login state left by another.
class CommandTable : public ::testing::TestWithParam<TRowCase> {
  protected:
    static void SetUpTestSuite() {
        host =
            std::make_unique<TFtpTestHost>(std::vector<TFtpTestHost::TAccount>{{"bob", "secret"}});
        // The host must be listening before any row calls Connect.
        host->Start();
    }
    // Resetting the pointer destroys the host after the last row has run.
    static void TearDownTestSuite() { host.reset(); }
    static std::unique_ptr<TFtpTestHost> host;
};

// The static member needs this definition outside the class.
std::unique_ptr<TFtpTestHost> CommandTable::host;

TEST_P(CommandTable, AnswersBeforeLogin) {
    const TRowCase& c = GetParam();
    auto client = host->Connect();
    client->SendLine(c.Sent);
    // Only the last line of the reply is checked, so the 214- and 211- lines that HELP and FEAT
    // send before it are skipped.
    std::string last = client->ReadReply().back();
    // A three-character expectation means the code alone: for "HELP" the row holds "214", and the
    // last line only has to start with it.
    if (c.Reply.size() == 3) {
        EXPECT_EQ(last.substr(0, 3), c.Reply) << c.Sent;
    } else {
        EXPECT_EQ(last, c.Reply) << c.Sent;
    }
}

// Builds the refusal for a verb the server knows but does not carry out. For example,
// NotImplemented("PROT", 550) gives 550 "PROT" Command not implemented.; the default code is 502.
std::string NotImplemented(const std::string& command, int code = 502) {
    return std::to_string(code) + " \"" + command + "\" Command not implemented.";
}

// Builds the reply to an unrecognised verb, which quotes the whole line: "MIC x" gives 500 'MIC
// x': command not understood.
std::string NotUnderstood(const std::string& line) {
    return "500 '" + line + "': command not understood.";
}

const std::string kNotLoggedIn = "530 Not logged in.";

std::vector<TRowCase> Rows() {
    std::vector<TRowCase> rows = {
        {"USER bob", "331 User name okay, need password."},
        {"PASS secret", "503 Login with USER first."},
        {"QUIT", "221 Goodbye."},
        {"NOOP", "200 NOOP Command successful."},
        {"CLNT probe", "200 Noted."},
        {"DELE file", "550 Requested file action not taken."},
        {"MIC x", NotUnderstood("MIC x")},
        {"conf y", NotUnderstood("CONF y")},
        {"ENC", NotUnderstood("ENC")},
        {"AUTH TLS", NotUnderstood("AUTH TLS")},
        {"PBSZ 0", NotUnderstood("PBSZ 0")},
        {"CCC", NotUnderstood("CCC")},
        {"CPSV", NotUnderstood("CPSV")},
        {"PROT P", NotImplemented("PROT", 550)},
        {"SSCN ON", NotImplemented("SSCN", 550)},
        {"OPTS FOO", "501 Option not recognized."},
        {"HELP", "214"},
        {"FEAT", "211"},
        {"SITE HELP", kNotLoggedIn},
    };
    // Each of these verbs gets the argument x and the default 502 refusal.
    for (const char* command :
         {"ACCT", "SMNT", "MLFL", "MAIL", "MSND", "MSOM", "MSAM", "MRSQ", "MRCP"}) {
        rows.push_back({std::string(command) + " x", NotImplemented(command)});
    }
    // Each line here needs a logged-in session, so before USER and PASS it draws 530; the list
    // includes P@SW.
    for (const char* line : {"REIN",
                             "CWD /",
                             "XCWD /",
                             "CDUP",
                             "XCUP",
                             "PWD",
                             "XPWD",
                             "MKD d",
                             "XMKD d",
                             "RMD d",
                             "XRMD d",
                             "RNFR a",
                             "RNTO b",
                             "SIZE f",
                             "PORT 127,0,0,1,200,10",
                             "EPRT |1|127.0.0.1|5000|",
                             "PASV",
                             "P@SW",
                             "SPSV",
                             "EPSV",
                             "TYPE I",
                             "STRU F",
                             "MODE S",
                             "RETR f",
                             "STOR f",
                             "STOU",
                             "APPE f",
                             "ALLO 1",
                             "REST 0",
                             "ABOR",
                             "LIST",
                             "NLST",
                             "STAT x",
                             "SYST",
                             "XCRC f",
                             "MFMT 20240101000000 f"}) {
        rows.push_back({line, kNotLoggedIn});
    }
    return rows;
}

// Test names may hold only letters, digits and underscores. The name keeps the alphanumerics of
// the line up to the first blank, spells @ as At, drops other signs and appends the row index. So
// "P@SW" becomes PAtSW_ plus its index, and "conf y", row 7, becomes conf_7.
INSTANTIATE_TEST_SUITE_P(Rows, CommandTable, ::testing::ValuesIn(Rows()), [](const auto& info) {
    std::string name;
    for (char c : info.param.Sent) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        } else if (c == ' ') {
            break;
        } else if (c == '@') {
            name += "At";
        }
    }
    return name + "_" + std::to_string(info.index);
});

}  // namespace
