// The bounds that keep a client from holding the server: the login and idle
// time-outs of a control connection, the stall time-out of a transfer, and
// the bound on lines queued during a transfer. The time-outs are set short
// here; the engine's own defaults are "none".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FtpCommandTestKit.h"
#include "FtpTestHost.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

const char* const kLoginTimeOut = "421 Login time-out: closing control connection.";
const char* const kIdleTimeOut = "421 Idle time-out: closing control connection.";

std::string Last(const std::vector<std::string>& reply) {
    return reply.empty() ? std::string() : reply.back();
}

// The lines a client still receives until the server ends the connection
// (a reset counts as an end).
std::vector<std::string> LinesUntilClosed(TLoopbackClient& client) {
    std::vector<std::string> lines;
    try {
        while (std::optional<std::string> line = client.TryReadLine()) {
            lines.push_back(*line);
        }
    } catch (const std::runtime_error&) {
        lines.push_back("<no close>");
    }
    return lines;
}

class FTPBounds : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = std::make_unique<TFtpTestHost>(std::vector<TFtpTestHost::TAccount>{{"u", "p"}});
        host_->Server.DefaultDataPort = 0;
    }
    void Start(int64_t loginMs, int64_t idleMs) {
        host_->Server.LoginTimeout = loginMs;
        host_->Server.IdleTimeout = idleMs;
        host_->Start();
    }
    // A file far larger than the socket buffers, without disk use.
    std::string BigFile(off_t size = 256LL * 1024 * 1024) {
        const std::string name = "big.bin";
        int fd = ::open((host_->Root() + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return name;
    }

    std::unique_ptr<TFtpTestHost> host_;
};

struct TStallCase {
    const char* Name;
    int LoginMs, IdleMs;
    bool LogIn;
    // What the client does until the server answers or closes; returns the
    // lines it read.
    std::function<std::vector<std::string>(TLoopbackClient&)> Act;
    const char* Expected;
};

std::vector<std::string> Nothing(TLoopbackClient&) {
    return {};
}

// NOOP every 100 ms until the server answers otherwise.
std::vector<std::string> Noops(TLoopbackClient& client) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        client.SendLine("NOOP");
        lines.push_back(Last(client.ReadReply()));
        if (lines.back().compare(0, 3, "421") == 0) {
            break;
        }
    }
    return lines;
}

// One byte of a line every 100 ms (the line never ends in time) until the
// server speaks.
std::vector<std::string> Trickle(TLoopbackClient& client) {
    for (int i = 0; i < 100 && client.NothingWithin(100); ++i) {
        client.Send(i < 4 ? std::string(1, "NOOP"[i]) : std::string(" "));
    }
    return {};
}

TEST_F(FTPBounds, ConnectionsThatDoNotMoveOnAreAnswered421AndFreeTheirSlot) {
    const std::vector<TStallCase> cases = {
        {"silent before login", 300, 0, false, Nothing, kLoginTimeOut},
        {"commands but no login", 600, 0, false, Noops, kLoginTimeOut},
        {"silent after login", 0, 300, true, Nothing, kIdleTimeOut},
        {"a line sent byte by byte", 0, 400, true, Trickle, kIdleTimeOut},
    };
    for (const TStallCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        host_->Server.MaxConnections = 1;
        Start(GuardMs(c.LoginMs), GuardMs(c.IdleMs));
        std::unique_ptr<TLoopbackClient> client =
            c.LogIn ? host_->Login("u", "p") : host_->Connect();
        std::vector<std::string> lines = c.Act(*client);
        for (const std::string& line : LinesUntilClosed(*client)) {
            lines.push_back(line);
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.Expected);
        // The one slot is free again.
        EXPECT_TRUE(Eventually([&] {
            auto next = host_->Connect(false);
            return next->ReadLine().compare(0, 3, "220") == 0;
        }));
        host_.reset();
    }
}

TEST_F(FTPBounds, CompletedCommandsKeepALoggedInConnectionOpen) {
    Start(0, GuardMs(1000));
    auto client = host_->Login("u", "p");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(GuardMs(2500));
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(GuardMs(200)));
        client->SendLine("NOOP");
        ASSERT_EQ(Last(client->ReadReply()), "200 NOOP Command successful.");
    }
}

TEST_F(FTPBounds, TheLoginClockNoLongerRunsOnceLoggedInAndStartsAgainAtREIN) {
    Start(GuardMs(400), 0);
    auto client = host_->Login("u", "p");
    std::this_thread::sleep_for(std::chrono::milliseconds(GuardMs(600)));
    client->SendLine("NOOP");
    EXPECT_EQ(Last(client->ReadReply()), "200 NOOP Command successful.");
    client->SendLine("REIN");
    EXPECT_EQ(client->ReadReplyCode(), 220);
    EXPECT_EQ(LinesUntilClosed(*client), std::vector<std::string>{kLoginTimeOut});
}

