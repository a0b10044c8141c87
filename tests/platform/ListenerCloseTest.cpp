// Closing a listener in order: connections waiting in its queue read an
// orderly end, never a reset, and the port is closed afterwards.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionCloser.h"
#include "ConnectionEnds.h"
#include "ListenerClose.h"
#include "TcpConnection.h"
#include "TestTimeouts.h"

namespace {

// Sends `bytes` in pieces spread over about `ms` milliseconds; the system's
// error text when a send fails, else empty.
std::string Pour(int fd, size_t bytes, int ms) {
    const std::string piece(64 * 1024, 'x');
    const size_t pieces = (bytes + piece.size() - 1) / piece.size();
    for (size_t i = 0; i < pieces; ++i) {
        const size_t size = std::min(piece.size(), bytes - i * piece.size());
        for (size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(fd, piece.data() + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::strerror(errno);
            }
            sent += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms) / pieces);
    }
    return "";
}

// Queued connections, as clients leave them: silent, having sent bytes that
// nobody reads (a socket closed with unread input answers with a reset), or
// still sending when the listener closes: 2 MiB over about 0.3 s, far more
// than the system holds for a connection nobody has accepted. Each reads the
// end of the stream once it has stopped sending, and no send of it fails.
TEST(ListenerClose, QueuedConnectionsReadAnOrderlyEndAndThePortCloses) {
    struct Case {
        const char* name;
        std::string sent;
        size_t poured;  // bytes sent from a thread of their own meanwhile
    };
    const Case cases[] = {
        {"silent", "", 0},
        {"with unread input", "STOR data that nobody reads\r\n", 0},
        {"still sending", "", 2 * 1024 * 1024},
    };
    TConnectionCloser closer(GuardMs(5000));
    TTCPListener listener;
    listener.Bind("127.0.0.1", 0);
    listener.Listen();
    const uint16_t port = listener.BoundPort();
    std::vector<std::unique_ptr<TTCPConnection>> clients;
    std::vector<std::thread> pourers;
    std::vector<std::string> sendErrors(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        clients.push_back(TTCPConnection::ConnectTo("127.0.0.1", port, GuardMs(5000)));
        if (!c.sent.empty()) {
            clients.back()->Write(c.sent);
        }
        if (c.poured > 0) {
            pourers.emplace_back([fd = clients.back()->Handle(), bytes = c.poured,
                                  &error = sendErrors[i]] { error = Pour(fd, bytes, 300); });
        }
    }
    // While the last one is still sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    CloseListenerOrderly(listener, closer);

    EXPECT_FALSE(listener.Listening());
    EXPECT_FALSE(ThisProcessListensOn(port));
    for (std::thread& pourer : pourers) {
        pourer.join();
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(sendErrors[i], "");
        EXPECT_EQ(EndSeenBy(clients[i]->Handle()), "end");
    }
}

// A connection reset before it was accepted no longer answers for its peer;
// the address that accept gave still names it, so that a check of the
// peer's address does not take it for a stranger's.
TEST(ListenerClose, AConnectionResetBeforeItIsAcceptedKeepsItsPeer) {
    TTCPListener listener;
    listener.Bind("127.0.0.1", 0);
    listener.Listen();
    auto client = TTCPConnection::ConnectTo("127.0.0.1", listener.BoundPort(), GuardMs(5000));
    const uint16_t clientPort = client->LocalPort();
    linger reset{1, 0};
    ::setsockopt(client->Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client.reset();

    auto accepted = listener.Accept(GuardMs(5000));
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->PeerIP(), "127.0.0.1");
    EXPECT_EQ(accepted->PeerPort(), clientPort);
}

}  // namespace
