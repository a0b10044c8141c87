// The FTP server component: its defaults and validating setters, the state
// of a new connection, the greeting, handler items stored ahead of the
// table, the shared fallback replies and the reset of REIN.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FtpTestHost.h"
#include "ReplyFTP.h"

namespace {

// A server that was never activated: besides the property defaults, its command handler table is
// still empty, while the StoredHandler test finds 74 items once Start has built it. The help reply
// carries no reply at all until something sets one.
TEST(FTPServerComponent, StartsWithItsDefaults) {
    TFTPServer server;
    EXPECT_EQ(server.DefaultPort, 21);
    EXPECT_EQ(server.DefaultDataPort, 20);
    EXPECT_EQ(server.AnonymousAccounts, (TStringList{"anonymous", "ftp", "guest"}));
    EXPECT_FALSE(server.AllowAnonymousLogin);
    EXPECT_TRUE(server.AnonymousPassStrictCheck);
    EXPECT_EQ(server.DirFormat, ftpdfUnix);
    EXPECT_EQ(server.PathProcessing, ftpOSDependent);
    EXPECT_EQ(server.PASVBoundPortMin(), 0);
    EXPECT_EQ(server.PASVBoundPortMax(), 0);
    EXPECT_EQ(server.LoginTimeout, 0);
    EXPECT_EQ(server.IdleTimeout, 0);
    const TFTPSecurityOptions& o = server.FTPSecurityOptions;
    // Each group of security options is compared as one vector, so a failure prints every value
    // together: 3 password attempts and a 3000 delay.
    EXPECT_EQ(std::vector<uint32_t>({o.PasswordAttempts, o.InvalidPassDelay}),
              std::vector<uint32_t>({3, 3000}));
    // The seven flags are listed in declaration order; only the three same-IP and reserved-range
    // checks start switched on.
    EXPECT_EQ(std::vector<bool>({o.RequirePASVFromSameIP, o.RequirePORTFromSameIP,
                                 o.NoReservedRangePORT, o.BlockAllPORTTransfers,
                                 o.DisableSYSTCommand, o.DisableSTATCommand, o.PermitCCC}),
              std::vector<bool>({true, true, true, false, false, false, false}));
    EXPECT_EQ(server.ReplyUnknownSITCommand().FormattedLines(),
              TStringList{"500 Invalid SITE command."});
    EXPECT_EQ(server.Greeting().FormattedLines(), TStringList{"220 FTP Server ready."});
    EXPECT_EQ(server.ReplyUnknownCommand().CodeNumber(), 500);
    EXPECT_FALSE(server.HelpReply().HasReply());
    EXPECT_EQ(server.CommandHandlers().Count(), 0);
}

// One write to a passive-port bound. Min and MaxAfter are the bounds expected afterwards, whether
// the write was accepted or refused; a refused write must leave both unchanged.
struct TBoundStep {
    bool Max;  // which bound is written
    int32_t Value;
    const char* Error;  // null: accepted
    int32_t Min, MaxAfter;
};

// The steps share one server and run in order, so each expects the bounds left by the steps before
// it. Trace: min 5000 is accepted while max is still 0, then max 6000 is accepted. Min 6000 is
// refused because the minimum must stay strictly below the maximum, and max 5000 is refused for
// the same reason. Max 0 is refused once min is 5000, and negatives are refused for either bound.
// Min 0 is accepted, and after that max 1 is accepted because 1 > 0.
TEST(FTPServerComponent, PassiveBoundsKeepTheMinimumBelowTheMaximum) {
    TFTPServer server;
    const std::vector<TBoundStep> steps = {
        {false, 5000, nullptr, 5000, 0},
        {true, 6000, nullptr, 5000, 6000},
        {false, 6000, "PASVBoundPortMin must be less than PASVBoundPortMax.", 5000, 6000},
        {true, 0, "PASVBoundPortMax must be greater than PASVBoundPortMin.", 5000, 6000},
        {true, 5000, "PASVBoundPortMax must be greater than PASVBoundPortMin.", 5000, 6000},
        {true, -1, "Property can not be a negative number.", 5000, 6000},
        {false, -1, "Property can not be a negative number.", 5000, 6000},
        {false, 0, nullptr, 0, 6000},
        {true, 1, nullptr, 0, 1},
    };
    // Only EFTPServerException is caught, so any other exception type fails the whole test instead
    // of one step.
    for (const TBoundStep& step : steps) {
        std::optional<std::string> error;
        try {
            step.Max ? server.StorePASVBoundPortMax(step.Value)
                     : server.StorePASVBoundPortMin(step.Value);
        } catch (const EFTPServerException& e) {
            error = e.what();
        }
        const std::string label = (step.Max ? "max " : "min ") + std::to_string(step.Value);
        // An accepted step leaves error empty, and a null Error maps to the same empty string, so
        // one comparison covers both outcomes.
        EXPECT_EQ(error.value_or(""), step.Error ? step.Error : "") << label;
        EXPECT_EQ(server.PASVBoundPortMin(), step.Min) << label;
        EXPECT_EQ(server.PASVBoundPortMax(), step.MaxAfter) << label;
    }
}

// Without a TLS I/O handler, asking for explicit TLS throws ETLSServerSSLIOHandlerRequired and
// changes neither the setting nor the control port.
TEST(FTPServerComponent, TlsSettingNeedsATlsHandlerAndMovesTheDataPort) {
    TFTPServer server;
    EXPECT_THROW(server.ApplyUseTLS(utUseExplicitTLS), ETLSServerSSLIOHandlerRequired);
    EXPECT_EQ(server.UseTLS(), utNoTLSSupport);
    EXPECT_EQ(server.DefaultPort, 21);
    // Turning TLS off needs no handler and is accepted here.
    server.ApplyUseTLS(utNoTLSSupport);
    // A stored form may hold any value; only the data port follows it.
    server.Loading = true;
    // With Loading set, implicit TLS is accepted without a handler. It moves the data port from 20
    // to 989, and turning TLS off moves it back to 20.
    server.ApplyUseTLS(utUseImplicitTLS);
    EXPECT_EQ(server.DefaultDataPort, 989);
    server.ApplyUseTLS(utNoTLSSupport);
    EXPECT_EQ(server.DefaultDataPort, 20);
    // A data port set by hand to 2020 is no longer one of the two defaults, so switching to
    // implicit TLS leaves it alone.
    server.DefaultDataPort = 2020;
    server.ApplyUseTLS(utUseImplicitTLS);
    EXPECT_EQ(server.DefaultDataPort, 2020);
}

// ---------------------------------------------------------------- connection state

struct TStateSnapshot {
    // Most fields start at values no new connection should report (-1, LoggedIn true,
    // HasDataChannel true). If the event never filled the snapshot, the checks fail instead of
    // passing on defaults.
    std::string CurrentDir;
    int UserKind = -1;
    bool LoggedIn = true;
    int TransferType = -1, TransferMode = -1, FileStructure = -1;
    int MLSxFactsMask = -1;
    int UnixUMask = -1;
    std::vector<int> Deflate;
    bool HasDataChannel = true;
    bool DOSListingStyle = false;
    uint32_t PasswordAttempts = 0;
    // Urgent data in the stream; replies sent at once, not held for the
    // peer's acknowledgement of the previous one.
    int OOBInline = -1, NoDelay = -1;

