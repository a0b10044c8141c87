// USER, PASS, REIN, QUIT and CLNT over a real loopback connection: login
// dialogues, the refused-password limit and its wait, and what a failed
// login leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FtpTestHost.h"

namespace {

// ---------------------------------------------------------------- dialogues

struct TStep {
    // The command line sent as is, without CRLF.
    std::string Sent;
    std::string Reply;  // the reply's last line
};

// Anonymous and StrictAnonymous set AllowAnonymousLogin and AnonymousPassStrictCheck before the
// server starts.
struct TDialogue {
    const char* Name;
    bool Anonymous;
    bool StrictAnonymous;
    std::vector<TStep> Steps;
};

// Cases print as their name (never as raw bytes, which hold addresses).
void PrintTo(const TDialogue& c, std::ostream* os) {
    *os << c.Name;
}

class LoginDialogue : public ::testing::TestWithParam<TDialogue> {};

// A fresh host per case, so no refusal count or login carries over between dialogues.
TEST_P(LoginDialogue, IsAnsweredStepByStep) {
    TFtpTestHost host({{"bob", "secret"}});
    host.Server.AllowAnonymousLogin = GetParam().Anonymous;
    host.Server.AnonymousPassStrictCheck = GetParam().StrictAnonymous;
    host.Start();
    auto client = host.Connect(false);
    // The greeting is read here, and is checked against the exact 220 text.
    EXPECT_EQ(client->ReadLine(), "220 FTP Server ready.");
    for (const TStep& step : GetParam().Steps) {
        client->SendLine(step.Sent);
        // Only the last line of each reply is compared, so multi-line replies pass on their
        // closing line.
        EXPECT_EQ(client->ReadReply().back(), step.Reply) << "after " << step.Sent;
    }
}

const char* const kUserOk = "331 User name okay, need password.";
const char* const kAnonOk = "331 Anonymous login OK, send e-mail as password.";
const char* const kLoggedIn = "230 User logged in, proceed.";
const char* const kAnonIn = "230 Anonymous user logged in, proceed.";
const char* const kNotLoggedIn = "530 Not logged in.";
const char* const kUserFirst = "503 Login with USER first.";
const char* const kReinOk = "220 Service ready for new user.";

// Each case lists commands and the expected last reply line. Several end with REIN, whose 530
// shows the connection is not logged in, while 220 shows a session was reset.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginDialogue,
    ::testing::Values(TDialogue{"RegularLogin",
                                false,
                                true,
                                {{"USER bob", kUserOk},
                                 {"PASS secret", kLoggedIn},
                                 {"REIN", kReinOk},
                                 {"REIN", kNotLoggedIn}}},
                      TDialogue{"HostRefusalIsAnsweredWithItsText",
                                false,
                                true,
                                {{"USER bob", kUserOk},
                                 {"PASS nope", "503 bob: login incorrect"},
                                 {"REIN", kNotLoggedIn}}},
                      TDialogue{"UnknownUser",
                                false,
                                true,
                                {{"USER eve", kUserOk}, {"PASS x", "503 eve: login incorrect"}}},
                      TDialogue{"PassBeforeUser", false, true, {{"PASS secret", kUserFirst}}},
                      TDialogue{"UserWithoutNameKeepsTheEarlierName",
                                false,
                                true,
                                {{"USER bob", kUserOk},
                                 {"USER", "332 Need account for login."},
                                 {"PASS secret", kLoggedIn}}},
                      TDialogue{"WrongPasswordLogsOut",
                                false,
                                true,
                                {{"USER bob", kUserOk},
                                 {"PASS secret", kLoggedIn},
                                 {"PASS wrong", "503 bob: login incorrect"},
                                 {"REIN", kNotLoggedIn}}},
                      TDialogue{"NewUserEndsTheLogin",
                                false,
                                true,
                                {{"USER bob", kUserOk},
                                 {"PASS secret", kLoggedIn},
                                 {"USER bob", kUserOk},
                                 {"REIN", kNotLoggedIn}}},
                      TDialogue{"StrictAnonymousRefusesLettersOnly",
                                true,
                                true,
                                {{"USER anonymous", kAnonOk},
                                 {"PASS letters", kNotLoggedIn},
                                 {"PASS me@example.org", kUserFirst}}},
                      TDialogue{
                          "StrictAnonymousAcceptsADot",
                          true,
                          true,
                          {{"USER ANONYMOUS", kAnonOk}, {"PASS x.y", kAnonIn}, {"REIN", kReinOk}}},
                      TDialogue{"LooseAnonymousAcceptsAnyPassword",
                                true,
                                false,
                                {{"USER ftp", kAnonOk}, {"PASS letters", kAnonIn}}},
                      TDialogue{"AnonymousEmptyPasswordIsRefused",
                                true,
                                false,
                                {{"USER guest", kAnonOk}, {"PASS", kNotLoggedIn}}},
                      TDialogue{"AnonymousNameWhileOffIsAnAccount",
                                false,
                                true,
                                {{"USER anonymous", kUserOk},
                                 {"PASS me@example.org", "503 anonymous: login incorrect"}}},
                      TDialogue{"ReinBeforeLogin", false, true, {{"REIN", kNotLoggedIn}}},
                      TDialogue{"ClntIsNoted", false, true, {{"CLNT probe 1.0", "200 Noted."}}},
                      TDialogue{"NoopInAnyCase",
                                false,
                                true,
                                {{"NoOp", "200 NOOP Command successful."},
                                 {"noop x", "200 NOOP Command successful."}}}),
    [](const auto& info) { return std::string(info.param.Name); });

