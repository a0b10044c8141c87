// Connection threads are joined as soon as they end: a server that keeps no
// threads ready runs nothing but its listener, which makes the threads its
// connections want and joins each one that ends, with no further connection
// to wake it; a thread that ends before the thread that made it holds its
// handle is joined too; and with a maker, a stream of threads that end while
// others are made leaves none unjoined.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LoopbackClient.h"
#include "ProcessThreads.h"
#include "TcpServer.h"

namespace {

// Greets with "hi" and echoes lines; notes the thread of its last
// connection, and runs `onThreadMade` where the server has made a thread
// and does not hold its handle yet.
class TJoinServer : public TTCPServer {
  public:
    std::atomic<pid_t> lastServedBy{0};
    std::function<void()> onThreadMade;

    TJoinServer() {
        AddBinding("127.0.0.1", 0);
        OnConnect = [this](TContext& c) {
            lastServedBy = gettid();
            c.Connection()->WriteLn("hi");
        };
        OnExecute = [](TContext& c) { c.Connection()->WriteLn("> " + c.Connection()->ReadLn()); };
    }
    ~TJoinServer() override { SetActive(false); }

    // One connection served and closed by the client.
    void OneConnection() {
        TLoopbackClient client("127.0.0.1", BoundPort());
        EXPECT_EQ(client.ReadLine(), "hi");
        client.SendLine("x");
        EXPECT_EQ(client.ReadLine(), "> x");
    }

  protected:
    void ConnectionThreadMade() noexcept override {
        if (onThreadMade)
            onThreadMade();
    }
};

TEST(TcpServerThreadJoin, WithoutReadyThreadsOnlyTheListenerRunsAndJoinsEveryThreadThatEnds) {
    const struct {
        const char* ending;
        int maxIdle;
        int idleTimeout;
    } cases[] = {
        {"with its connection", 0, 600000},
        {"after its idle time", 1, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        const size_t own = OwnThreads();
        TJoinServer server;
        server.MaxIdleThreads = c.maxIdle;
        server.IdleThreadTimeout = c.idleTimeout;
        server.SetActive(true);
        // No thread maker waits beside the listener.
        EXPECT_TRUE(Eventually([&] { return ThreadIds().size() == own + 1; }));

        server.OneConnection();
        // Joined with no other connection coming to wake the listener.
        EXPECT_TRUE(
            Eventually([&] { return server.ThreadCount() == 0 && ThreadIds().size() == own + 1; }));
        // And the next connection gets a thread of its own again.
        server.OneConnection();
        EXPECT_TRUE(Eventually([&] { return server.ThreadCount() == 0; }));
    }
}

TEST(TcpServerThreadJoin, AThreadThatEndsBeforeItsHandleIsHeldIsJoined) {
    TJoinServer server;
    server.MaxIdleThreads = 0;  // a thread ends with its connection
    std::atomic<bool> held{false};
    std::atomic<bool> endedFirst{false};
    // The first thread made is held back from the server until it has
    // served its connection and ended.
    server.onThreadMade = [&] {
        if (held.exchange(true))
            return;
        endedFirst = Eventually([&] {
            const pid_t thread = server.lastServedBy;
            return thread != 0 && ThreadIds().count(thread) == 0;
        });
    };
    server.SetActive(true);
    server.OneConnection();
    EXPECT_TRUE(Eventually([&] { return server.ThreadCount() == 0; }));
    EXPECT_TRUE(endedFirst);
}

TEST(TcpServerThreadJoin, ThreadsEndingWhileTheMakerMakesOthersAreAllJoined) {
    constexpr int kReady = 2;
    constexpr int kClients = 8;
    constexpr int kWaves = 10;
    TJoinServer server;
    server.ReadyThreads = kReady;
    server.MaxIdleThreads = kReady;  // threads beyond the ready ones end
    server.IdleThreadTimeout = 600000;
    // Each thread made gets a moment to serve and end before the server
    // holds its handle.
    server.onThreadMade = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    server.SetActive(true);
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) clients.emplace_back([&] { server.OneConnection(); });
        for (std::thread& t : clients) t.join();
        // No later end comes to join the last threads of the wave.
        ASSERT_TRUE(Eventually([&] {
            return server.ConnectionCount() == 0 && server.IdleThreadCount() == kReady &&
                   server.ThreadCount() == kReady;
        })) << "wave "
            << wave;
    }
}

}  // namespace
