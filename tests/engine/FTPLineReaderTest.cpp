// The control connection's line reader: the Telnet filter on its own, then
// the same behaviour over a real loopback connection (answers, urgent data,
// over-long and cut lines, unknown commands and what they echo).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "FTPLineReader.h"
#include "FtpCommandTestKit.h"
#include "FtpTestHost.h"

using namespace std::string_literals;

namespace {

// Checks the request-line reader in two layers. TFTPLineParser is fed raw bytes and must report
// one complete line, the Telnet answers it owes, how many bytes it used and whether the line was
// over the limit; each case is a row run through one parameterized test. The wire fixture starts a
// test host, records each dispatched line and each client ID through server hooks under a mutex,
// and checks replies over loopback. DirectReader builds one accepted connection by hand and calls
// ReadRequestLine itself, with a time-out of 0 to poll and without one to block.
struct TParseCase {
    const char* Name;
    std::string Input;
    std::string Line;
    // Bytes the parser queued to send back to the client, read through TakeAnswers.
    std::string Answers;
    // Feed stops right after the first line's end, so in "USER a\r\nPASS b\r\n" this is 8 and the
    // second line is left unread.
    size_t Consumed;  // bytes used for the first line
};

// Cases print as their name (never as raw bytes, which hold addresses).
void PrintTo(const TParseCase& c, std::ostream* os) {
    *os << c.Name;
}

class TelnetFilter : public ::testing::TestWithParam<TParseCase> {};

TEST_P(TelnetFilter, GivesTheLineAndTheAnswers) {
    const TParseCase& c = GetParam();
    // Built with the server's own limit; every case here is short, so TooLong must stay false.
    TFTPLineParser parser(TFTPServer::MaxRequestLineLength);
    size_t used = parser.Feed(c.Input);
    ASSERT_TRUE(parser.Complete());
    EXPECT_EQ(parser.Line(), c.Line);
    EXPECT_EQ(parser.TakeAnswers(), c.Answers);
    EXPECT_EQ(used, c.Consumed);
    EXPECT_FALSE(parser.TooLong());
}

// A std::string, so cases can be joined with + and can keep embedded NUL bytes such as the one in
// CrNul.
const std::string IAC = "\xff"s;

// Worked counts: InterruptDropsUpToDataMark uses 2 typed bytes, the two-byte interrupt, Z, the
// two-byte mark and the 6 bytes of ABOR CRLF, 13 in all, and only ABOR survives because everything
// before the mark is dropped. EraseCharacter turns RETR into RET before X arrives, giving RETX. In
// LfAfterIacEndsLine the LF after a lone IAC still ends the line at 4 bytes, while in
// LfInSubnegotiationDoesNot the LF is removed with the subnegotiation and only the X line ends it,
// at 8. The refusals echo the option byte that was offered.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetFilter,
    ::testing::Values(
        TParseCase{"CrLf", "NOOP\r\n", "NOOP", "", 6},
        TParseCase{"LfAlone", "NOOP\n", "NOOP", "", 5},
        TParseCase{"CrNul", "NOOP\r\0"s, "NOOP", "", 6},
        TParseCase{"LoneCrStays", "AB\rC\n", "AB\rC", "", 5},
        TParseCase{"DoubledIac", "A" + IAC + IAC + "B\r\n",
                   "A\xff"
                   "B",
                   "", 6},
        TParseCase{"InterruptDropsUpToDataMark",
                   "XY" + IAC + "\xf4Z" + IAC +
                       "\xf2"
                       "ABOR\r\n",
                   "ABOR", "", 13},
        TParseCase{"WillIsRefused", IAC + "\xfb\x18NOOP\r\n", "NOOP", IAC + "\xfe\x18", 9},
        TParseCase{"DoIsRefused", IAC + "\xfd\x01NOOP\r\n", "NOOP", IAC + "\xfc\x01", 9},
        TParseCase{"WontAndDontGetNoAnswer", IAC + "\xfc\x01" + IAC + "\xfe\x01X\n", "X", "", 8},
        TParseCase{"AbortOutput", IAC + "\xf5NOOP\r\n", "NOOP", IAC + "\xf4" + IAC + "\xf2", 8},
        TParseCase{"EraseCharacter", "RETR" + IAC + "\xf7X\r\n", "RETX", "", 9},
        TParseCase{"EraseLine", "ABC" + IAC + "\xf8NOOP\r\n", "NOOP", "", 11},
        TParseCase{"SubnegotiationRemoved", "NO" + IAC + "\xfa\x18\x00xterm"s + IAC + "\xf0OP\r\n",
                   "NOOP", "", 17},
        TParseCase{"LfAfterIacEndsLine", "AB" + IAC + "\n", "AB", "", 4},
        TParseCase{"LfInSubnegotiationDoesNot", IAC + "\xfa\x18\n" + IAC + "\xf0X\n", "X", "", 8},
        TParseCase{"PipelinedLinesOneAtATime", "USER a\r\nPASS b\r\n", "USER a", "", 8},
        TParseCase{"HighBytesPassUnchanged", "CLNT \xe9t\xe9\r\n", "CLNT \xe9t\xe9", "", 10}),
    [](const auto& info) { return std::string(info.param.Name); });

