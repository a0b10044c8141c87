// The command server over real loopback connections (system-chosen ports).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "CmdTCPServer.h"
#include "LoopbackClient.h"
#include "ReplyFTP.h"
#include "TestTimeouts.h"

namespace {

using Lines = std::vector<std::string>;

// Counts set-up runs and request reads.
class CountingServer : public TCmdTCPServer {
  public:
    // Atomic because server threads increment these counters while the test thread reads them.
    std::atomic<int> setUps{0};
    std::atomic<int> reads{0};
    // Deactivates here so server threads stop before this object's counters and overrides are
    // destroyed.
    ~CountingServer() override { SetActive(false); }
    std::string ReadRequestLine(TContext& context) override {
        ++reads;
        return TCmdTCPServer::ReadRequestLine(context);
    }

  protected:
    void SetUpHandlers() override { ++setUps; }
};

struct Served {
    CountingServer server;
    Served() {
        // Port 0 lets the system choose a free port, which BoundPort reports afterwards.
        server.AddBinding("127.0.0.1", 0);
        // Two handlers: NOOP answers 200, and QUIT answers 221 and then closes the connection.
        TCommandHandler& noop = server.CommandHandlers().AddHandler();
        noop.Command = "NOOP";
        noop.NormalReply().SetReplyNumber(200, "NOOP ok");
        TCommandHandler& quit = server.CommandHandlers().AddHandler();
        quit.Command = "QUIT";
        quit.NormalReply().SetReplyNumber(221, "Goodbye.");
        quit.Disconnect = true;
    }
    void Start() { server.SetActive(true); }
    std::unique_ptr<TLoopbackClient> Connect() {
        return std::make_unique<TLoopbackClient>("127.0.0.1", server.BoundPort());
    }
};

TEST(CmdTCPServer, DefaultReplies) {
    TCmdTCPServer server;
    struct Case {
        TReply& reply;
        Lines wire;
    } cases[] = {
        {server.ExceptionReply(), {"500 Unknown Internal Error"}},
        {server.Greeting(), {"200 Welcome"}},
        {server.HelpReply(), {"100 Help follows"}},
        {server.MaxConnectionReply(), {"300 Too many connections. Try again later."}},
        {server.ReplyUnknownCommand(), {"400 Unknown Command"}},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.reply.FormattedLines().Lines(), c.wire);
    }
    EXPECT_EQ(server.ReplyTexts().Count(), 0);
    EXPECT_EQ(server.CommandHandlers().Count(), 0);
}

TEST(CmdTCPServer, ConnectEventComesBeforeTheGreeting) {
    Served s;
    s.server.OnConnect = [](TContext& c) { c.Connection()->WriteLn("connected"); };
    // A text of two lines goes out as "220-" on the first line and "220 " on the last.
    s.server.Greeting().SetReplyCode("220", "QuaylonServer  prêt.\nsecond line");
    s.Start();
    auto c = s.Connect();
    EXPECT_EQ(c->ReadLine(), "connected");
    EXPECT_EQ(c->ReadReply(), (Lines{"220-QuaylonServer  prêt.", "220 second line"}));
}

TEST(CmdTCPServer, GreetingVariants) {
    struct Case {
        const char* code;
        const char* text;
        Lines first;  // the first reply the client gets (NOOP's when no greeting)
    } cases[] = {
        {"220", "", {"220 Ok"}},
        {"421", "", {"421 Permanent Error"}},
        {"", "", {"200 NOOP ok"}},
        {"", "text only", {"text only"}},
    };
    for (const Case& c : cases) {
        Served s;
        s.server.Greeting().SetReplyCode(c.code, c.text);
        s.Start();
        auto client = s.Connect();
        // With no code and no text, no greeting is sent, so the client sends NOOP to get a first
        // line to read.
        if (c.first.front() == "200 NOOP ok") {
            client->SendLine("NOOP");
        }
        EXPECT_EQ(client->ReadLine(), c.first.front()) << c.code << "/" << c.text;
        // The shared greeting was copied, never given the table's text.
        EXPECT_EQ(s.server.Greeting().Text.Count(), std::string(c.text).empty() ? 0 : 1);
    }
}

