// A connection over a local socket pair, for tests that play the other end
// themselves, without a listener or a network.
#pragma once

#include <memory>
#include <string>

#include "TcpConnection.h"

struct TConnectionPair {
    // Throws std::runtime_error when the pair cannot be made.
    TConnectionPair();
    ~TConnectionPair();
    TConnectionPair(const TConnectionPair&) = delete;
    TConnectionPair& operator=(const TConnectionPair&) = delete;

    // The stop event of our end (never set unless the test sets it).
    std::shared_ptr<TStopEvent> Stop = std::make_shared<TStopEvent>();
    // Our end; a test may move it into whatever owns connections.
    std::unique_ptr<TTCPConnection> Conn;
    // The other end, closed with the object.
    int Peer = -1;

    // Writes `bytes` from the other end (fails the test on a short write).
    void Send(const std::string& bytes);
    // What the connection has written so far, without waiting.
    std::string Received();
};
