#include <gtest/gtest.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EnvironmentScope.h"
#include "Eventually.h"
#include "FakeSyslogDaemon.h"
#include "SyslogLink.h"
#include "TempDir.h"
#include "TestCaseLabel.h"

namespace {

constexpr char kIdent[] = "syslogtest";

struct TDaemonKind {
    const char* name;
    int type;
};
const TDaemonKind kDatagram{"datagram", SOCK_DGRAM};
const TDaemonKind kStream{"stream", SOCK_STREAM};

void PrintTo(const TDaemonKind& kind, std::ostream* out) {
    *out << kind.name;
}

// "<number> " and then `size` letters: the number tells which message it is,
// the letters show a cut or a mix.
std::string Numbered(int number, size_t size) {
    return std::to_string(number) + " " + std::string(size, static_cast<char>('a' + number % 26));
}

// Each message parsed; fails the test on one that is not in the daemon's
// usual form under our ident and pid.
std::vector<TSyslogMessage> Parsed(const std::vector<std::string>& messages) {
    std::vector<TSyslogMessage> parsed;
    for (const std::string& message : messages) {
        parsed.push_back(ParseSyslogMessage(message));
        EXPECT_TRUE(parsed.back().Valid) << message.substr(0, 80);
        EXPECT_EQ(parsed.back().Ident, kIdent);
        EXPECT_EQ(parsed.back().Pid, ::getpid());
    }
    return parsed;
}

// The number of a message made by Numbered() that arrived whole, or -1.
int WholeNumber(const TSyslogMessage& message) {
    const size_t space = message.Text.find(' ');
    if (space == std::string::npos || space == 0 || space > 9 ||
        message.Text.find_first_not_of("0123456789") != space) {
        return -1;
    }
    const int number = std::stoi(message.Text.substr(0, space));
    return message.Text == Numbered(number, message.Text.size() - space - 1) ? number : -1;
}

class SyslogLinkTest : public ::testing::Test {
  protected:
    std::unique_ptr<TFakeSyslogDaemon> StartDaemon(int type) {
        return std::make_unique<TFakeSyslogDaemon>(socketPath_, type);
    }

    // Sends until a message reaches `daemon`: the link may still hold the
    // connection to a daemon gone before, and connects at most once a
    // second. What arrived is taken away.
    static bool Reach(TFakeSyslogDaemon& daemon) {
        return Eventually(
            [&] {
                SendToSyslog(kIdent, LOG_INFO, "probe");
                return !daemon.Take().empty();
            },
            std::chrono::milliseconds(50));
    }

    // The messages of `daemon` until there are `count` of them (fewer when
    // they do not come).
    static std::vector<std::string> Receive(TFakeSyslogDaemon& daemon, size_t count) {
        std::vector<std::string> all;
        Eventually([&] {
            for (std::string& message : daemon.Take()) all.push_back(std::move(message));
            return all.size() >= count;
        });
        return all;
    }

    TTempDir dir_{"syslog"};
    const std::string socketPath_ = dir_ / "log";
    TEnvironmentScope socketVariable_{"QUAYLON_SYSLOG_SOCKET", socketPath_};
};

class SyslogLinkKindTest : public SyslogLinkTest,
                           public ::testing::WithParamInterface<TDaemonKind> {};

std::string KindLabel(const ::testing::TestParamInfo<TDaemonKind>& info) {
    return CaseLabel(info.param.name);
}

TEST_P(SyslogLinkKindTest, EachMessageArrivesWholeInTheDaemonsUsualForm) {
    auto daemon = StartDaemon(GetParam().type);
    ASSERT_TRUE(Reach(*daemon));
    struct Sent {
        int level;
        std::string text;
        std::string received;
    } sent[] = {
        {LOG_INFO, "quaylon Démarrage du service ", "quaylon Démarrage du service "},
        {LOG_ERR, "two\r\nlines", "two\r\nlines"},
        {LOG_WARNING, std::string("cut at a NUL\0 not sent", 22), "cut at a NUL"},
        {LOG_INFO, "", ""},
        {LOG_ERR, std::string(20000, 'x'), std::string(20000, 'x')},
    };
    for (const Sent& s : sent) SendToSyslog(kIdent, s.level, s.text);
    const std::vector<TSyslogMessage> received = Parsed(Receive(*daemon, std::size(sent)));
    ASSERT_EQ(received.size(), std::size(sent));
    for (size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].Priority, LOG_DAEMON | sent[i].level) << i;
        EXPECT_EQ(received[i].Text, sent[i].received) << i;
    }
    EXPECT_EQ(daemon->Unended(), "");
}

// The size of a socket's send buffer unless the program sets its own.
size_t DefaultSendBuffer() {
    std::ifstream in("/proc/sys/net/core/wmem_default");
    size_t size = 0;
    return in >> size ? size : 212992;
}