TEST(CmdTCPServer, UnknownCommands) {
    struct Case {
        int code;
        const char* text;
        Lines wire;
    } cases[] = {
        {400, "Unknown Command", {"400-Unknown Command", "400 FOO bar"}},
        {500, "", {"500 FOO bar"}},
    };
    for (const Case& c : cases) {
        Served s;
        s.server.ReplyUnknownCommand().SetReplyNumber(c.code, c.text);
        s.Start();
        auto client = s.Connect();
        client->ReadReply();
        client->SendLine("FOO bar");
        EXPECT_EQ(client->ReadReply(), c.wire);
        client->SendLine("NOOP");  // the connection stays usable
        EXPECT_EQ(client->ReadLine(), "200 NOOP ok");
    }
}

TEST(CmdTCPServer, EmptyLinesAreIgnoredAndPipelinedLinesAnswered) {
    Served s;
    std::atomic<int> before{0}, after{0};
    s.server.OnBeforeCommandHandler = [&](TCmdTCPServer&, std::string& line, TContext&) {
        ++before;
        if (line == "NOP") {
            line = "FOO";  // what is reported as unknown is the rewritten line
        }
    };
    s.server.OnAfterCommandHandler = [&](TCmdTCPServer&, TContext&) { ++after; };
    s.Start();
    auto c = s.Connect();
    c->ReadReply();
    // Traced: the two empty lines and the bare "\n" are skipped. NOOP, NOP (rewritten to FOO and
    // reported unknown), NOOP and QUIT follow, so each event fires four times.
    c->Send("\r\n\r\nNOOP\r\n\nNOP\r\nNOOP\r\nQUIT\r\n");
    EXPECT_EQ(c->ReadLine(), "200 NOOP ok");
    EXPECT_EQ(c->ReadReply(), (Lines{"400-Unknown Command", "400 FOO"}));
    EXPECT_EQ(c->ReadLine(), "200 NOOP ok");
    EXPECT_EQ(c->ReadLine(), "221 Goodbye.");
    EXPECT_TRUE(c->WaitClosed());
    // Deactivating waits for the connection's handling to end, so both counters are final when
    // read.
    s.server.SetActive(false);
    EXPECT_EQ(before.load(), 4);
    EXPECT_EQ(after.load(), 4);
}

TEST(CmdTCPServer, FailingCommandAnswersWithTheExceptionReply) {
    Served s;
    TCommandHandler& h = s.server.CommandHandlers().AddHandler();
    h.Command = "FAIL";
    // The exception's message becomes the text of the 500 reply, and the connection stays open.
    h.OnCommand = [](TCommand& c) { throw ENetException(c.ParamText + ": No such file"); };
    s.Start();
    auto c = s.Connect();
    c->ReadReply();
    c->SendLine("FAIL x.txt");
    EXPECT_EQ(c->ReadLine(), "500 x.txt: No such file");
    c->SendLine("NOOP");
    EXPECT_EQ(c->ReadLine(), "200 NOOP ok");
}

TEST(CmdTCPServer, GenericHelpIsAddedOnceWithASortedListing) {
    CountingServer server;
    server.AddBinding("127.0.0.1", 0);
    // At activation the server adds a generic help handler, which is enough to count as having
    // handlers.
    server.SetActive(true);  // only the help handler: activation needs no OnExecute
    ASSERT_EQ(server.CommandHandlers().Count(), 1);
    {
        TLoopbackClient c("127.0.0.1", server.BoundPort());
        c.ReadReply();
        c.SendLine("help");
        EXPECT_EQ(c.ReadLine(), "100 Help follows");
        EXPECT_EQ(c.ReadLine(), "Help");
        EXPECT_EQ(c.ReadLine(), "  Displays commands that the servers supports.");
        EXPECT_EQ(c.ReadLine(), "");
        EXPECT_EQ(c.ReadLine(), ".");
    }
    server.SetActive(false);
    // Activating again neither adds a second help handler nor runs SetUpHandlers again.
    server.SetActive(true);
    EXPECT_EQ(server.CommandHandlers().Count(), 1);
    EXPECT_EQ(server.setUps.load(), 1);

    TCmdTCPServer listed;
    for (auto [name, sup, visible, text] :
         {std::tuple{"zeta", "", true, "last"}, std::tuple{"Alpha", "*", true, "first\nsecond"},
          std::tuple{"hidden", "", false, "never"}}) {
        TCommandHandler& h = listed.CommandHandlers().AddHandler();
        h.Command = name;
        h.HelpSuperScript = sup;
        h.HelpVisible = visible;
        h.Description.SetText(text);
    }
    listed.AddBinding("127.0.0.1", 0);
    listed.SetActive(true);
    // Index 3 is the help handler, added after the three handlers above. Its listing is sorted
    // without regard to case (Alpha, Help, zeta), leaves out hidden handlers, appends the
    // superscript, indents each description line by two spaces and ends each entry with an empty
    // line.
    EXPECT_EQ(listed.CommandHandlers()[3].Response.Lines(),
              (Lines{"Alpha*", "  first", "  second", "", "Help",
                     "  Displays commands that the servers supports.", "", "zeta", "  last", ""}));
}

