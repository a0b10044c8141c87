// The RFC 868 time server: the value, and four bytes over a real connection.
#include <gtest/gtest.h>
#include <time.h>

#include "LoopbackClient.h"
#include "TimeServer.h"
#include "TimeZoneScope.h"

namespace {

int64_t UnixOf(int y, int mo, int d, int h, int mi, int s) {
    return DateTimeToUnix(EncodeDateTime(y, mo, d, h, mi, s, 0));
}

TEST(TimeServer, Values) {
    struct Case {
        int64_t unix;
        TDateTime base;
        uint32_t value;
    } cases[] = {
        {UnixOf(1900, 1, 1, 0, 0, 0), 2.0, 0u},
        {UnixOf(2000, 1, 1, 0, 0, 0), 2.0, 0xBC17C200u},  // 36524 days
        {UnixOf(1970, 1, 1, 0, 0, 0), 2.0, 2208988800u},
        {UnixOf(2036, 2, 7, 6, 28, 15), 2.0, 0xFFFFFFFFu},
        {UnixOf(2036, 2, 7, 6, 28, 16), 2.0, 0u},  // the count starts again
        {UnixOf(2036, 2, 7, 6, 28, 17), 2.0, 1u},
        {UnixOf(2000, 1, 1, 0, 0, 0), 2.75, 0xBC17C200u},  // only the whole day counts
        {UnixOf(2000, 1, 2, 0, 0, 0), EncodeDate(2000, 1, 1), 86400u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TCustomTimeServer::TimeValue(c.unix, c.base), c.value) << c.unix;
    }
}

TEST(TimeServer, Defaults) {
    TTimeServer server;
    EXPECT_EQ(server.DefaultPort, 37);
    EXPECT_EQ(server.BaseDate, 2.0);
}

// The clock the server reads. time() may lag it by up to a clock tick just
// after a second begins, which would put the server's count past an "after"
// read with time().
uint32_t ValueNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return TCustomTimeServer::TimeValue(now.tv_sec, 2.0);
}

uint32_t ReadValue(uint16_t port) {
    TLoopbackClient client("127.0.0.1", port);
    std::string bytes = client.ReadUntilClose();
    EXPECT_EQ(bytes.size(), 4u);
    uint32_t v = 0;
    for (unsigned char b : bytes) {
        v = (v << 8) | b;
    }
    return v;
}

TEST(TimeServer, SendsFourBytesAndCloses) {
    TTimeServer server;  // no OnExecute needed
    server.AddBinding("127.0.0.1", 0);
    server.SetActive(true);
    uint32_t before = ValueNow();
    uint32_t value = ReadValue(server.BoundPort());
    uint32_t after = ValueNow();
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);

    // A local clock in any zone gives the same count.
    server.SetActive(false);
    {
        TTimeZoneScope zone("America/New_York");
        server.SetActive(true);
        before = ValueNow();
        value = ReadValue(server.BoundPort());
        after = ValueNow();
    }
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
}

}  // namespace