TEST_F(FTPBounds, TransfersThatMoveNoByteEndWith426AndTheSessionGoesOn) {
    const std::string big = BigFile();
    Start(0, GuardMs(400));
    auto client = host_->Login("u", "p");
    for (const char* command : {"RETR", "STOR"}) {
        SCOPED_TRACE(command);
        // The client opens the data connection and then neither reads nor
        // sends nor closes it.
        auto data = OpenPassiveData(*client);
        client->SendLine(std::string(command) + " " + (command[0] == 'R' ? big : "up.bin"));
        EXPECT_EQ(client->ReadReplyCode(), 150);
        EXPECT_EQ(Last(client->ReadReply()), "426 Data connection closed abnormally.");
        EXPECT_TRUE(data->WaitClosed());
        client->SendLine("NOOP");
        EXPECT_EQ(Last(client->ReadReply()), "200 NOOP Command successful.");
    }
}

TEST_F(FTPBounds, TimeOutsBeyondTheClocksRangeEndNothingEarly) {
    // Milliseconds that no clock of nanoseconds can hold.
    Start(INT64_MAX, INT64_MAX);
    auto client = host_->Login("u", "p");
    auto data = OpenPassiveData(*client);
    client->SendLine("STOR late.bin");
    EXPECT_EQ(client->ReadReplyCode(), 150);
    // The transfer waits for its first byte longer than one look at its
    // bounds (a second).
    std::this_thread::sleep_for(1500ms);
    data->Send("late");
    data->Close();
    EXPECT_EQ(Last(client->ReadReply()), "226 Closing data connection.");
    client->SendLine("NOOP");
    EXPECT_EQ(Last(client->ReadReply()), "200 NOOP Command successful.");
}

TEST_F(FTPBounds, ADownloadSlowerThanTheTimeOutButAlwaysMovingCompletes) {
    const std::string content(6 * 1024 * 1024, 'z');
    WriteFileText(host_->Root() + "/slow.bin", content);
    Start(0, GuardMs(600));
    auto client = host_->Login("u", "p");
    auto data = OpenPassiveData(*client);
    client->SendLine("RETR slow.bin");
    EXPECT_EQ(client->ReadReplyCode(), 150);
    size_t received = 0;
    while (received < content.size()) {
        std::this_thread::sleep_for(50ms);
        received += data->ReadBytes(std::min<size_t>(128 * 1024, content.size() - received)).size();
    }
    EXPECT_TRUE(data->WaitClosed());
    EXPECT_EQ(Last(client->ReadReply()), "226 Closing data connection.");
}

TEST_F(FTPBounds, LinesQueuedDuringATransferAreBounded) {
    const std::string big = BigFile();
    Start(0, 0);
    // Under the bound: every line runs after the transfer's final reply.
    auto client = host_->Login("u", "p");
    auto data = OpenPassiveData(*client);
    client->SendLine("RETR " + big);
    EXPECT_EQ(client->ReadReplyCode(), 150);
    std::string burst;
    for (int i = 0; i < TFTPServer::MaxQueuedLines - 1; ++i) {
        burst += "NOOP\r\n";
    }
    client->Send(burst + "ABOR\r\n");
    EXPECT_EQ(Last(client->ReadReply()), "426 Data connection closed abnormally.");
    EXPECT_EQ(Last(client->ReadReply()), "226 Closing data connection.");
    for (int i = 0; i < TFTPServer::MaxQueuedLines - 1; ++i) {
        ASSERT_EQ(Last(client->ReadReply()), "200 NOOP Command successful.") << i;
    }

    // Past it, by count or by size: 421 and the end of the connection.
    const std::vector<std::pair<const char*, std::string>> floods = {
        {"many short lines", std::string(TFTPServer::MaxQueuedLines + 1, 'x')},
        {"fewer long lines", std::string(TFTPServer::MaxQueuedBytes / 4000 + 1, 'y')},
    };
    for (const auto& [name, lines] : floods) {
        SCOPED_TRACE(name);
        auto flooding = host_->Login("u", "p");
        auto stalled = OpenPassiveData(*flooding);
        flooding->SendLine("RETR " + big);
        EXPECT_EQ(flooding->ReadReplyCode(), 150);
        const std::string argument(lines[0] == 'x' ? 0 : 4000, 'a');
        std::string flood;
        for (size_t i = 0; i < lines.size(); ++i) {
            flood += "NOOP " + argument + "\r\n";
        }
        flooding->Send(flood);
        EXPECT_EQ(LinesUntilClosed(*flooding),
                  std::vector<std::string>{
                      "421 Too many commands during a transfer: closing control connection."});
    }
}

}  // namespace
