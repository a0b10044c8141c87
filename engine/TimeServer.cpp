#include "TimeServer.h"

#include <time.h>

#include <cmath>

TCustomTimeServer::TCustomTimeServer() {
    DefaultPort = 37;
}

TCustomTimeServer::~TCustomTimeServer() {
    SetActive(false);
}

uint32_t TCustomTimeServer::TimeValue(int64_t unixSeconds, TDateTime baseDate) {
    // Unix time counts from day 25569 of the date-time scale; the base date
    // from its whole day. With the default base (day 2) this adds 2208988800.
    const int64_t baseDay = static_cast<int64_t>(std::trunc(baseDate));
    const int64_t seconds = unixSeconds + (static_cast<int64_t>(UnixDateDelta) - baseDay) * 86400;
    return static_cast<uint32_t>(static_cast<uint64_t>(seconds));
}

bool TCustomTimeServer::ServeConnection(TContext& context) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint32_t value = TimeValue(static_cast<int64_t>(now.tv_sec), BaseDate);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    if (TTCPConnection* connection = context.Connection()) {
        connection->Write(bytes, sizeof bytes);
        connection->Disconnect();
    }
    return false;
}