    // Reads an int option from the connection's socket. It returns -1 when getsockopt fails, and
    // otherwise 1 for any non-zero value and 0 for zero, so callers can compare with 1 whatever
    // non-zero value the kernel stores.
    static int SocketOption(TFTPServerContext& c, int level, int name) {
        int value = 0;
        socklen_t size = sizeof value;
        if (getsockopt(c.Connection()->Handle(), level, name, &value, &size) != 0)
            return -1;
        return value != 0 ? 1 : 0;
    }

    // Copies the context's fields in one call. It runs on the server's connection thread, so
    // callers hold their own mutex around it. Deflate is packed as level, window bits, memory
    // level, strategy.
    static TStateSnapshot Of(TFTPServerContext& c) {
        TStateSnapshot s;
        s.OOBInline = SocketOption(c, SOL_SOCKET, SO_OOBINLINE);
        s.NoDelay = SocketOption(c, IPPROTO_TCP, TCP_NODELAY);
        s.CurrentDir = c.CurrentDir;
        s.UserKind = c.UserKind;
        s.LoggedIn = c.LoggedIn;
        s.TransferType = c.TransferType;
        s.TransferMode = c.TransferMode;
        s.FileStructure = c.FileStructure;
        s.MLSxFactsMask = c.MLSxFactsMask;
        s.UnixUMask = c.UnixUMask;
        s.Deflate = {c.DeflateLevel, c.DeflateWindowBits, c.DeflateMemLevel, c.DeflateStrategy};
        s.HasDataChannel = c.DataChannel != nullptr;
        s.DOSListingStyle = c.DOSListingStyle;
        s.PasswordAttempts = c.ConnectionSecurity.PasswordAttempts;
        return s;
    }
};

// Name labels the case. DirFormat and Facts are written to the server, Mask is the MLSxFactsMask
// the connection must start with, and DOS is the expected DOSListingStyle.
struct TNewConnectionCase {
    const char* Name;
    TFTPDirFormat DirFormat;
    TMLSDAttrs Facts;
    int Mask;
    bool DOS;
};

// Cases print as their name (never as raw bytes, which hold addresses).
void PrintTo(const TNewConnectionCase& c, std::ostream* os) {
    *os << c.Name;
}

class NewConnection : public ::testing::TestWithParam<TNewConnectionCase> {};

// The snapshot is taken in OnConnect on the connection thread, and the mutex guards seen between
// that thread and the checks below. The password-attempt count of 7 set on the server must reach
// the connection's own security state.
TEST_P(NewConnection, TakesTheServerSettings) {
    const TNewConnectionCase& c = GetParam();
    TFtpTestHost host({{"bob", "secret"}});
    host.Server.DirFormat = c.DirFormat;
    host.Server.MLSDFacts = c.Facts;
    host.Server.FTPSecurityOptions.PasswordAttempts = 7;
    std::mutex mutex;
    TStateSnapshot seen;
    host.Server.OnConnect = [&](TContext& context) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = TStateSnapshot::Of(static_cast<TFTPServerContext&>(context));
    };
    host.Start();
    host.Connect();
    std::lock_guard<std::mutex> lock(mutex);
    // A new connection starts at "/", not logged in, with type and mode 0, umask 22 and deflate
    // settings 7, 15, 8, 0. It has no data channel, and both socket options are switched on.
    EXPECT_EQ(seen.CurrentDir, "/");
    EXPECT_EQ(seen.UserKind, 0);
    EXPECT_FALSE(seen.LoggedIn);
    EXPECT_EQ(seen.TransferType, 0);
    EXPECT_EQ(seen.TransferMode, 0);
    EXPECT_EQ(seen.MLSxFactsMask, c.Mask);
    EXPECT_EQ(seen.UnixUMask, 22);
    EXPECT_EQ(seen.Deflate, (std::vector<int>{7, 15, 8, 0}));
    EXPECT_FALSE(seen.HasDataChannel);
    EXPECT_EQ(seen.DOSListingStyle, c.DOS);
    EXPECT_EQ(seen.PasswordAttempts, 7u);
    EXPECT_EQ(seen.OOBInline, 1);
    EXPECT_EQ(seen.NoDelay, 1);
}

