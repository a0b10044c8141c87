// A blocking TCP client for tests: connects to a loopback endpoint, sends
// bytes and lines, and reads lines, replies and raw bytes with time-outs (a
// time-out is a failure of the test, never a measurement).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TLoopbackClient {
  public:
    // Connects to a numeric address; throws std::runtime_error on failure.
    // The time-outs given here and to WaitClosed are stretched in the
    // sanitizer builds (TestTimeouts.h).
    TLoopbackClient(const std::string& ip, uint16_t port, int timeoutMs = 10000);
    ~TLoopbackClient();
    TLoopbackClient(const TLoopbackClient&) = delete;
    TLoopbackClient& operator=(const TLoopbackClient&) = delete;

    // Default time-out of the reads below, in milliseconds.
    int TimeoutMs = 10000;

    void Send(std::string_view bytes);
    // The line followed by CR LF.
    void SendLine(std::string_view line);
    // Sends one byte as urgent (out-of-band) data.
    void SendUrgent(char byte);

    // One line without its CR LF (or LF). Throws std::runtime_error on
    // time-out or when the server closes before a full line.
    std::string ReadLine();
    // A line, or nullopt when the server closed first (throws on time-out).
    std::optional<std::string> TryReadLine();
    // One reply in the "ddd-" ... "ddd " style; returns every line of it.
    std::vector<std::string> ReadReply();
    // The code of the next reply (its lines are read and dropped).
    int ReadReplyCode();
    // Exactly `count` bytes (throws on time-out or close).
    std::string ReadBytes(size_t count);
    // Everything until the server closes.
    std::string ReadUntilClose();
    // True when the server closes (end of stream or reset) within the
    // time-out; bytes arriving meanwhile are dropped.
    bool WaitClosed(int timeoutMs = -1);
    // True when no byte arrives within `milliseconds` (for "no reply" checks).
    bool NothingWithin(int milliseconds);

    // Closes our sending side (the server reads end of stream).
    void ShutdownWrite();
    void Close();
    int Fd() const { return fd_; }
    uint16_t LocalPort() const;

  private:
    // Reads more bytes into the buffer; false when the server closed.
    bool Fill(int timeoutMs);

    int fd_ = -1;
    std::string buffer_;
};

// A client connected to a server whose greeting was read (and dropped).
std::unique_ptr<TLoopbackClient> ConnectGreeted(const std::string& ip, uint16_t port);

// Sends one request line on a fresh connection after reading the greeting
// and returns the reply's lines (a convenience for table tests).
std::vector<std::string> AskOnce(const std::string& ip, uint16_t port, const std::string& line);

// A port that 127.0.0.1 can bind now, drawn below the system's ephemeral
// range (ip_local_port_range) so that no outgoing connection takes it between
// this probe and its use, or above that range when it reaches down too far.
// The draw leaves 1000 ports above the one given, for a small range of data
// ports starting there. 0 when none was found.
uint16_t FreePortBelowEphemeralRange();