TEST(CmdTCPServer, NoHelpWithoutAHelpCode) {
    TCmdTCPServer server;
    // With an empty help code no help handler is added, so OnExecute is what allows activation
    // here.
    server.HelpReply().SetCode("");
    server.AddBinding("127.0.0.1", 0);
    server.OnExecute = [](TContext&) {};
    server.SetActive(true);
    EXPECT_EQ(server.CommandHandlers().Count(), 0);
}

TEST(CmdTCPServer, ActivationNeedsHandlersOrAnExecuteEvent) {
    TCmdTCPServer neither;
    neither.HelpReply().SetCode("");
    neither.AddBinding("127.0.0.1", 0);
    // With no handlers and no OnExecute, activation throws and the server stays inactive.
    EXPECT_THROW(neither.SetActive(true), ENetException);
    EXPECT_FALSE(neither.Active());
    Served withHandlers;
    EXPECT_NO_THROW(withHandlers.Start());
}

TEST(CmdTCPServer, ConnectionLimitRefusesWithTheReplyAndCloses) {
    Served s;
    s.server.MaxConnections = 2;
    s.server.Greeting().SetReplyNumber(220, "hello");
    // The "(5)" is only text; the limit in force is MaxConnections, which is 2.
    s.server.MaxConnectionReply().SetReplyNumber(300,
                                                 "Dépassement du nombre maximum de connexions (5)");
    s.Start();
    auto a = s.Connect();
    auto b = s.Connect();
    EXPECT_EQ(a->ReadLine(), "220 hello");
    EXPECT_EQ(b->ReadLine(), "220 hello");
    // The third connection goes beyond the limit of two: it gets the refusal reply and is then
    // closed.
    auto over = s.Connect();
    EXPECT_EQ(over->ReadLine(), "300 Dépassement du nombre maximum de connexions (5)");
    EXPECT_TRUE(over->WaitClosed());
    b->SendLine("NOOP");  // the served ones are untouched
    EXPECT_EQ(b->ReadLine(), "200 NOOP ok");
}

// Refused clients that already sent a line still read the whole reply and
// then the end of the stream, never a reset.
TEST(CmdTCPServer, RefusalReachesClientsThatAlreadySentALine) {
    Served s;
    s.server.MaxConnections = 1;
    s.server.Greeting().SetReplyNumber(220, "hello");
    s.server.MaxConnectionReply().SetReplyNumber(300, "full");
    s.Start();
    auto served = s.Connect();
    EXPECT_EQ(served->ReadLine(), "220 hello");
    // Repeated twenty times because the refusal races the client's own line, and the timing varies
    // from run to run.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto refused = s.Connect();
        refused->SendLine("USER someone");
        std::string received;
        char chunk[256];
        for (;;) {
            // Reads until recv returns 0, the orderly end of the stream; a reset would make recv
            // fail and the assertion catch it.
            pollfd p{refused->Fd(), POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, GuardMs(10000)), 0);
            const ssize_t n = ::recv(refused->Fd(), chunk, sizeof chunk, 0);
            ASSERT_GE(n, 0) << strerror(errno);
            if (n == 0) {
                break;
            }
            received.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(received, "300 full\r\n");
    }
}

