// Closing without a reset: the peer reads what was sent and then the end of
// the stream; the socket goes when the peer has closed, or after the drain
// time, or at once when too many wait.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionCloser.h"
#include "ConnectionPair.h"
#include "Eventually.h"
#include "LoopbackClient.h"

namespace {

// What the peer reads until the end of the stream (empty optional when the
// end does not come within `ms`).
std::optional<std::string> ReadToEnd(int fd, int ms) {
    std::string all;
    char chunk[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return std::nullopt;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return all;
        all.append(chunk, static_cast<size_t>(n));
    }
}

// The socket of our end is closed (the peer's write fails).
bool Gone(int peer) {
    return ::send(peer, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
}

TEST(ConnectionCloser, ThePeerReadsTheReplyThenTheEndAndItsCloseEndsTheWait) {
    TConnectionCloser closer(GuardMs(10000));
    TConnectionPair pair;
    pair.Send("USER someone\r\n");  // sent before the reply, never read
    pair.Conn->Write(std::string("300 full\r\n"));
    closer.Close(std::move(pair.Conn));
    EXPECT_EQ(ReadToEnd(pair.Peer, GuardMs(5000)), "300 full\r\n");
    EXPECT_EQ(closer.Pending(), 1u);
    ::shutdown(pair.Peer, SHUT_WR);
    EXPECT_TRUE(Eventually([&] { return closer.Pending() == 0; }));
}

TEST(ConnectionCloser, APeerThatNeverClosesIsClosedAfterTheDrainTime) {
    TConnectionCloser closer(100);
    TConnectionPair pair;
    closer.Close(std::move(pair.Conn));
    // Bytes keep coming and are dropped; the wait still ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(GuardMs(5000));
    while (!Gone(pair.Peer) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Gone(pair.Peer));
    EXPECT_EQ(closer.Pending(), 0u);
}

TEST(ConnectionCloser, PastItsCapacityTheOldestIsClosedAtOnceAndStopClosesTheRest) {
    TConnectionCloser closer(GuardMs(60000), 2);
    std::vector<std::unique_ptr<TConnectionPair>> pairs;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(std::make_unique<TConnectionPair>());
        closer.Close(std::move(pairs.back()->Conn));
    }
    EXPECT_TRUE(Eventually([&] { return Gone(pairs[0]->Peer); }));
    EXPECT_EQ(closer.Pending(), 2u);
    EXPECT_FALSE(Gone(pairs[2]->Peer));
    closer.Stop();
    EXPECT_EQ(closer.Pending(), 0u);
    EXPECT_TRUE(Gone(pairs[1]->Peer));
    EXPECT_TRUE(Gone(pairs[2]->Peer));
    // Usable again after a stop.
    TConnectionPair again;
    closer.Close(std::move(again.Conn));
    EXPECT_EQ(closer.Pending(), 1u);
}

// Peers that never stop sending hold up neither Close (which the listener
// calls for every refused client) nor Pending: what they send is read a
// bounded piece at a time, and never under the closer's lock. (Over loopback
// TCP a peer sends far faster than over a local socket pair.)
TEST(ConnectionCloser, PeersThatKeepSendingNeverHoldUpAClose) {
    TConnectionCloser closer(GuardMs(10000));
    TTCPListener listener;
    listener.Bind("127.0.0.1", 0);
    listener.Listen();
    std::vector<std::unique_ptr<TLoopbackClient>> floods;
    std::atomic<bool> flooding{true};
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
        floods.push_back(std::make_unique<TLoopbackClient>("127.0.0.1", listener.BoundPort()));
        auto accepted = listener.Accept(GuardMs(5000));
        ASSERT_NE(accepted, nullptr);
        closer.Close(std::move(accepted));
        senders.emplace_back([peer = floods.back()->Fd(), &flooding] {
            const std::string block(1024 * 1024, 'x');
            while (flooding) {
                pollfd p{peer, POLLOUT, 0};
                if (::poll(&p, 1, 10) > 0 &&
                    ::send(peer, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN && errno != EINTR) {
                    return;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the flood is under way
    std::vector<std::unique_ptr<TConnectionPair>> refused;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 20; ++i) {
        refused.push_back(std::make_unique<TConnectionPair>());
        const auto start = std::chrono::steady_clock::now();
        closer.Close(std::move(refused.back()->Conn));
        EXPECT_GE(closer.Pending(), 1u);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    flooding = false;
    for (std::thread& sender : senders) sender.join();
    // A generous bound for a loaded machine: a Close that waits for the
    // flood to pause takes seconds.
    EXPECT_LT(slowest, std::chrono::milliseconds(GuardMs(200)));
}

}  // namespace