// A lowercase quit is answered 221 and closed within 10 s, whether or not the client logged in.
TEST(Quit, AnswersGoodbyeAndCloses) {
    TFtpTestHost host({{"bob", "secret"}});
    host.Start();
    for (bool loggedIn : {false, true}) {
        auto client = loggedIn ? host.Login("bob", "secret") : host.Connect();
        client->SendLine("quit");
        EXPECT_EQ(client->ReadLine(), "221 Goodbye.");
        EXPECT_TRUE(client->WaitClosed(10000));
    }
}

// ---------------------------------------------------------------- refusal limit

struct TLimitCase {
    // Shown by PrintTo, and used as the instance name.
    const char* Name;
    // Configures the host's way of refusing.
    std::function<void(TFtpTestHost&)> Configure;
    // Sent in a fresh USER before every wrong password, since a refusal may drop the earlier name.
    std::string User;
    uint32_t Attempts;
    // Expected reply codes of successive wrong passwords; 421 closes.
    std::vector<int> Codes;
};

void PrintTo(const TLimitCase& c, std::ostream* os) {
    *os << c.Name;
}

class RefusedPasswords : public ::testing::TestWithParam<TLimitCase> {};

// Each round sends USER then a wrong PASS and checks only the code. After a final 421 the
// connection must close; otherwise NOOP must still be answered 200.
TEST_P(RefusedPasswords, AreCountedUpToTheLimit) {
    const TLimitCase& c = GetParam();
    TFtpTestHost host({{"bob", "secret"}});
    host.Server.FTPSecurityOptions.PasswordAttempts = c.Attempts;
    // Keeps the wait after each refusal short, so the cases run quickly.
    host.Server.FTPSecurityOptions.InvalidPassDelay = 5;
    c.Configure(host);
    host.Start();
    auto client = host.Connect();
    for (int expected : c.Codes) {
        client->SendLine("USER " + c.User);
        client->ReadReply();
        client->SendLine("PASS wrong");
        EXPECT_EQ(client->ReadReplyCode(), expected);
    }
    if (c.Codes.back() == 421) {
        EXPECT_TRUE(client->WaitClosed(10000));
    } else {
        client->SendLine("NOOP");
        EXPECT_EQ(client->ReadReplyCode(), 200);
    }
}

// An error from the account check counts as a 503 refusal, a plain refusal as 530, and the attempt
// that reaches the limit is answered 421. With a limit of 0 seven refusals pass and the connection
// stays open.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPasswords,
    ::testing::Values(
        TLimitCase{"HostErrorCounts", [](TFtpTestHost&) {}, "bob", 3, {503, 503, 421}},
        TLimitCase{"ManagerRefusalCounts",
                   [](TFtpTestHost& h) { h.RefuseWithError = false; },
                   "bob",
                   3,
                   {530, 530, 421}},
        TLimitCase{"UserLoginEventRefusalCounts",
                   [](TFtpTestHost& h) {
                       // Without an account manager the OnUserLogin event decides the login, here
                       // by refusing it.
                       h.Server.UserAccounts = nullptr;
                       h.Server.OnUserLogin = [](TFTPServerContext&, const std::string&,
                                                 const std::string&, bool& ok) { ok = false; };
                   },
                   "bob",
                   2,
                   {530, 421}},
        TLimitCase{"UserLoginEventErrorCounts",
                   [](TFtpTestHost& h) {
                       h.Server.UserAccounts = nullptr;
                       h.Server.OnUserLogin = [](TFTPServerContext&, const std::string&,
                                                 const std::string&, bool&) {
                           throw ENetException("refused by the host");
                       };
                   },
                   "bob",
                   2,
                   {503, 421}},
        TLimitCase{"AnonymousRefusalsCountAcrossUserCommands",
                   [](TFtpTestHost& h) { h.Server.AllowAnonymousLogin = true; },
                   "anonymous",
                   3,
                   {530, 530, 421}},
        TLimitCase{"NoLimit", [](TFtpTestHost&) {}, "bob", 0, {503, 503, 503, 503, 503, 503, 503}}),
    [](const auto& info) { return std::string(info.param.Name); });