// DOS and OSDependent both give a DOS listing style here. With no facts the mask is 7; the fact
// sets give 1039 and 2047, which both still hold those low three bits. The lambda makes each
// case's name its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewConnection,
    ::testing::Values(TNewConnectionCase{"Unix", ftpdfUnix, 0, 7, false},
                      TNewConnectionCase{"Dos", ftpdfDOS, 0, 7, true},
                      TNewConnectionCase{"OSDependent", ftpdfOSDependent, 0, 7, true},
                      TNewConnectionCase{"Eplf", ftpdfEPLF, 0, 7, false},
                      TNewConnectionCase{"PermsAndWin32", ftpdfUnix,
                                         static_cast<TMLSDAttrs>(MLSDAttrBit(mlsdPerms) |
                                                                 MLSDAttrBit(mlsdWin32Attributes)),
                                         1039, false},
                      TNewConnectionCase{"AllFacts", ftpdfCustom, 0xff, 2047, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// The login event sets values that differ from the defaults, and every command then appends a
// snapshot. Counting USER and PASS from the login, the third snapshot is taken as the one after
// REIN. The expected state shows REIN resets the directory, user kind, login, type and structure,
// but keeps mode, umask and facts mask.
TEST(Reinitialize, DropsTheLoginAndTransferSettingsButKeepsModeAndFacts) {
    // Declared before the host: its connection thread records until it stops.
    std::mutex mutex;
    std::vector<TStateSnapshot> afterCommands;
    TFtpTestHost host({{"bob", "secret"}});
    host.Server.OnAfterUserLogin = [](TFTPServerContext& c) {
        // The connection owns this session object through a unique_ptr.
        c.Data = std::make_unique<TFtpTestSession>("/nowhere");
        c.CurrentDir = "/pub";
        c.TransferType = 1;
        c.FileStructure = 1;
        c.TransferMode = 1;
        c.UnixUMask = 2;
        c.MLSxFactsMask = 15;
    };
    host.Server.OnAfterCommandHandler = [&](TCmdTCPServer&, TContext& context) {
        std::lock_guard<std::mutex> lock(mutex);
        afterCommands.push_back(TStateSnapshot::Of(static_cast<TFTPServerContext&>(context)));
    };
    host.Start();
    auto client = host.Login("bob", "secret");
    client->SendLine("REIN");
    EXPECT_EQ(client->ReadLine(), "220 Service ready for new user.");
    // The event runs after the reply; the next answer comes after it.
    client->SendLine("NOOP");
    client->ReadReply();
    std::lock_guard<std::mutex> lock(mutex);
    // ASSERT rather than EXPECT, so a short vector ends the test before it is indexed.
    ASSERT_GE(afterCommands.size(), 3u);
    const TStateSnapshot& s = afterCommands[2];
    EXPECT_EQ(s.CurrentDir, "/");
    EXPECT_EQ(s.UserKind, 0);
    EXPECT_FALSE(s.LoggedIn);
    EXPECT_EQ(s.TransferType, 0);
    EXPECT_EQ(s.FileStructure, 0);
    EXPECT_EQ(s.TransferMode, 1);
    EXPECT_EQ(s.UnixUMask, 2);
    EXPECT_EQ(s.MLSxFactsMask, 15);
}

// ---------------------------------------------------------------- greeting

TEST(Greeting, WithoutAnEventFollowsTheConnectEvent) {
    TFtpTestHost host({});
    std::vector<std::string> order;
    std::mutex mutex;
    host.Server.OnConnect = [&](TContext&) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("connect");
    };
    host.Start();
    // The test reads the greeting line itself here.
    auto client = host.Connect(false);
    EXPECT_EQ(client->ReadLine(), "220 FTP Server ready.");
    std::lock_guard<std::mutex> lock(mutex);
    // Only the connect event was recorded: the default greeting goes out with no greeting event
    // involved.
    EXPECT_EQ(order, std::vector<std::string>{"connect"});
}

// Change edits the greeting for one connection, Lines is the full reply the client must read, and
// Closes says whether the server hangs up after sending it.
struct TGreetingCase {
    const char* Name;
    std::function<void(TReply&)> Change;
    std::vector<std::string> Lines;
    bool Closes;
};

void PrintTo(const TGreetingCase& c, std::ostream* os) {
    *os << c.Name;
}

class GreetingEvent : public ::testing::TestWithParam<TGreetingCase> {};

// The event edits the reply that is about to be sent. The last check expects the server's own
// Greeting to still read "220 FTP Server ready.", so the edit stays with this connection. The
// connect event must fire exactly once whether or not the connection is then closed.
TEST_P(GreetingEvent, ChangesOnlyThisConnectionsGreeting) {
    TFtpTestHost host({});
    std::mutex mutex;
    int connects = 0;
    host.Server.OnGreeting = [&](TFTPServerContext&, TReply& reply) { GetParam().Change(reply); };
    host.Server.OnConnect = [&](TContext&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++connects;
    };
    host.Start();
    auto client = host.Connect(false);
    EXPECT_EQ(client->ReadReply(), GetParam().Lines);
    if (GetParam().Closes) {
        EXPECT_TRUE(client->WaitClosed(10000));
    } else {
        client->SendLine("NOOP");
        EXPECT_EQ(client->ReadReplyCode(), 200);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(host.Server.Greeting().FormattedLines(), TStringList{"220 FTP Server ready."});
}

// 421 replaces both number and text and closes the connection. An emptied text is filled from the
// reply table as "220 Ok". One added line turns the greeting into a two-line reply whose first
// line uses "220-".
INSTANTIATE_TEST_SUITE_P(
    Cases, GreetingEvent,
    ::testing::Values(
        TGreetingCase{"RefusalCloses",
                      [](TReply& r) { r.SetReplyNumber(421, "Closed for maintenance."); },
                      {"421 Closed for maintenance."},
                      true},
        TGreetingCase{
            "EmptiedTextComesFromTheTable", [](TReply& r) { r.Text.Clear(); }, {"220 Ok"}, false},
        TGreetingCase{"TwoLines",
                      [](TReply& r) { r.Text.Add("Second line."); },
                      {"220-FTP Server ready.", "220 Second line."},
                      false}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------- handler items

TEST(StoredHandler, AnItemAddedBeforeTheFirstActivationShadowsTheTable) {
    TFtpTestHost host({{"bob", "secret"}});
    // Added before the first Start, so activation builds the table around this stored item instead
    // of replacing it.
    TCommandHandler& md5 = host.Server.CommandHandlers().AddHandler();
    md5.Command = "MD5";
    host.Start();
    host.Stop();
    host.Start();  // a second activation does not build the table again
    int md5Items = 0;
    // Adding each comparison's bool to an int counts the matches.
    for (int i = 0; i < host.Server.CommandHandlers().Count(); ++i) {
        md5Items += host.Server.CommandHandlers()[i].Command == "MD5";
    }
    // Two MD5 items, the stored one and the built-in one; the second Start did not add a third.
    // The count of 74 includes both.
    EXPECT_EQ(md5Items, 2);
    EXPECT_EQ(host.Server.CommandHandlers().Count(), 74);
    EXPECT_EQ(host.Server.InTransferCommands().Count(), 2);
    EXPECT_EQ(host.Server.SITECommands().Count(), 9);
    EXPECT_EQ(host.Server.OPTSCommands().Count(), 2);
    EXPECT_EQ(host.Server.ListHandler->Command, "LIST");
    EXPECT_EQ(host.Server.NlstHandler->Command, "NLST");
    // The lower-case "md5" is answered with "200 Ok" without any login. The stored item, which has
    // only its Command set, answers in place of the built-in one.
    auto client = host.Connect();
    client->SendLine("md5 /any/file");
    EXPECT_EQ(client->ReadLine(), "200 Ok");
}

// ---------------------------------------------------------------- fallback replies

struct TFallbackCase {
    const char* Name;
    const char* Handler;
    std::function<void(TFTPServer&, TCommand&)> Apply;
    std::string Line;
};

void PrintTo(const TFallbackCase& c, std::ostream* os) {
    *os << c.Name;
}

class FallbackReply : public ::testing::TestWithParam<TFallbackCase> {};

// The server is activated directly on a loopback port 0 binding so its handler table gets built.
// The loop keeps the last item whose command matches.
TEST_P(FallbackReply, NamesTheHandlersCommand) {
    TFTPServer server;
    server.AddBinding("127.0.0.1", 0);
    server.SetActive(true);
    TCommandHandler* handler = nullptr;
    for (int i = 0; i < server.CommandHandlers().Count(); ++i) {
        if (server.CommandHandlers()[i].Command == GetParam().Handler) {
            handler = &server.CommandHandlers()[i];
        }
    }
    ASSERT_NE(handler, nullptr);
    TCommand command(*handler);
    GetParam().Apply(server, command);
    EXPECT_EQ(command.Reply().FormattedLines(), TStringList{GetParam().Line});
}

// The helpers name the handler's command where their text has one. NotImplemented and LocalError
// use 550, the 504 variant changes only the code, and Succeeded takes its code from the caller,
// 250 here.
INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackReply,
    ::testing::Values(TFallbackCase{"NotImplemented", "XCWD",
                                    [](TFTPServer& s, TCommand& c) { s.ReplyNotImplemented(c); },
                                    "550 \"XCWD\" Command not implemented."},
                      TFallbackCase{"LocalError", "RETR",
                                    [](TFTPServer& s, TCommand& c) { s.ReplyLocalError(c); },
                                    "550 Requested action aborted: local error in processing."},
                      TFallbackCase{"LocalError504", "MD5",
                                    [](TFTPServer& s, TCommand& c) { s.ReplyLocalError504(c); },
                                    "504 Requested action aborted: local error in processing."},
                      TFallbackCase{
                          "Succeeded", "CWD",
                          [](TFTPServer& s, TCommand& c) { s.ReplyCommandSucceeded(c, 250); },
                          "250 CWD Command successful."}),
    [](const auto& info) { return std::string(info.param.Name); });

// On a TReplyFTP, lines between the first and the last lose their code and gain one leading space.
// On a TReplyRFC the same call leaves every line with "211-" or "211 ".
TEST(FallbackReplyFormat, IndentedReplyAppliesToFtpRepliesOnly) {
    TReplyFTP ftp;
    ftp.SetReplyNumber(211, "Extensions supported:\nSIZE\nEnd");
    TFTPServer::UseIndentedReply(ftp);
    EXPECT_EQ(ftp.FormattedLines(), (TStringList{"211-Extensions supported:", " SIZE", "211 End"}));
    TReplyRFC rfc;
    rfc.SetReplyNumber(211, "a\nb\nc");
    TFTPServer::UseIndentedReply(rfc);
    EXPECT_EQ(rfc.FormattedLines(), (TStringList{"211-a", "211-b", "211 c"}));
}

}  // namespace