// Checks both sides of the limit: a line of exactly MaxRequestLineLength bytes is kept, one byte
// more sets TooLong and leaves Line empty. In both cases Feed stops after that line's CRLF (length
// + 2), leaving NOOP for a later call.
TEST(TelnetFilterLimit, ALineLongerThanTheLimitIsDroppedUpToItsEnd) {
    for (size_t length : {TFTPServer::MaxRequestLineLength, TFTPServer::MaxRequestLineLength + 1}) {
        TFTPLineParser parser(TFTPServer::MaxRequestLineLength);
        std::string input(length, 'A');
        input += "\r\nNOOP\r\n";
        size_t used = parser.Feed(input);
        ASSERT_TRUE(parser.Complete());
        EXPECT_EQ(used, length + 2);
        bool tooLong = length > TFTPServer::MaxRequestLineLength;
        EXPECT_EQ(parser.TooLong(), tooLong) << length;
        EXPECT_EQ(parser.Line().size(), tooLong ? 0 : length);
    }
}

TEST(TelnetFilterLimit, AnIncompleteLineWaitsForMoreBytes) {
    // Feed takes every byte of an unfinished line and holds a trailing CR until its LF comes. It
    // then stops right after the LF, so only 1 of the 5 bytes of "\nNEXT" is used.
    TFTPLineParser parser;
    EXPECT_EQ(parser.Feed("NO"), 2u);
    EXPECT_FALSE(parser.Complete());
    EXPECT_EQ(parser.Feed("OP\r"), 3u);
    EXPECT_FALSE(parser.Complete());
    EXPECT_EQ(parser.Feed("\nNEXT"), 1u);
    EXPECT_TRUE(parser.Complete());
    EXPECT_EQ(parser.Line(), "NOOP");
}

// ---------------------------------------------------------------- on the wire

class LineReaderWire : public ::testing::Test {
  protected:
    // Both hooks append under the mutex, which Dispatched and ClientIDs also take, because the
    // test reads the same vectors the hooks write.
    void SetUp() override {
        host.Server.OnBeforeCommandHandler = [this](TCmdTCPServer&, std::string& line, TContext&) {
            std::lock_guard<std::mutex> lock(mutex);
            dispatched.push_back(line);
        };
        host.Server.OnClientID = [this](TFTPServerContext&, const std::string& id) {
            std::lock_guard<std::mutex> lock(mutex);
            clientIDs.push_back(id);
        };
        host.Start();
    }
    // Returns a copy made under the lock, so callers can iterate over it without holding the lock.
    std::vector<std::string> Dispatched() {
        std::lock_guard<std::mutex> lock(mutex);
        return dispatched;
    }
    std::vector<std::string> ClientIDs() {
        std::lock_guard<std::mutex> lock(mutex);
        return clientIDs;
    }