// The daemon stops reading while messages keep coming, small ones and ones
// larger than a socket's whole buffer (on a stream, such a message is taken
// in part): no send waits for it, and once it reads again it has only whole
// messages, in order, and every message sent since.
TEST_P(SyslogLinkKindTest, ADaemonThatStopsReadingHoldsUpNoSendAndGetsNoCutMessage) {
    auto daemon = StartDaemon(GetParam().type);
    ASSERT_TRUE(Reach(*daemon));

    // Far more than any socket buffer holds.
    constexpr int kCalls = 1000;
    const size_t largeSize = 2 * DefaultSendBuffer();
    std::atomic<int> calls{0};
    std::thread sender([&] {
        for (int i = 0; i < kCalls; ++i) {
            SendToSyslog(kIdent, LOG_INFO, Numbered(i, i % 7 == 0 ? largeSize : 300));
            ++calls;
        }
    });
    const bool neverHeld = Eventually([&] { return calls == kCalls; });
    const int returnedInTime = calls;
    // A sender held up by the daemon is let go before the test ends.
    std::vector<std::string> received;
    while (calls < kCalls) {
        for (std::string& message : daemon->Take()) received.push_back(std::move(message));
    }
    sender.join();
    ASSERT_TRUE(neverHeld) << returnedInTime << " of " << kCalls << " sends returned";

    for (std::string& message : daemon->Take()) received.push_back(std::move(message));
    const size_t whileQuiet = received.size();
    // Its queue was full: some messages were dropped.
    EXPECT_LT(whileQuiet, static_cast<size_t>(kCalls));

    constexpr int kAfter = 20;
    for (int i = kCalls; i < kCalls + kAfter; ++i) {
        SendToSyslog(kIdent, LOG_INFO, Numbered(i, 300));
        const std::vector<std::string> more = Receive(*daemon, 1);
        received.insert(received.end(), more.begin(), more.end());
    }
    std::vector<int> numbers;
    for (const TSyslogMessage& message : Parsed(received)) {
        numbers.push_back(WholeNumber(message));
        ASSERT_NE(numbers.back(), -1) << "a cut message: " << message.Text.substr(0, 80);
        if (numbers.size() > 1) {
            ASSERT_LT(numbers[numbers.size() - 2], numbers.back()) << "out of order";
        }
    }
    ASSERT_GE(numbers.size(), static_cast<size_t>(kAfter));
    const std::vector<int> last(numbers.end() - kAfter, numbers.end());
    for (int i = 0; i < kAfter; ++i) EXPECT_EQ(last[i], kCalls + i);
    EXPECT_EQ(daemon->Unended(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SyslogLinkKindTest, ::testing::Values(kDatagram, kStream),
                         KindLabel);

// The daemon goes away (its socket closed and its file removed) and comes
// back on a socket made anew, of its own kind or the other: messages sent
// meanwhile are dropped without waiting, and the link finds the new socket
// (at the next attempt that the once-a-second rule allows).
struct TRestart {
    TDaemonKind before, after;
};

void PrintTo(const TRestart& restart, std::ostream* out) {
    *out << restart.before.name << " to " << restart.after.name;
}

class SyslogLinkRestartTest : public SyslogLinkTest,
                              public ::testing::WithParamInterface<TRestart> {};

TEST_P(SyslogLinkRestartTest, ADaemonThatComesBackGetsMessagesAgain) {
    auto daemon = StartDaemon(GetParam().before.type);
    ASSERT_TRUE(Reach(*daemon));
    daemon.reset();
    for (int i = 0; i < 3; ++i) SendToSyslog(kIdent, LOG_INFO, "while away");
    daemon = StartDaemon(GetParam().after.type);
    ASSERT_TRUE(Reach(*daemon));
    for (int i = 0; i < 3; ++i) SendToSyslog(kIdent, LOG_INFO, Numbered(i, 100));
    std::vector<int> numbers;
    for (const TSyslogMessage& message : Parsed(Receive(*daemon, 3)))
        numbers.push_back(WholeNumber(message));
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Restarts, SyslogLinkRestartTest,
                         ::testing::Values(TRestart{kDatagram, kDatagram},
                                           TRestart{kStream, kStream}, TRestart{kDatagram, kStream},
                                           TRestart{kStream, kDatagram}),
                         [](const ::testing::TestParamInfo<TRestart>& info) {
                             return CaseLabel(std::string(info.param.before.name) + " to " +
                                              info.param.after.name);
                         });

// Threads send at once, in rounds, messages of which some take the stream
// several pieces: every message reaches the daemon whole, once, and those
// of one thread in the order it sent them. Each round waits until the
// daemon has read the one before, so that no message has to be dropped.
TEST_F(SyslogLinkTest, MessagesOfManyThreadsOnAStreamStayWholeAndInOrder) {
    auto daemon = StartDaemon(SOCK_STREAM);
    ASSERT_TRUE(Reach(*daemon));
    constexpr int kThreads = 4, kRounds = 30;
    // A round holds two large messages: well within a socket's buffer.
    auto text = [](int thread, int round) {
        const int number = round * kThreads + thread;
        return Numbered(number, (round + thread) % 2 == 0 ? 40000 : 100);
    };
    std::barrier start(kThreads);
    std::atomic<int> roundsRead{0};
    std::atomic<bool> abandoned{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                start.arrive_and_wait();
                SendToSyslog(kIdent, LOG_INFO, text(t, round));
                while (roundsRead <= round && !abandoned)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (abandoned)
                    return;
            }
        });
    }
    std::vector<std::string> received;
    for (int round = 0; round < kRounds; ++round) {
        const bool read = Eventually([&] {
            for (std::string& message : daemon->Take()) received.push_back(std::move(message));
            return received.size() >= static_cast<size_t>((round + 1) * kThreads);
        });
        if (!read) {
            abandoned = true;
            break;
        }
        roundsRead = round + 1;
    }
    for (auto& thread : threads) thread.join();

    ASSERT_EQ(received.size(), static_cast<size_t>(kThreads * kRounds));
    std::vector<int> nextRound(kThreads, 0);
    for (const TSyslogMessage& message : Parsed(received)) {
        const int number = WholeNumber(message);
        ASSERT_NE(number, -1) << "a cut or mixed message: " << message.Text.substr(0, 80);
        const int thread = number % kThreads;
        EXPECT_EQ(number / kThreads, nextRound[thread]) << "thread " << thread;
        ++nextRound[thread];
    }
    EXPECT_EQ(daemon->Unended(), "");
}

}  // namespace