// With a limit of 2: one wrong password, then an accepted one resets the count. Two more wrong
// passwords reach 2, and the second gets 421. PASS after login needs no new USER, as bob's name is
// kept.
TEST(RefusedPasswordsReset, AnAcceptedPasswordStartsTheCountAgain) {
    TFtpTestHost host({{"bob", "secret"}});
    host.Server.FTPSecurityOptions.PasswordAttempts = 2;
    host.Start();
    auto client = host.Connect();
    const std::vector<std::pair<std::string, int>> steps = {{"USER bob", 331},
                                                            {"PASS wrong", 503},
                                                            {"PASS secret", 230},
                                                            {"PASS wrong", 503},
                                                            {"PASS wrong", 421}};
    for (const auto& [line, code] : steps) {
        client->SendLine(line);
        EXPECT_EQ(client->ReadReplyCode(), code) << line;
    }
}

// The wait after a refused password ends at once when the server stops, on
// the account manager's path and on the login event's path alike.
class RefusalWait : public ::testing::TestWithParam<bool> {};

// The promise is set once the refusal has been checked, so Stop is called while the connection
// waits out the hour-long delay.
TEST_P(RefusalWait, IsCutShortByAServerStop) {
    const bool useLoginEvent = GetParam();
    TFtpTestHost host({{"bob", "secret"}});
    // 3600 * 1000 is an hour, which would block Stop unless the wait ends at once.
    host.Server.FTPSecurityOptions.InvalidPassDelay = 3600 * 1000;
    std::promise<void> checked;
    if (useLoginEvent) {
        host.Server.UserAccounts = nullptr;
        host.Server.OnUserLogin = [&checked](TFTPServerContext&, const std::string&,
                                             const std::string&, bool& ok) {
            ok = false;
            checked.set_value();
        };
    } else {
        // On this path the refusal comes as an exception thrown after the account manager's check.
        host.Users.OnAfterAuthentication = [&checked](TCustomUserManager&, const std::string&,
                                                      std::string&, uint32_t&, int32_t&) {
            checked.set_value();
            throw ENetException("refused");
        };
    }
    host.Start();
    auto client = host.Connect();
    client->SendLine("USER bob");
    client->ReadReply();
    client->SendLine("PASS wrong");
    checked.get_future().wait();
    // Without the cut the stop would wait an hour for the connection thread.
    host.Stop();
    // The server must report inactive after Stop returns.
    EXPECT_FALSE(host.Server.Active());
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusalWait, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "LoginEvent" : "AccountManager");
});

// ---------------------------------------------------------------- after login

TEST(AfterLogin, AFailingSessionSetUpLeavesTheConnectionLoggedOut) {
    // The session set-up event throws for bob, so the login must fail with 500 and leave the
    // connection logged out.
    TFtpTestHost host({{"bob", "secret"}});
    std::mutex mutex;
    std::vector<std::string> passwordsSeen;
    host.Server.OnAfterUserLogin = [&](TFTPServerContext& context) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            passwordsSeen.push_back(context.LoginPassword);
        }
        if (context.LoginUser == "bob") {
            throw ENetException("no root folder for bob");
        }
    };
    host.Start();
    auto client = host.Connect();
    client->SendLine("USER bob");
    client->ReadReply();
    client->SendLine("PASS secret");
    EXPECT_EQ(client->ReadLine(), "500 no root folder for bob");
    client->SendLine("REIN");
    EXPECT_EQ(client->ReadLine(), "530 Not logged in.");
    std::lock_guard<std::mutex> lock(mutex);
    // The password is never kept in the connection state.
    EXPECT_EQ(passwordsSeen, std::vector<std::string>{""});
}

TEST(AfterLogin, AFailingSuccessBannerLeavesTheConnectionLoggedOut) {
    TFtpTestHost host({{"bob", "secret"}});
    host.Server.AllowAnonymousLogin = true;
    std::atomic<int> sessions{0};
    // A throwing success banner turns the accepted password into 503 and a logged-out connection.
    host.Server.OnLoginSuccessBanner = [](TFTPServerContext&, TReply&) {
        throw ENetException("no banner today");
    };
    host.Server.OnAfterUserLogin = [&sessions](TFTPServerContext&) { ++sessions; };
    host.Start();
    auto client = host.Connect();
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"USER anonymous", "331 Anonymous login OK, send e-mail as password."},
        {"PASS me@example.org", "503 no banner today"},
        {"REIN", "530 Not logged in."}};
    for (const auto& [line, reply] : steps) {
        client->SendLine(line);
        EXPECT_EQ(client->ReadReply(), std::vector<std::string>{reply}) << line;
    }
    // The session set-up event never runs when the success banner fails.
    EXPECT_EQ(sessions.load(), 0);
}