TEST(CmdTCPServer, NoLimitServesEveryone) {
    Served s;
    s.server.Greeting().SetReplyNumber(220, "hello");
    s.Start();
    std::vector<std::unique_ptr<TLoopbackClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(s.Connect());
    }
    for (auto& c : clients) {
        EXPECT_EQ(c->ReadLine(), "220 hello");
    }
}

TEST(CmdTCPServer, SharedRepliesAreNeverWrittenByThreads) {
    Served s;
    // A second binding; the clients alternate between the two ports through BoundPort(i % 2).
    s.server.AddBinding("127.0.0.1", 0);
    s.server.MaxConnections = 3;
    s.server.Greeting().SetCode("220");  // text comes from the table
    s.server.MaxConnectionReply().ClearReply();
    s.server.MaxConnectionReply().SetCode("300");  // sent as the bare code
    s.Start();
    std::vector<std::thread> threads;
    std::atomic<int> greeted{0}, refused{0}, odd{0};
    // Clients are kept open so the three that are greeted hold their slots; of 24 connections, 3
    // are greeted and 21 refused.
    std::vector<std::unique_ptr<TLoopbackClient>> kept(24);
    for (int i = 0; i < 24; ++i) {
        threads.emplace_back([&, i] {
            kept[i] = std::make_unique<TLoopbackClient>("127.0.0.1", s.server.BoundPort(i % 2));
            std::string line = kept[i]->ReadLine();
            // "Ok" is the reply table's text for code 220, since the greeting was given only a
            // code.
            if (line == "220 Ok") {
                ++greeted;
            } else if (line == "300") {
                ++refused;
            } else {
                ++odd;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(greeted.load(), 3);
    EXPECT_EQ(refused.load(), 21);
    EXPECT_EQ(odd.load(), 0);
    // Both shared replies still have empty text, so the table's text went only into per-connection
    // copies.
    EXPECT_TRUE(s.server.Greeting().Text.Empty());
    EXPECT_TRUE(s.server.MaxConnectionReply().Text.Empty());
}

TEST(CmdTCPServer, IdleConnectionBlocksInsteadOfPolling) {
    Served s;
    s.Start();
    auto c = s.Connect();
    c->ReadReply();
    c->SendLine("NOOP");
    EXPECT_EQ(c->ReadLine(), "200 NOOP ok");
    int readsBefore = s.server.reads.load();
    // A loop that polled the idle connection would call the reader again
    // and again meanwhile.
    EXPECT_TRUE(c->NothingWithin(300));
    EXPECT_EQ(s.server.reads.load(), readsBefore);
    c->SendLine("NOOP");
    EXPECT_EQ(c->ReadLine(), "200 NOOP ok");
    // The next line costs exactly one more read.
    EXPECT_EQ(s.server.reads.load(), readsBefore + 1);
}

TEST(CmdTCPServer, StopEndsIdleConnections) {
    Served s;
    std::atomic<int> disconnected{0};
    s.server.OnDisconnect = [&](TContext&) { ++disconnected; };
    s.Start();
    auto a = s.Connect();
    auto b = s.Connect();
    a->ReadReply();
    b->ReadReply();
    s.server.SetActive(false);
    // OnDisconnect has fired for both idle connections by the time SetActive(false) returns.
    EXPECT_EQ(disconnected.load(), 2);
    EXPECT_TRUE(a->WaitClosed());
    EXPECT_TRUE(b->WaitClosed());
}

TEST(CmdTCPServer, FTPReplyClassesForDescendants) {
    class FtpLike : public TCmdTCPServer {
      public:
        // Passes a reply factory and a reply-table factory to the base class, so every reply the
        // server creates is of the FTP classes.
        FtpLike() : TCmdTCPServer(&ReplyClassOf<TReplyFTP>, &MakeRepliesFTP) {}
    } server;
    EXPECT_NE(dynamic_cast<TReplyFTP*>(&server.Greeting()), nullptr);
    EXPECT_NE(dynamic_cast<TRepliesFTP*>(&server.ReplyTexts()), nullptr);
    EXPECT_NE(dynamic_cast<TReplyFTP*>(&server.CommandHandlers().AddHandler().NormalReply()),
              nullptr);
}

}  // namespace
