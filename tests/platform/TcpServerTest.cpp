// The TCP server layer over real loopback sockets on system-chosen ports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "TcpConnection.h"
#include "TcpServer.h"

namespace {

// An echo server: each line comes back prefixed with "> ".
struct EchoServer {
    TTCPServer server;
    std::atomic<int> disconnects{0};
    EchoServer() {
        server.AddBinding("127.0.0.1", 0);
        server.OnExecute = [](TContext& c) {
            c.Connection()->WriteLn("> " + c.Connection()->ReadLn());
        };
        server.OnDisconnect = [this](TContext&) { ++disconnects; };
    }
};

TEST(TcpServer, PortZeroIsResolvedAndReadable) {
    EchoServer echo;
    echo.server.SetActive(true);
    ASSERT_TRUE(echo.server.Active());
    uint16_t port = echo.server.BoundPort();
    EXPECT_NE(port, 0);
    ASSERT_EQ(echo.server.BoundEndpoints().size(), 1u);
    EXPECT_EQ(echo.server.BoundEndpoints()[0].IP, "127.0.0.1");
    TLoopbackClient client("127.0.0.1", port);
    client.SendLine("hello");
    EXPECT_EQ(client.ReadLine(), "> hello");
}

TEST(TcpServer, PipelinedLinesInOnePacketAreAllServed) {
    EchoServer echo;
    echo.server.SetActive(true);
    TLoopbackClient client("127.0.0.1", echo.server.BoundPort());
    client.Send("one\r\ntwo\nthree\r\nfour");  // the last line is still incomplete
    EXPECT_EQ(client.ReadLine(), "> one");
    EXPECT_EQ(client.ReadLine(), "> two");
    EXPECT_EQ(client.ReadLine(), "> three");
    client.Send("\r\n");
    EXPECT_EQ(client.ReadLine(), "> four");
}

TEST(TcpServer, StopWakesAndJoinsBlockedThreads) {
    EchoServer echo;
    std::atomic<int> waitsEndedEarly{0};
    std::promise<void> waiting;
    echo.server.OnExecute = [&](TContext& c) {
        std::string line = c.Connection()->ReadLn();
        if (line == "wait") {
            waiting.set_value();
            if (!c.WaitFor(600000)) {  // an interruptible delay
                ++waitsEndedEarly;
            }
            return;
        }
        c.Connection()->WriteLn("> " + line);
    };
    echo.server.SetActive(true);
    uint16_t port = echo.server.BoundPort();
    std::vector<std::unique_ptr<TLoopbackClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TLoopbackClient>("127.0.0.1", port));
    }
    clients[0]->SendLine("wait");
    waiting.get_future().wait();
    // The others are idle in a read: make sure each is being served first.
    for (size_t i = 1; i < clients.size(); ++i) {
        clients[i]->SendLine("ping");
        EXPECT_EQ(clients[i]->ReadLine(), "> ping");
    }
    echo.server.SetActive(false);  // returns only after every thread was joined
    EXPECT_FALSE(echo.server.Active());
    EXPECT_EQ(echo.server.ConnectionCount(), 0);
    EXPECT_EQ(waitsEndedEarly.load(), 1);
    EXPECT_EQ(echo.disconnects.load(), 4);
    for (auto& c : clients) {
        EXPECT_TRUE(c->WaitClosed());
    }
}

TEST(TcpServer, ActivationBindsEveryEndpointOrNone) {
    // Hold a port so that the second binding cannot be bound.
    TTCPListener holder;
    holder.Bind("127.0.0.1", 0);
    holder.Listen();
    // The first endpoint is a port found free a moment before; another
    // process may take it meanwhile, so a few fresh ports are tried. A server
    // that left its endpoint bound fails every attempt.
    bool released = false;
    for (int attempt = 0; attempt < 5 && !released; ++attempt) {
        TTCPServer server;
        server.OnExecute = [](TContext&) {};
        TTCPListener probe;
        probe.Bind("127.0.0.1", 0);
        uint16_t freePort = probe.BoundPort();
        probe.Close();
        server.AddBinding("127.0.0.1", freePort);
        server.AddBinding("127.0.0.1:" + std::to_string(holder.BoundPort()));
        EXPECT_THROW(server.SetActive(true), ECouldNotBindSocket);
        EXPECT_FALSE(server.Active());
        EXPECT_TRUE(server.BoundEndpoints().empty());
        // Nothing was left listening on the first endpoint.
        TTCPListener again;
        try {
            again.Bind("127.0.0.1", freePort);
            released = true;
        } catch (const ECouldNotBindSocket&) {
        }
    }
    EXPECT_TRUE(released);
}

TEST(TcpServer, ActivationWithoutExecuteEventFails) {
    TTCPServer server;
    server.AddBinding("127.0.0.1", 0);
    try {
        server.SetActive(true);
        FAIL() << "activated without OnExecute";
    } catch (const ENetException& e) {
        EXPECT_STREQ(e.what(), "You must have an OnExecute event.");
    }
    EXPECT_FALSE(server.Active());
}

