// Sockets for the TCP server and the FTP data connections: an owning socket
// handle, numeric address parsing and text, the stop event that ends every
// wait when a server is switched off, and a readiness wait on a socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "RunTime.h"

enum TIPVersion : uint8_t { Id_IPv4 = 0, Id_IPv6 = 1 };

// A failing socket call: the message names the call and the system error.
class ESocketError : public ENetException {
  public:
    ESocketError(int errorCode, const std::string& message)
        : ENetException(message), LastError(errorCode) {}
    int LastError;
};

// A bind refused because the address and port are taken.
class ECouldNotBindSocket : public ESocketError {
  public:
    explicit ECouldNotBindSocket(int errorCode)
        : ESocketError(errorCode, "Could not bind socket. Address and port are already in use.") {}
};

// The peer closed the connection (or it was disconnected) while a read waited.
class EConnClosedGracefully : public ENetException {
  public:
    EConnClosedGracefully() : ENetException("Connection Closed Gracefully.") {}
};

// A read or write waited longer than its time-out.
class EReadTimeout : public ENetException {
  public:
    EReadTimeout() : ENetException("Read timed out.") {}
};

// A wait ended because the server is being switched off.
class EServerStopping : public ENetException {
  public:
    EServerStopping() : ENetException("Server is stopping.") {}
};

// Raises ESocketError for `errno` with the name of the failed call.
[[noreturn]] void RaiseSocketError(const char* call, int errorCode);

// ---------------------------------------------------------------- handle

// Owns one socket descriptor; closes it when destroyed.
class TSocketHandle {
  public:
    TSocketHandle() = default;
    explicit TSocketHandle(int fd) : fd_(fd) {}
    TSocketHandle(TSocketHandle&& other) noexcept : fd_(other.Release()) {}
    TSocketHandle& operator=(TSocketHandle&& other) noexcept;
    TSocketHandle(const TSocketHandle&) = delete;
    TSocketHandle& operator=(const TSocketHandle&) = delete;
    ~TSocketHandle() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

    // A new stream socket of the given family (close-on-exec).
    static TSocketHandle NewStream(TIPVersion version);

  private:
    int fd_ = -1;
};

// ---------------------------------------------------------------- addresses

// A numeric socket address (IPv4 or IPv6) with its port.
struct TSocketAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;

    TIPVersion IPVersion() const;
    std::string IP() const;
    uint16_t Port() const;
    const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&Storage); }
    sockaddr* Addr() { return reinterpret_cast<sockaddr*>(&Storage); }

    // Numeric addresses only (no name lookup). An IPv6 text may be written
    // in brackets. False when `ip` is not a numeric address.
    static bool Parse(std::string_view ip, uint16_t port, TSocketAddress& out);
    // Local or peer address of a socket; empty (Length 0) on failure.
    static TSocketAddress LocalOf(int fd);
    static TSocketAddress PeerOf(int fd);
};

bool IsIPv4Address(std::string_view text);
bool IsIPv6Address(std::string_view text);
// The version of a numeric address text; false when it is neither.
bool ParseIPAddress(std::string_view text, TIPVersion& version);
// The address in canonical text ("010.0.0.1" is not accepted; "::FFFF:1"
// becomes "::ffff:1"); empty when `text` is not numeric.
std::string CanonicalIP(std::string_view text);
// Whether the system can make IPv6 sockets.
bool IPv6Available();
// Splits a binding text "ip:port" (IPv6 as "[ip]:port" or with the port
// after the last colon). False when there is no colon or the port is not a
// number from 0 to 65535.
bool ParseBindingText(std::string_view text, std::string& ip, uint16_t& port);

// ---------------------------------------------------------------- waits

// Set once when a server is switched off; every wait of its threads polls
// its descriptor too, so they all end at once. Reset when it starts again.
class TStopEvent {
  public:
    TStopEvent();
    ~TStopEvent();
    TStopEvent(const TStopEvent&) = delete;
    TStopEvent& operator=(const TStopEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const { return set_.load(std::memory_order_acquire); }
    // Readable while the event is set.
    int Fd() const { return fd_; }
    // Sleeps up to `milliseconds`; true when the whole time passed, false
    // when the event was (or became) set.
    bool WaitFor(int milliseconds) const;

  private:
    int fd_ = -1;
    std::atomic<bool> set_{false};
};

enum class TWaitResult { Ready, Timeout, Stopped };

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT; a hang-up or
// error counts as ready), the time-out passes (-1: no limit) or `stop` is
// set (may be null). Never spins; restarts after EINTR; never reports a
// time-out before the whole time has passed.
TWaitResult WaitForSocket(int fd, short events, int timeoutMs, const TStopEvent* stop);
