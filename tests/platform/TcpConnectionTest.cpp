// Connections, listeners and address helpers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ConnectionPair.h"
#include "Socket.h"
#include "TcpConnection.h"

namespace {

// Only LF or CR LF ends a line, so "C\rD\r\n" yields "C\rD" and "\r\n" yields an empty line. The
// unterminated "tail" stays buffered rather than being returned as a line.
TEST(TcpConnection, ReadLnKeepsPipelinedBytesAndDropsTheLineEnd) {
    TConnectionPair p;
    p.Send("A\r\nB\nC\rD\r\n\r\ntail");
    EXPECT_EQ(p.Conn->ReadLn(), "A");
    EXPECT_EQ(p.Conn->ReadLn(), "B");
    EXPECT_EQ(p.Conn->ReadLn(), "C\rD");  // a lone CR stays in the line
    EXPECT_EQ(p.Conn->ReadLn(), "");
    EXPECT_EQ(p.Conn->InputBuffer(), "tail");
    ::shutdown(p.Peer, SHUT_WR);
    EXPECT_THROW(p.Conn->ReadLn(), EConnClosedGracefully);  // a cut line is not a line
}

// After the peer's half-close, WaitForInput still returns true and Connected stays true while
// "QUIT\r\n" is buffered. Only after ReadLn drains it do both turn false and ClosedGracefully turn
// true.
TEST(TcpConnection, BufferedBytesStayReadableAfterThePeerLeft) {
    TConnectionPair p;
    p.Send("QUIT\r\n");
    ::shutdown(p.Peer, SHUT_WR);
    ASSERT_TRUE(p.Conn->WaitForInput(-1));
    EXPECT_TRUE(p.Conn->Connected());
    EXPECT_EQ(p.Conn->ReadLn(), "QUIT");
    EXPECT_FALSE(p.Conn->WaitForInput(-1));
    EXPECT_FALSE(p.Conn->Connected());
    EXPECT_TRUE(p.Conn->ClosedGracefully());
}

// A 9-character line over a limit of 8 throws, but the line and its end are consumed, so the next
// ReadLn returns "ok".
TEST(TcpConnection, OverlongLineIsRefused) {
    TConnectionPair p;
    p.Conn->MaxLineLength = 8;
    p.Send("123456789\r\nok\r\n");
    EXPECT_THROW(p.Conn->ReadLn(), ENetException);
    EXPECT_EQ(p.Conn->ReadLn(), "ok");
}

// Dot stuffing doubles a leading dot (".hidden" becomes "..hidden"), leaves an empty line empty,
// and appends a ".\r\n" terminator, even for an empty list.
TEST(TcpConnection, WritesLinesAndDotStuffedLinesInOneBatch) {
    TConnectionPair p;
    p.Conn->WriteLines(TStringList{"200-a", "200 b"});
    EXPECT_EQ(p.Received(), "200-a\r\n200 b\r\n");
    p.Conn->WriteLinesDotStuffed(TStringList{"Help", ".hidden", "", "x"});
    EXPECT_EQ(p.Received(), "Help\r\n..hidden\r\n\r\nx\r\n.\r\n");
    p.Conn->WriteLinesDotStuffed(TStringList{});
    EXPECT_EQ(p.Received(), ".\r\n");
}

// Setting Stop from another thread makes an unbounded wait return false. The event stays set, so a
// ten-minute WaitFor on it also returns false at once.
TEST(TcpConnection, WaitsEndWhenTheStopEventIsSet) {
    TConnectionPair p;
    std::thread stopper([&] { p.Stop->Set(); });
    EXPECT_FALSE(p.Conn->WaitForInput(-1));  // returns instead of blocking forever
    stopper.join();
    EXPECT_THROW(p.Conn->ReadByte(), EServerStopping);
    EXPECT_FALSE(p.Stop->WaitFor(600000));
}

// Disconnect on another thread ends the blocked ReadLn with EConnClosedGracefully. A later write
// fails the same way.
TEST(TcpConnection, DisconnectFromAnotherThreadEndsABlockedRead) {
    TConnectionPair p;
    std::thread other([&] { p.Conn->Disconnect(); });
    EXPECT_THROW(p.Conn->ReadLn(), EConnClosedGracefully);
    other.join();
    EXPECT_FALSE(p.Conn->Connected());
    EXPECT_THROW(p.Conn->WriteLn("x"), EConnClosedGracefully);
}

// ReadSome first hands out the bytes ReadLn left buffered. Once the buffer is empty and the peer
// has half-closed, it returns 0 instead of throwing.
TEST(TcpConnection, ReadSomeTakesBufferedBytesFirst) {
    TConnectionPair p;
    p.Send("line\r\nrawbytes");
    EXPECT_EQ(p.Conn->ReadLn(), "line");
    char buf[64];
    size_t n = p.Conn->ReadSome(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "rawbytes");
    ::shutdown(p.Peer, SHUT_WR);
    EXPECT_EQ(p.Conn->ReadSome(buf, sizeof buf), 0u);
}

// Binding port 0 lets the system pick a port, which BoundPort reports. Accept(0) with nobody
// waiting returns nullptr at once, and Abort makes an unbounded Accept(-1) return nullptr too.
TEST(TcpListener, AcceptTimesOutAbortsAndConnects) {
    TTCPListener listener;
    listener.Bind("127.0.0.1", 0);
    listener.Listen();
    ASSERT_NE(listener.BoundPort(), 0);
    EXPECT_EQ(listener.Accept(0), nullptr);
    auto client = TTCPConnection::ConnectTo("127.0.0.1", listener.BoundPort(), 5000);
    auto accepted = listener.Accept(5000);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->PeerPort(), client->LocalPort());
    EXPECT_EQ(accepted->LocalIP(), "127.0.0.1");
    client->WriteLn("over");
    EXPECT_EQ(accepted->ReadLn(), "over");
    std::thread aborter([&] { listener.Abort(); });
    EXPECT_EQ(listener.Accept(-1), nullptr);
    aborter.join();
    EXPECT_TRUE(listener.Aborted());
}

