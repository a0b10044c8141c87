// Input buffering across many socket reads: bursts larger than one read,
// mixed with lines, come out whole and in order, however they are taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "ConnectionPair.h"
#include "TcpConnection.h"

namespace {

TEST(TcpConnectionInput, LargeBurstThenLinesArriveWholeAndInOrder) {
    TConnectionPair p;
    std::string burst;
    for (size_t i = 0; burst.size() < 300 * 1024; ++i) burst += static_cast<char>('a' + i % 23);
    const std::string sent = "HEAD\r\n" + burst + "NEXT\r\nLAST\r\n";
    std::thread sender([&] { p.Send(sent); });

    EXPECT_EQ(p.Conn->ReadLn(), "HEAD");
    std::string got;
    char piece[7001];  // an odd size: reads end in the middle of chunks
    while (got.size() < burst.size()) {
        size_t want = std::min(sizeof piece, burst.size() - got.size());
        size_t n = p.Conn->ReadSome(piece, want);
        ASSERT_GT(n, 0u);
        got.append(piece, n);
    }
    sender.join();
    EXPECT_EQ(got, burst);
    EXPECT_EQ(p.Conn->ReadLn(), "NEXT");
    EXPECT_EQ(p.Conn->ReadLn(), "LAST");
    EXPECT_TRUE(p.Conn->InputBufferIsEmpty());
    p.Send("again\r\n");  // the emptied buffer takes new input
    EXPECT_EQ(p.Conn->ReadLn(), "again");
}

}  // namespace
