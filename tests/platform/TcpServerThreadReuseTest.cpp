// Connection threads kept for the next connection: a thread whose connection
// ended serves the next one and starts it clean, the waiting threads are
// capped, end after their idle time and at once when the server stops, and
// never count as connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LoopbackClient.h"
#include "TcpServer.h"
#include "TestTimeouts.h"

namespace {

// Connection threads that have ended: each notes its end on the way out.
std::atomic<int> gThreadsEnded{0};
struct TEndNote {
    bool armed = false;
    ~TEndNote() {
        if (armed)
            ++gThreadsEnded;
    }
};
thread_local TEndNote tEndNote;

// Greets with "hi", echoes lines, and notes which thread served each
// connection.
struct TReuseServer {
    TTCPServer server;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    // Run in the connect step of every connection (optional).
    std::function<void(size_t number)> onConnect;

    TReuseServer() {
        gThreadsEnded = 0;
        server.AddBinding("127.0.0.1", 0);
        server.OnConnect = [this](TContext& c) {
            tEndNote.armed = true;
            size_t number;
            {
                std::lock_guard<std::mutex> lock(mutex);
                number = threads.size();
                threads.push_back(std::this_thread::get_id());
            }
            if (onConnect)
                onConnect(number);
            c.Connection()->WriteLn("hi");
        };
        server.OnExecute = [](TContext& c) {
            c.Connection()->WriteLn("> " + c.Connection()->ReadLn());
        };
    }
    std::thread::id ThreadOf(size_t number) {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.at(number);
    }
    std::unique_ptr<TLoopbackClient> Connect() {
        auto client = std::make_unique<TLoopbackClient>("127.0.0.1", server.BoundPort());
        EXPECT_EQ(client->ReadLine(), "hi");
        return client;
    }
    // The connection is served: a line comes back.
    static void ExpectEcho(TLoopbackClient& client, const std::string& line) {
        client.SendLine(line);
        EXPECT_EQ(client.ReadLine(), "> " + line);
    }
    // One connection served and closed; true once its thread waits.
    bool OneConnectionCameAndWent() {
        Connect()->SendLine("first");
        return SettlesTo(1);
    }
    // Waits until the last connection has ended and `idle` threads wait.
    bool SettlesTo(int idle) {
        return Eventually(
            [&] { return server.ConnectionCount() == 0 && server.IdleThreadCount() == idle; });
    }
};

TEST(TcpServerThreadReuse, AThreadWhoseConnectionEndedServesTheNextOne) {
    TReuseServer s;
    s.server.SetActive(true);
    ASSERT_TRUE(s.OneConnectionCameAndWent());

    auto second = s.Connect();
    EXPECT_EQ(s.ThreadOf(1), s.ThreadOf(0));
    EXPECT_EQ(s.server.IdleThreadCount(), 0);
    // A connection arriving while the kept thread is busy gets a thread of
    // its own: no two live connections share one.
    auto third = s.Connect();
    EXPECT_NE(s.ThreadOf(2), s.ThreadOf(1));
    for (auto* client : {second.get(), third.get()}) {
        s.ExpectEcho(*client, "x");
    }
}

TEST(TcpServerThreadReuse, AWaitingThreadIsNoConnectionForTheLimit) {
    TReuseServer s;
    s.server.MaxConnections = 1;
    s.server.SetActive(true);
    ASSERT_TRUE(s.OneConnectionCameAndWent());
    // Refused connections get no greeting: this one is served.
    auto second = s.Connect();
    s.ExpectEcho(*second, "x");
    EXPECT_EQ(s.server.ConnectionCount(), 1);
}

TEST(TcpServerThreadReuse, WaitingThreadsAreCappedAndEndAfterTheirIdleTime) {
    TReuseServer s;
    s.server.MaxIdleThreads = 2;
    s.server.IdleThreadTimeout = 600000;
    s.server.SetActive(true);
    {
        std::vector<std::unique_ptr<TLoopbackClient>> clients;
        for (int i = 0; i < 5; ++i) clients.push_back(s.Connect());
        std::set<std::thread::id> distinct;
        for (size_t i = 0; i < 5; ++i) distinct.insert(s.ThreadOf(i));
        EXPECT_EQ(distinct.size(), 5u);
    }
    // Two wait; the three over the cap have ended.
    ASSERT_TRUE(s.SettlesTo(2));
    EXPECT_TRUE(Eventually([] { return gThreadsEnded == 3; }));
    s.server.SetActive(false);
    EXPECT_EQ(gThreadsEnded, 5);

    // With a short idle time a kept thread ends by itself.
    gThreadsEnded = 0;
    s.server.IdleThreadTimeout = 50;
    s.server.SetActive(true);
    s.Connect()->SendLine("x");
    EXPECT_TRUE(Eventually([&] { return gThreadsEnded == 1; }));
    EXPECT_TRUE(s.SettlesTo(0));
    // And the next connection is served by a new thread.
    s.ExpectEcho(*s.Connect(), "y");
}

TEST(TcpServerThreadReuse, StopEndsWaitingThreadsAtOnce) {
    TReuseServer s;
    s.server.IdleThreadTimeout = 600000;
    s.server.SetActive(true);
    ASSERT_TRUE(s.OneConnectionCameAndWent());
    // Without a wake-up the stop would wait for the idle time (ten minutes).
    auto stopped = std::async(std::launch::async, [&] { s.server.SetActive(false); });
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(GuardMs(10000))),
              std::future_status::ready);
    EXPECT_EQ(s.server.IdleThreadCount(), 0);
    EXPECT_EQ(gThreadsEnded, 1);
    // Switched on again, it serves as before.
    s.server.SetActive(true);
    s.ExpectEcho(*s.Connect(), "z");
}

TEST(TcpServerThreadReuse, AKeptThreadStartsTheNextConnectionWithItsOwnSignalMask) {
    TReuseServer s;
    std::promise<bool> blockedInSecond;
    s.onConnect = [&](size_t number) {
        sigset_t current;
        pthread_sigmask(SIG_SETMASK, nullptr, &current);
        if (number == 0) {
            // A step that leaves a signal blocked behind it.
            sigset_t usr2;
            sigemptyset(&usr2);
            sigaddset(&usr2, SIGUSR2);
            pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
        } else if (number == 1) {
            blockedInSecond.set_value(sigismember(&current, SIGUSR2) == 1);
        }
    };
    s.server.SetActive(true);
    ASSERT_TRUE(s.OneConnectionCameAndWent());
    auto second = s.Connect();
    ASSERT_EQ(s.ThreadOf(1), s.ThreadOf(0));
    EXPECT_FALSE(blockedInSecond.get_future().get());
}

}  // namespace