// The second listener asks for the exact port the first holds, so Bind must throw
// ECouldNotBindSocket with this message.
TEST(TcpListener, BindOnATakenPortRaisesTheBindError) {
    TTCPListener first;
    first.Bind("127.0.0.1", 0);
    first.Listen();
    TTCPListener second;
    try {
        second.Bind("127.0.0.1", first.BoundPort());
        FAIL();
    } catch (const ECouldNotBindSocket& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
}

// ConnectTo takes only literal addresses: a host name raises ESocketError instead of being
// resolved.
TEST(TcpConnection, ConnectRefusesNames) {
    EXPECT_THROW(TTCPConnection::ConnectTo("localhost", 21, 1000), ESocketError);
}

// The port is the text after the last colon, so "::1:2121" splits into "::1" and 2121. A missing
// or empty port, 65536 (beyond uint16_t) and non-digits all fail.
TEST(SocketAddress, Helpers) {
    struct Case {
        const char* text;
        bool ok;
        const char* ip;
        int port;
    } cases[] = {
        {"0.0.0.0:21", true, "0.0.0.0", 21}, {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"[::1]:2121", true, "::1", 2121},   {"::1:2121", true, "::1", 2121},
        {"10.0.0.1:", false, "", 0},         {"10.0.0.1", false, "", 0},
        {"10.0.0.1:65536", false, "", 0},    {"10.0.0.1:2x", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string ip;
        uint16_t port = 0;
        // Streaming c.text labels a failing case with its input.
        EXPECT_EQ(ParseBindingText(c.text, ip, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ip, c.ip) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    // ParseIPAddress reports the version it recognised and rejects names. CanonicalIP lowercases
    // and compresses zero runs, and it returns "" for a non-address.
    TIPVersion v;
    EXPECT_TRUE(ParseIPAddress("192.168.1.2", v));
    EXPECT_EQ(v, Id_IPv4);
    EXPECT_TRUE(ParseIPAddress("fe80::1", v));
    EXPECT_EQ(v, Id_IPv6);
    EXPECT_FALSE(ParseIPAddress("example.org", v));
    EXPECT_FALSE(IsIPv4Address("010.0.0.256"));
    EXPECT_EQ(CanonicalIP("0:0:0:0:0:0:0:1"), "::1");
    EXPECT_EQ(CanonicalIP("FE80::1"), "fe80::1");
    EXPECT_EQ(CanonicalIP("name"), "");
}

}  // namespace