TEST(AfterLogin, BannersAndClientIdReachTheHost) {
    TFtpTestHost host({{"bob", "secret"}});
    host.Server.AllowAnonymousLogin = true;
    std::mutex mutex;
    std::string clientID;
    // The test expects the engine to keep its 230 code and take only the banner text.
    host.Server.OnLoginSuccessBanner = [](TFTPServerContext&, TReply& reply) {
        reply.SetReplyNumber(200, "Welcome, guest.");
    };
    host.Server.OnLoginFailureBanner = [](TFTPServerContext&, TReply& reply) {
        reply.Text.Clear();
        reply.Text.Add("Go away.");
    };
    host.Server.OnQuitBanner = [](TFTPServerContext&, TReply& reply) {
        reply.Text.Add("See you.");
    };
    host.Server.OnClientID = [&](TFTPServerContext&, const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        clientID = id;
    };
    // With one allowed attempt, the first wrong password is final: 421 with the failure banner's
    // text.
    host.Server.FTPSecurityOptions.PasswordAttempts = 1;
    host.Start();

    auto client = host.Connect();
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"CLNT my client  1.0", {"200 Noted."}},
        {"USER anonymous", {"331 Anonymous login OK, send e-mail as password."}},
        {"PASS me@example.org", {"230 Welcome, guest."}},
        {"QUIT", {"221-Goodbye.", "221 See you."}}};
    for (const auto& [line, reply] : steps) {
        client->SendLine(line);
        EXPECT_EQ(client->ReadReply(), reply) << line;
    }
    EXPECT_TRUE(client->WaitClosed(10000));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The client ID reaches the event as sent, double space included.
        EXPECT_EQ(clientID, "my client  1.0");
    }

    auto refused = host.Connect();
    refused->SendLine("USER bob");
    refused->ReadReply();
    refused->SendLine("PASS wrong");
    EXPECT_EQ(refused->ReadLine(), "421 Go away.");
    EXPECT_TRUE(refused->WaitClosed(10000));
}

// An exception from the client ID event is answered 550 with its message.
TEST(AfterLogin, AFailingClientIdEventIsAnswered550) {
    TFtpTestHost host({{"bob", "secret"}});
    host.Server.OnClientID = [](TFTPServerContext&, const std::string&) {
        throw ENetException("not today");
    };
    host.Start();
    auto client = host.Connect();
    client->SendLine("CLNT x");
    EXPECT_EQ(client->ReadLine(), "550 not today");
}

// ---------------------------------------------------------------- disconnect

class TNotingUserManager : public TUserManager {
  public:
    // Called on connection threads, so Left is guarded by the mutex.
    void NoteUserDisconnect(const std::string& user) override {
        std::lock_guard<std::mutex> lock(mutex);
        Left.push_back(user);
    }
    std::mutex mutex;
    std::vector<std::string> Left;
};

// Three connections: bob refused, alice named without a password, and bob accepted. Only the
// accepted one must be reported as leaving.
TEST(Disconnect, OnlyAUserWhoLoggedInIsReportedAsLeaving) {
    TFtpTestHost host({});
    TNotingUserManager users;
    {
        // The accounts are locked while bob's account is added.
        auto lock = users.Accounts().Lock();
        TUserAccount& bob = users.Accounts().AddAccount();
        bob.UserName = "bob";
        bob.Password = "secret";
    }
    host.Server.UserAccounts = &users;
    host.Start();
    {
        auto refused = host.Connect();
        refused->SendLine("USER bob");
        refused->ReadReply();
        refused->SendLine("PASS wrong");
        EXPECT_EQ(refused->ReadReplyCode(), 530);
        refused->SendLine("QUIT");
        refused->ReadReply();
        EXPECT_TRUE(refused->WaitClosed(10000));
    }
    {
        auto named = host.Connect();
        named->SendLine("USER alice");
        named->ReadReply();
        named->SendLine("QUIT");
        named->ReadReply();
        EXPECT_TRUE(named->WaitClosed(10000));
    }
    {
        auto accepted = host.Login("bob", "secret");
        accepted->SendLine("QUIT");
        accepted->ReadReply();
        EXPECT_TRUE(accepted->WaitClosed(10000));
    }
    host.Stop();  // every disconnect step has run
    // The host was declared before users, so it outlives them. Clearing the pointer keeps it from
    // referring to the destroyed manager.
    host.Server.UserAccounts = nullptr;
    std::lock_guard<std::mutex> lock(users.mutex);
    EXPECT_EQ(users.Left, std::vector<std::string>{"bob"});
}

}  // namespace
