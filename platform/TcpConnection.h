// One TCP connection with a user-space input buffer, and a listening socket
// with accept waits. Used by the TCP server for control connections and by
// the FTP data channels for passive and active data connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "RunTime.h"
#include "Socket.h"

class TTCPConnection {
  public:
    // Takes over a connected socket. Every wait also ends when `stop` is set.
    explicit TTCPConnection(TSocketHandle socket, std::shared_ptr<TStopEvent> stop = nullptr);
    // As above, for a socket just accepted: `peer` is the address that
    // accept gave. A connection reset before it was accepted no longer
    // answers for its peer, but is still named by that address.
    TTCPConnection(TSocketHandle socket, const TSocketAddress& peer,
                   std::shared_ptr<TStopEvent> stop);
    ~TTCPConnection();
    TTCPConnection(const TTCPConnection&) = delete;
    TTCPConnection& operator=(const TTCPConnection&) = delete;

    // Connects to a numeric address (no name lookup); optionally from a
    // local address and port. Raises ESocketError, EReadTimeout (time-out in
    // milliseconds, -1 none) or EServerStopping.
    static std::unique_ptr<TTCPConnection> ConnectTo(const std::string& ip, uint16_t port,
                                                     int timeoutMs,
                                                     std::shared_ptr<TStopEvent> stop = nullptr,
                                                     const std::string& localIP = "",
                                                     uint16_t localPort = 0);

    // Milliseconds a read (ReadByte, ReadLn, ReadSome) or a write may wait;
    // -1 waits without limit (until data, close, or the stop event).
    int ReadTimeout = -1;
    int WriteTimeout = -1;
    // Longest line ReadLn accepts; 0 means no limit.
    size_t MaxLineLength = 16384;

    int Handle() const { return socket_.Get(); }
    // False after Disconnect or a failed send or receive; after the peer
    // closed, true only while buffered bytes remain to be read.
    bool Connected() const;
    // Shuts the socket down so that blocked reads and writes of the owning
    // thread end; safe from any thread. The descriptor is closed by the
    // destructor.
    void Disconnect();
    // The peer closed its side (end of stream was read).
    bool ClosedGracefully() const { return peerClosed_.load(); }

    // ---- input (owning thread only)
    // Waits up to `timeoutMs` (-1: until data, close or stop; 0: no wait)
    // for bytes and moves what has arrived into the input buffer. True when
    // the buffer is not empty afterwards.
    bool WaitForInput(int timeoutMs);
    bool InputBufferIsEmpty() const { return inPos_ >= in_.size(); }
    size_t InputBufferSize() const { return in_.size() - inPos_; }
    // The buffered bytes, for parsers that work on the buffer in place;
    // valid until the next read call.
    std::string_view InputBuffer() const { return std::string_view(in_).substr(inPos_); }
    // Drops the first `count` buffered bytes (after parsing them).
    void ConsumeInput(size_t count);
    // One byte, waiting for it (ReadTimeout applies). Raises
    // EConnClosedGracefully when the connection ended first.
    uint8_t ReadByte();
    // One line up to LF, without the LF and a CR right before it. Raises
    // EConnClosedGracefully when the connection ends before the LF (a cut
    // line is dropped), ENetException "Max line length exceeded." past
    // MaxLineLength.
    std::string ReadLn();
    // Up to `size` bytes: buffered ones first, else waits for some.
    // Returns 0 at end of stream; raises EReadTimeout / EServerStopping.
    size_t ReadSome(void* buffer, size_t size);

    // ---- output (one send call per call, repeated only for partial sends)
    void Write(const void* data, size_t size);
    void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
    void WriteLn(std::string_view line);
    // Each line followed by CR LF, sent as one batch.
    void WriteLines(const TStringList& lines);
    // As WriteLines, a line beginning with "." gets one more "." in front,
    // and a line "." alone follows the last one.
    void WriteLinesDotStuffed(const TStringList& lines);
    // Waits until a send would not block (for sendfile loops).
    TWaitResult WaitWritable(int timeoutMs);

    // ---- addresses, read once when the connection was made
    const std::string& PeerIP() const { return peerIP_; }
    uint16_t PeerPort() const { return peerPort_; }
    const std::string& LocalIP() const { return localIP_; }
    uint16_t LocalPort() const { return localPort_; }
    TIPVersion IPVersion() const { return version_; }

    // ---- options
    // Urgent data stays in the normal byte stream (Telnet's data mark).
    void SetOOBInline(bool on);
    void SetNoDelay(bool on);
    void SetBufferSizes(int bytes);

    const std::shared_ptr<TStopEvent>& StopEvent() const { return stop_; }

  private:
    // Reads what the socket has into the buffer; false at end of stream.
    bool FillBuffer(int timeoutMs);
    void CompactBuffer();
    void ReleaseBuffer();

    TSocketHandle socket_;
    std::shared_ptr<TStopEvent> stop_;
    std::string in_;
    size_t inPos_ = 0;
    std::atomic<bool> disconnected_{false};
    std::atomic<bool> peerClosed_{false};
    std::atomic<bool> failed_{false};
    std::string peerIP_, localIP_;
    uint16_t peerPort_ = 0, localPort_ = 0;
    TIPVersion version_ = Id_IPv4;
};

// A listening socket: the server's bindings and the passive data listener.
class TTCPListener {
  public:
    explicit TTCPListener(std::shared_ptr<TStopEvent> stop = nullptr);
    ~TTCPListener();
    TTCPListener(const TTCPListener&) = delete;
    TTCPListener& operator=(const TTCPListener&) = delete;

    // Run just before and just after the bind.
    std::function<void()> OnBeforeBind;
    std::function<void()> OnAfterBind;

    // Binds a numeric address ("0.0.0.0", "::", "127.0.0.1"...) and port (0:
    // the system chooses). An IPv6 socket is IPv6-only. `reuseAddress` sets
    // SO_REUSEADDR. Raises ECouldNotBindSocket when the address and port are
    // in use, ESocketError otherwise.
    void Bind(const std::string& ip, uint16_t port, bool reuseAddress = false);
    // The listening socket does not block from then on: Accept tries first
    // and waits only when nothing is there.
    void Listen(int backlog = 15);
    // Waits up to `timeoutMs` (-1: no limit) for a connection. Null after a
    // time-out, when the stop event or `wake` is set, or after Abort.
    std::unique_ptr<TTCPConnection> Accept(int timeoutMs, const TStopEvent* wake = nullptr);
    // Ends a waiting Accept from any thread; later Accepts return null.
    void Abort();
    void Close();
    bool Aborted() const { return aborted_.load(); }

    bool Listening() const { return listening_; }
    int Handle() const { return socket_.Get(); }
    const std::string& BoundIP() const { return boundIP_; }
    uint16_t BoundPort() const { return boundPort_; }
    TIPVersion IPVersion() const { return version_; }
    const std::shared_ptr<TStopEvent>& StopEvent() const { return stop_; }

  private:
    TSocketHandle socket_;
    std::shared_ptr<TStopEvent> stop_;
    TStopEvent abort_;
    std::atomic<bool> aborted_{false};
    bool listening_ = false;
    std::string boundIP_;
    uint16_t boundPort_ = 0;
    TIPVersion version_ = Id_IPv4;
};