    // One account, bob with password secret, which the pipelined test logs in with.
    TFtpTestHost host{TFtpTestHost::TAccount{"bob", "secret"}};
    std::mutex mutex;
    std::vector<std::string> dispatched;
    std::vector<std::string> clientIDs;
};

TEST_F(LineReaderWire, TelnetOptionsAreRefusedOnTheWire) {
    auto client = host.Connect();
    // Three negotiations ahead of NOOP: their answers come back in the order sent and before the
    // reply line, 3 + 3 + 4 = 10 bytes.
    client->Send(IAC + "\xfb\x18" + IAC + "\xfd\x01" + IAC + "\xf5NOOP\r\n");
    EXPECT_EQ(client->ReadBytes(10),
              IAC + "\xfe\x18" + IAC + "\xfc\x01" + IAC + "\xf4" + IAC + "\xf2");
    EXPECT_EQ(client->ReadLine(), "200 NOOP Command successful.");
}

TEST_F(LineReaderWire, UrgentDataMarkAfterInterruptReachesTheReader) {
    auto client = host.Connect();
    // What a client sends for ABOR: typed bytes, IAC IP, then IAC and the
    // data mark as urgent data, then the command.
    client->Send("garbage" + IAC + "\xf4" + IAC);
    // Only the data mark travels as urgent data; the reader must still see it there to end the
    // discard that the interrupt began, so the typed garbage is dropped.
    client->SendUrgent('\xf2');
    client->Send("ABOR\r\n");
    // Waiting for the reply makes sure ABOR has been dispatched before the recorded lines are
    // read.
    client->ReadReply();
    ASSERT_FALSE(Dispatched().empty());
    EXPECT_EQ(Dispatched().back(), "ABOR");
}

TEST_F(LineReaderWire, DoubledIacReachesTheCommandAsOneByte) {
    auto client = host.Connect();
    client->SendLine("CLNT a" + IAC + IAC + "b");
    EXPECT_EQ(client->ReadLine(), "200 Noted.");
    // The hook receives the doubled IAC as a single 0xff byte between a and b.
    EXPECT_EQ(ClientIDs(), std::vector<std::string>{"a\xff"
                                                    "b"});
}

TEST_F(LineReaderWire, PipelinedCommandsInOnePacketAreAnsweredInOrder) {
    auto client = host.Connect();
    // All five commands go out in one write, and each reply must come back in command order,
    // REIN's 220 last.
    client->Send("USER bob\r\nPASS secret\r\nCLNT one\r\nNOOP\r\nREIN\r\n");
    EXPECT_EQ(client->ReadLine(), "331 User name okay, need password.");
    EXPECT_EQ(client->ReadLine(), "230 User logged in, proceed.");
    EXPECT_EQ(client->ReadLine(), "200 Noted.");
    EXPECT_EQ(client->ReadLine(), "200 NOOP Command successful.");
    EXPECT_EQ(client->ReadLine(), "220 Service ready for new user.");
}

TEST_F(LineReaderWire, AnOverLongLineIsRefusedAndTheConnectionStaysUsable) {
    auto client = host.Connect();
    // The CLNT line is over-long: it gets 500, the client-ID hook never runs, and the NOOP that
    // follows in the same write is still answered.
    client->Send("CLNT " + std::string(20000, 'x') + "\r\nNOOP\r\n");
    EXPECT_EQ(client->ReadReplyCode(), 500);
    EXPECT_EQ(client->ReadLine(), "200 NOOP Command successful.");
    EXPECT_TRUE(ClientIDs().empty());
}

TEST_F(LineReaderWire, ALineCutOffByTheCloseIsNotRun) {
    auto client = host.Connect();
    // No line end comes before the half-close. The server reaches end of input mid-line and
    // closes, and the partial CLNT must reach neither the hook nor the dispatcher.
    client->Send("CLNT cut");
    client->ShutdownWrite();
    EXPECT_TRUE(client->WaitClosed(10000));
    EXPECT_TRUE(ClientIDs().empty());
    for (const std::string& line : Dispatched()) {
        EXPECT_NE(line, "CLNT cut");
    }
}

