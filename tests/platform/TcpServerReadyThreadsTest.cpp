// Threads made ready before any connection needs them: a new connection is
// served by a thread that existed before it arrived, the ready count is made
// up again while the connections live, the caps on waiting threads and on
// connections hold over the ready count, and a stop ends the ready threads
// at once, leaving none.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LoopbackClient.h"
#include "ProcessThreads.h"
#include "TcpServer.h"
#include "TestTimeouts.h"

namespace {

// Greets with "hi" and echoes lines; notes the thread of every connection.
struct TReadyServer {
    TTCPServer server;
    std::mutex mutex;
    std::vector<pid_t> servedBy;

    TReadyServer(int ready, int maxIdle) {
        server.AddBinding("127.0.0.1", 0);
        server.ReadyThreads = ready;
        server.MaxIdleThreads = maxIdle;
        server.IdleThreadTimeout = 600000;  // no kept thread ends during a test
        server.OnConnect = [this](TContext& c) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                servedBy.push_back(gettid());
            }
            c.Connection()->WriteLn("hi");
        };
        server.OnExecute = [](TContext& c) {
            c.Connection()->WriteLn("> " + c.Connection()->ReadLn());
        };
    }
    std::unique_ptr<TLoopbackClient> Connect() {
        auto client = std::make_unique<TLoopbackClient>("127.0.0.1", server.BoundPort());
        EXPECT_EQ(client->ReadLine(), "hi");
        return client;
    }
    pid_t ServedBy(size_t number) {
        std::lock_guard<std::mutex> lock(mutex);
        return servedBy.at(number);
    }
    // `idle` threads wait, and besides them and `live` connection threads
    // the process has only the threads it had without connection threads
    // (`base`: its own, the server's listener and thread makers).
    bool SettlesTo(int idle, int live, size_t base) {
        return Eventually([&] {
            return server.IdleThreadCount() == idle &&
                   ThreadIds().size() == base + static_cast<size_t>(idle + live);
        });
    }
};

// The threads of this process while a server that keeps threads ready is
// on, less its connection threads: the process's own and the server's fixed
// ones (its listener and thread makers).
size_t BaseThreads() {
    TTCPServer bare;
    bare.AddBinding("127.0.0.1", 0);
    bare.ReadyThreads = 1;
    bare.OnExecute = [](TContext&) {};
    bare.SetActive(true);
    EXPECT_TRUE(Eventually([&] { return bare.IdleThreadCount() == 1 && bare.ThreadCount() == 1; }));
    const size_t count = ThreadIds().size() - 1;
    bare.SetActive(false);
    return count;
}

TEST(TcpServerReadyThreads, ConnectionsAreServedByThreadsMadeBeforeThem) {
    const size_t base = BaseThreads();
    TReadyServer s(3, 64);
    s.server.SetActive(true);
    // Ready before any connection came; each connection finds a thread that
    // was there before it came, and the ready count is made up again while
    // the connections live.
    std::vector<std::unique_ptr<TLoopbackClient>> clients;
    std::set<pid_t> serving;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(s.SettlesTo(3, i, base)) << "before connection " << i;
        const std::set<pid_t> before = ThreadIds();
        clients.push_back(s.Connect());
        EXPECT_EQ(before.count(s.ServedBy(i)), 1u) << "connection " << i;
        serving.insert(s.ServedBy(i));
    }
    // No two live connections share a thread.
    EXPECT_EQ(serving.size(), 5u);
    EXPECT_TRUE(s.SettlesTo(3, 5, base));
    for (auto& client : clients) {
        client->SendLine("x");
        EXPECT_EQ(client->ReadLine(), "> x");
    }
}

TEST(TcpServerReadyThreads, TheCapOnWaitingThreadsHoldsOverTheReadyCount) {
    const size_t base = BaseThreads();
    TReadyServer s(8, 2);
    s.server.SetActive(true);
    ASSERT_TRUE(s.SettlesTo(2, 0, base));
    {
        std::vector<std::unique_ptr<TLoopbackClient>> clients;
        for (int i = 0; i < 5; ++i) clients.push_back(s.Connect());
        ASSERT_TRUE(s.SettlesTo(2, 5, base));
    }
    // The five threads whose connections ended find the cap reached: they end.
    EXPECT_TRUE(s.SettlesTo(2, 0, base));
    EXPECT_EQ(s.server.ConnectionCount(), 0);
}

TEST(TcpServerReadyThreads, NoMoreAreReadyThanConnectionsMayBeServed) {
    const size_t base = BaseThreads();
    TReadyServer s(8, 64);
    s.server.MaxConnections = 2;
    s.server.SetActive(true);
    ASSERT_TRUE(s.SettlesTo(2, 0, base));
    auto client = s.Connect();
    client->SendLine("z");
    EXPECT_EQ(client->ReadLine(), "> z");
}

TEST(TcpServerReadyThreads, StopEndsReadyThreadsAtOnceAndLeavesNone) {
    const size_t own = OwnThreads();
    const size_t base = BaseThreads();
    TReadyServer s(4, 64);
    s.server.SetActive(true);
    ASSERT_TRUE(s.SettlesTo(4, 0, base));
    // One of them serves a connection that is still open at the stop.
    auto client = s.Connect();
    ASSERT_TRUE(s.SettlesTo(4, 1, base));

    // Ready threads wait without a time limit: only the stop's wake-up ends them.
    auto stopped = std::async(std::launch::async, [&] { s.server.SetActive(false); });
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(GuardMs(10000))),
              std::future_status::ready);
    EXPECT_EQ(s.server.IdleThreadCount(), 0);
    EXPECT_EQ(s.server.ConnectionCount(), 0);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(Eventually([&] { return ThreadIds().size() == own; }));

    // Switched on again, it makes them anew and serves as before.
    s.server.SetActive(true);
    ASSERT_TRUE(s.SettlesTo(4, 0, base));
    auto again = s.Connect();
    again->SendLine("y");
    EXPECT_EQ(again->ReadLine(), "> y");
}

}  // namespace
