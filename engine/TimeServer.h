// The RFC 868 time server: each connection gets the current time as four
// bytes (seconds since BaseDate, most significant first) and is closed.
#pragma once

#include <cstdint>

#include "RunTime.h"
#include "TcpServer.h"

class TCustomTimeServer : public TTCPServer {
  public:
    TCustomTimeServer();
    ~TCustomTimeServer() override;

    // Days since 1899-12-30; only the whole-day part counts. 2.0 is
    // 1900-01-01 00:00, the protocol's epoch.
    TDateTime BaseDate = 2.0;

    // The value sent at Unix time `unixSeconds` (UTC): whole seconds since
    // the base date, modulo 2^32.
    static uint32_t TimeValue(int64_t unixSeconds, TDateTime baseDate);

  protected:
    // Needs no OnExecute.
    void CheckOkToBeActive() override {}
    bool ServeConnection(TContext& context) override;
};

class TTimeServer : public TCustomTimeServer {
  public:
    // Switched off here already: a connection thread still running would
    // otherwise call the steps of an object being destroyed.
    ~TTimeServer() override { SetActive(false); }
};