// A transfer looks at the control connection and may read part of a line;
// the rest of it is then waited for under the read time-out, as for any
// line, and not like a new request on an idle connection.
TEST(CutLineAfterTransfer, EndsTheConnectionAfterTheReadTimeout) {
    TFtpTestHost host{TFtpTestHost::TAccount{"bob", "secret"}};
    // A short read time-out, set on each connection as it is accepted, so the unfinished line ends
    // the session quickly.
    host.Server.OnConnect = [](TContext& context) { context.Connection()->ReadTimeout = 50; };
    host.Start();
    auto control = host.Login("bob", "secret");
    auto data = OpenPassiveData(*control);
    control->SendLine("STOR cut.txt");
    EXPECT_EQ(control->ReadReplyCode(), 150);
    // Only NOO, never finished, so once the 226 is sent the wait for the rest of the line runs
    // out.
    control->Send("NOO");
    data->Send("payload");
    data->Close();
    EXPECT_EQ(control->ReadReplyCode(), 226);
    EXPECT_TRUE(control->WaitClosed(10000));
}

TEST_F(LineReaderWire, EmptyLinesGetNoReply) {
    auto client = host.Connect();
    // The two empty lines are dropped without a reply, so the first reply read is the NOOP's.
    client->Send("\r\n\r\nNOOP\r\n");
    EXPECT_EQ(client->ReadLine(), "200 NOOP Command successful.");
}

// Sent is the raw line with its terminator; Reply is the single line expected back.
struct TUnknownCase {
    const char* Name;
    std::string Sent;
    std::string Reply;
};

void PrintTo(const TUnknownCase& c, std::ostream* os) {
    *os << c.Name;
}

// Reuses the wire fixture's host and hooks and adds the case as the test parameter.
class UnknownCommands : public LineReaderWire,
                        public ::testing::WithParamInterface<TUnknownCase> {};

TEST_P(UnknownCommands, AreAnsweredOnOneLineThatEchoesThemSafely) {
    auto client = host.Connect();
    client->Send(GetParam().Sent);
    // ReadLine takes exactly one line, so a reply split by an echoed CR would leave bytes behind
    // that the NOOP check below then catches.
    EXPECT_EQ(client->ReadLine(), GetParam().Reply);
    // Nothing else was sent for it: the next answer is the NOOP's.
    client->SendLine("NOOP");
    EXPECT_EQ(client->ReadLine(), "200 NOOP Command successful.");
}

// The first word, ended by a space or tab, is upper-cased and the rest is kept. CR and NUL do not
// end it, so "foo\rbar" is upper-cased whole and the CR is then shown as a space, giving FOO BAR.
INSTANTIATE_TEST_SUITE_P(Cases, UnknownCommands,
                         ::testing::Values(TUnknownCase{"FirstWordUpperCased", "foo bar\r\n",
                                                        "500 'FOO bar': command not understood."},
                                           TUnknownCase{"TabEndsTheFirstWord", "foo\tbar\r\n",
                                                        "500 'FOO\tbar': command not understood."},
                                           TUnknownCase{"LoneCrIsNotEchoed", "foo\rbar\r\n",
                                                        "500 'FOO BAR': command not understood."},
                                           TUnknownCase{"NulIsNotEchoed", "foo\0bar\r\n"s,
                                                        "500 'FOO BAR': command not understood."},
                                           TUnknownCase{"CommandWithoutDelimiter", "NOOPX\r\n",
                                                        "500 'NOOPX': command not understood."},
                                           TUnknownCase{"MicWithoutTls", "mic abc\r\n",
                                                        "500 'MIC abc': command not understood."}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A lone CR stays in a request line, so it can reach the current directory;
// the directory echoed by PWD and CDUP must still be one reply line.
TEST(EchoedDirectory, ControlBytesOfTheCurrentDirectoryAreNotEchoed) {
    TFtpTestHost host{TFtpTestHost::TAccount{"bob", "secret"}};
    // A hook that leaves the path as it came, so the CR sent with CWD stays in the current
    // directory.
    host.Server.OnChangeDirectory = [](TFTPServerContext&, std::string&) {};
    host.Start();
    auto client = host.Login("bob", "secret");
    // PWD and CDUP echo the CR as a space; going up from /a\rb/c gives /a b/.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"CWD /a\rb/c\r\n", "250 CWD Command successful."},
        {"PWD\r\n", "257 \"/a b/c\" is working directory."},
        {"CDUP\r\n", "250 \"/a b/\" is working directory."},
        {"NOOP\r\n", "200 NOOP Command successful."}};
    for (const auto& [sent, reply] : steps) {
        client->Send(sent);
        // ReadReply returns every line of one reply, so comparing it with a one-element vector
        // proves the echo was not split.
        EXPECT_EQ(client->ReadReply(), std::vector<std::string>{reply}) << sent;
    }
}

}  // namespace

