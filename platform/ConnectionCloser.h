// Closes connections without a reset. A socket closed while the peer's bytes
// are still unread (or arrive later) answers with a reset, and a reset can
// destroy the last reply before the peer has read it. Here the sending side
// is shut down at once (the peer reads the reply, then the end), what the
// peer still sends is read and dropped until it closes or a short time has
// passed, and only then is the socket closed. A thread of its own does the
// waiting, and only while there is something to wait for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Socket.h"
#include "TcpConnection.h"

class TConnectionCloser {
  public:
    // `drainMs`: the longest wait for the peer's close. At most `capacity`
    // connections wait at once; past that the oldest is closed at once.
    explicit TConnectionCloser(int drainMs = 2000, size_t capacity = 64);
    // Closes what still waits and ends the thread.
    ~TConnectionCloser();
    TConnectionCloser(const TConnectionCloser&) = delete;
    TConnectionCloser& operator=(const TConnectionCloser&) = delete;

    // Takes the connection over and closes it as above (thread-safe).
    void Close(std::unique_ptr<TTCPConnection> connection);
    // Closes every waiting connection now and ends the thread; Close may be
    // used again afterwards.
    void Stop();
    // Connections still waiting for their peer's close.
    size_t Pending() const;

  private:
    using TClock = std::chrono::steady_clock;
    struct TEntry {
        std::unique_ptr<TTCPConnection> Connection;
        TClock::time_point Deadline;
        uint64_t Id;
    };
    // The thread's body: Drain, and nothing leaves it.
    void Run();
    void Drain();

    const int drainMs_;
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<TEntry> entries_;
    TStopEvent wake_;
    std::thread thread_;
    uint64_t nextId_ = 0;
    bool running_ = false;
    bool stopping_ = false;
};