// Refuses with a line of its own so that the test can see the refusal.
class RefusingServer : public TTCPServer {
  public:
    std::atomic<int> refused{0};
    ~RefusingServer() override { SetActive(false); }

  protected:
    void RefuseConnection(TTCPConnection& c) override {
        ++refused;
        c.WriteLn("full");
    }
};

TEST(TcpServer, MaxConnectionsHoldsAcrossTwoBindings) {
    RefusingServer server;
    server.AddBinding("127.0.0.1", 0);
    server.AddBinding("127.0.0.1", 0);
    server.MaxConnections = 3;
    server.OnConnect = [](TContext& c) { c.Connection()->WriteLn("hi"); };
    server.OnExecute = [](TContext& c) { c.Connection()->WriteLn(c.Connection()->ReadLn()); };
    server.SetActive(true);
    uint16_t a = server.BoundPort(0), b = server.BoundPort(1);
    ASSERT_NE(a, b);
    std::vector<std::unique_ptr<TLoopbackClient>> served;
    for (uint16_t port : {a, b, a}) {
        served.push_back(std::make_unique<TLoopbackClient>("127.0.0.1", port));
        EXPECT_EQ(served.back()->ReadLine(), "hi");
    }
    for (uint16_t port : {b, a}) {
        TLoopbackClient over("127.0.0.1", port);
        EXPECT_EQ(over.ReadLine(), "full");
        EXPECT_TRUE(over.WaitClosed());
    }
    EXPECT_EQ(server.refused.load(), 2);
    // A slot freed by a leaving client is served again.
    served.front()->Close();
    served.erase(served.begin());
    for (;;) {
        TLoopbackClient next("127.0.0.1", b);
        std::string first = next.ReadLine();
        if (first == "hi") {
            next.SendLine("x");
            EXPECT_EQ(next.ReadLine(), "x");
            break;
        }
        EXPECT_EQ(first, "full");  // the leaving thread had not finished yet
    }
}

TEST(TcpServer, ManyConcurrentAcceptsNeverExceedTheLimit) {
    RefusingServer server;
    server.AddBinding("127.0.0.1", 0);
    server.AddBinding("127.0.0.1", 0);
    server.MaxConnections = 4;
    std::atomic<int> inside{0}, peak{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.OnConnect = [&](TContext& c) {
        int now = ++inside;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        c.Connection()->WriteLn("in");
        released.wait();
        --inside;
    };
    server.OnExecute = [](TContext& c) { c.Connection()->Disconnect(); };
    server.SetActive(true);
    std::vector<std::thread> threads;
    std::atomic<int> in{0}, full{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            TLoopbackClient c("127.0.0.1", server.BoundPort(i % 2));
            std::string line = c.ReadLine();
            (line == "in" ? in : full)++;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    release.set_value();
    // The held connection threads use this test's locals: join them first.
    server.SetActive(false);
    EXPECT_EQ(in.load(), 4);
    EXPECT_EQ(full.load(), 12);
    EXPECT_LE(peak.load(), 4);
}

TEST(TcpServer, DisconnectStepRunsAfterAnExceptionAndNothingEscapes) {
    TTCPServer server;
    server.AddBinding("127.0.0.1", 0);
    std::atomic<int> finished{0};
    std::string reported;
    std::mutex m;
    server.OnExecute = [](TContext&) { throw std::runtime_error("boom"); };
    server.OnException = [&](TContext&, const std::exception& e) {
        std::lock_guard<std::mutex> lock(m);
        reported = e.what();
    };
    server.OnDisconnect = [&](TContext&) { ++finished; };
    server.SetActive(true);
    TLoopbackClient client("127.0.0.1", server.BoundPort());
    EXPECT_TRUE(client.WaitClosed());
    server.SetActive(false);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(reported, "boom");
}

TEST(TcpServer, SwitchedOnAgainAfterStop) {
    EchoServer echo;
    echo.server.SetActive(true);
    echo.server.SetActive(false);
    echo.server.SetActive(true);
    TLoopbackClient client("127.0.0.1", echo.server.BoundPort());
    client.SendLine("again");
    EXPECT_EQ(client.ReadLine(), "> again");
}

TEST(TcpServer, IPv6BindingIsIPv6Only) {
    if (!IPv6Available()) {
        GTEST_SKIP() << "no IPv6";
    }
    // The option itself is checked (on loopback): a wildcard IPv6 binding
    // must leave the IPv4 side of its port to an IPv4 binding.
    TTCPListener v6;
    try {
        v6.Bind("::1", 0);
    } catch (const ESocketError&) {
        GTEST_SKIP() << "no IPv6 stack";
    }
    int only = 0;
    socklen_t length = sizeof only;
    ASSERT_EQ(getsockopt(v6.Handle(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &length), 0);
    EXPECT_EQ(only, 1);

    EchoServer echo;
    echo.server.Bindings.clear();
    echo.server.AddBinding("[::1]:0");
    echo.server.SetActive(true);
    EXPECT_EQ(echo.server.BoundEndpoints()[0].IPVersion, Id_IPv6);
    TLoopbackClient client("::1", echo.server.BoundPort());
    client.SendLine("six");
    EXPECT_EQ(client.ReadLine(), "> six");
}

}  // namespace