namespace {

// A control connection made by hand, to call the reader directly.
class DirectReader : public ::testing::Test {
  protected:
    // Port 0 lets the system pick a free port, read back with BoundPort; the accepted side is
    // wrapped in a context tied to server, which ReadRequestLine then reads from.
    void SetUp() override {
        listener.Bind("127.0.0.1", 0);
        listener.Listen();
        client = TTCPConnection::ConnectTo("127.0.0.1", listener.BoundPort(), 10000);
        auto accepted = listener.Accept(10000);
        ASSERT_NE(accepted, nullptr);
        context = std::make_unique<TFTPServerContext>(std::move(accepted), server);
    }
    // Sends bytes and waits until the server side has them buffered.
    void Send(const std::string& bytes) {
        client->Write(bytes);
        // Waiting until the bytes are buffered lets a poll with time-out 0 see them.
        ASSERT_TRUE(context->Connection()->WaitForInput(10000));
    }

    TFTPServer server;
    TTCPListener listener;
    std::unique_ptr<TTCPConnection> client;
    std::unique_ptr<TFTPServerContext> context;
};

TEST_F(DirectReader, APollDoesNotWaitForTheRestOfALine) {
    Send("NO");
    // A time-out of 0 polls: with only NO there it returns an empty string and keeps the two
    // bytes, which the next call joins with OP.
    EXPECT_EQ(server.ReadRequestLine(*context, 0), "");
    Send("OP\r\nCLNT x\r\n");
    EXPECT_EQ(server.ReadRequestLine(*context, 0), "NOOP");
    // CLNT x came in the same write and is returned from the buffer without new input; after it
    // nothing is left, so the next poll is empty.
    EXPECT_EQ(server.ReadRequestLine(*context, 0), "CLNT x");
    EXPECT_EQ(server.ReadRequestLine(*context, 0), "");
    // The blocking read goes on with a line begun during a poll.
    Send("RE");
    EXPECT_EQ(server.ReadRequestLine(*context, 0), "");
    Send("IN\r\n");
    // Without a time-out the read blocks, and it completes the RE that the poll kept.
    EXPECT_EQ(server.ReadRequestLine(*context), "REIN");
}

TEST_F(DirectReader, ALineBegunDuringAPollAndCutByTheCloseIsDropped) {
    Send("QU");
    EXPECT_EQ(server.ReadRequestLine(*context, 0), "");
    // IT is written without waiting for it to arrive, then the client is destroyed, which closes
    // its side.
    client->Write("IT");
    client.reset();
    // The blocking read meets the close before a line end and returns empty; QUIT is never given
    // back, and the server side is no longer connected.
    EXPECT_EQ(server.ReadRequestLine(*context), "");
    EXPECT_FALSE(context->Connection()->Connected());
}

}  // namespace
