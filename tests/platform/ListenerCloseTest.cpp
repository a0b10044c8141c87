// Closing a listener in order: connections waiting in its queue read an
// orderly end, never a reset, and the port is closed afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "ConnectionEnds.h"
#include "ListenerClose.h"
#include "TcpConnection.h"
#include "TestTimeouts.h"

namespace {

// Queued connections, as clients leave them: silent, or having sent bytes
// that nobody reads (a socket closed with unread input answers with a reset).
TEST(ListenerClose, QueuedConnectionsReadAnOrderlyEndAndThePortCloses) {
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"silent", ""},
        {"with unread input", "STOR data that nobody reads\r\n"},
    };
    TTCPListener listener;
    listener.Bind("127.0.0.1", 0);
    listener.Listen();
    const uint16_t port = listener.BoundPort();
    std::vector<std::unique_ptr<TTCPConnection>> clients;
    for (const Case& c : cases) {
        clients.push_back(TTCPConnection::ConnectTo("127.0.0.1", port, GuardMs(5000)));
        if (!c.sent.empty()) {
            clients.back()->Write(c.sent);
        }
    }

    CloseListenerOrderly(listener);

    EXPECT_FALSE(listener.Listening());
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(EndSeenBy(clients[i]->Handle()), "end");
    }
    EXPECT_FALSE(ThisProcessListensOn(port));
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
