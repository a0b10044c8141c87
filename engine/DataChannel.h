// The FTP data channel: one data connection (a passive listener and the
// connection it accepts, or an active connection to the client's address)
// with the replies of the transfer that will use it, and the three ways of
// moving a payload over it (a stream out, a stream in, listing lines out).
//
// A channel serves one transfer or listing. Everything runs on the control
// connection's thread; only Stop() may be called from elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ReplyRFC.h"
#include "RunTime.h"
#include "Socket.h"
#include "Streams.h"
#include "TcpConnection.h"

class TFTPServer;
class TFTPServerContext;

// What a data channel needs of its control connection while it waits for its
// data connection or moves data: the control socket to watch, and one look at
// it without waiting (running ABOR and STAT at once, queueing other lines).
struct TControlWatch {
    // The control socket, -1 when there is none to watch.
    int Fd = -1;
    // One look at the control connection; false when the control connection
    // is gone (the transfer then ends).
    std::function<bool()> Poll;
    // Set while the server is being switched off; may be null.
    const TStopEvent* Stop = nullptr;
};

// The data connection ended before the payload was moved completely
// (aborted, closed by the peer, or a broken connection).
class EDataTransferFailed : public ENetException {
  public:
    explicit EDataTransferFailed(const std::string& message) : ENetException(message) {}
};

// A listing that a data channel sends: its lines are written as they go
// out, so that no listing is ever held whole.
class TListingPayload {
  public:
    virtual ~TListingPayload() = default;
    // Writes every line, each followed by CR LF, in blocks handed to `send`
    // in order.
    virtual void Write(const std::function<void(std::string_view block)>& send) = 0;
};

class TDataChannel {
  public:
    // Piece size of a download and of the control look between pieces.
    static constexpr int64_t PieceSize = 102400;
    // Longest wait for the client to open a passive data connection, and for
    // an active connection to be made (60 s; tests may shorten it while no
    // server runs).
    static inline std::atomic<int> OpenTimeoutMs{60000};

    // `passive`: listen for the client; else connect to it. `requireSameIP`:
    // a passive data connection must come from the control connection's
    // peer address.
    TDataChannel(bool passive, TFTPServerContext& context, bool requireSameIP, TFTPServer& server);
    // A passive listener closes in order: a client already connected for a
    // transfer that never came reads the end of the stream, not a reset.
    ~TDataChannel();
    TDataChannel(const TDataChannel&) = delete;
    TDataChannel& operator=(const TDataChannel&) = delete;

    // TLS is never started in this system; kept for the protection level.
    bool TLSOnData = false;
    // The transfer's final reply after a failure (also written by the open
    // step when it fails), after success, and the one actually sent.
    std::unique_ptr<TReplyRFC> OKReply;
    std::unique_ptr<TReplyRFC> ErrorReply;
    std::unique_ptr<TReplyRFC> FinalReply;
    // 0 the server sends (downloads, listings), 1 the server receives.
    uint8_t Direction = 0;
    bool RequireSameIP = false;
    // Set by Stop(): the data connection was closed by ABOR or a new set-up.
    std::atomic<bool> Stopped{false};
    // Set by ABOR during the transfer: ABOR's own reply is due after the
    // transfer's final reply.
    bool AbortAnswerDue = false;
    // What the transfer moves: a stream, or a listing.
    std::unique_ptr<TStream> PayloadStream;
    std::unique_ptr<TListingPayload> PayloadListing;
    // Bytes moved by the last SendStream / ReceiveStream / SendListing.
    int64_t BytesMoved = 0;
    // Bytes an upload reserves ahead of its position once its data
    // connection is open (ALLO's hint); 0 reserves nothing. What the upload
    // does not fill is given back when it ends, however it ends.
    int64_t ReserveAhead = 0;

    bool Passive() const { return passive_; }
    TFTPServerContext& Context() const { return context_; }
    TFTPServer& Server() const { return server_; }

    // Active: the client's address and port to connect to. Passive: the
    // address and port the listener asks for.
    void SetDataPeer(const std::string& ip, uint16_t port, TIPVersion version);
    const std::string& PeerIP() const { return peerIP_; }
    uint16_t PeerPort() const { return peerPort_; }
    TIPVersion PeerIPVersion() const { return peerVersion_; }

    // Passive: binds the listener at the address and port of SetDataPeer and
    // listens. When that port is held by another listener, it takes a free
    // port from `rangeMin`..`rangeMax` when both are above 0, else one the
    // system chooses. Never shares a port (no SO_REUSEPORT). Raises
    // ECouldNotBindSocket / ESocketError when no port can be had.
    void BindPassive(int32_t rangeMin, int32_t rangeMax);
    // The listener (passive, after BindPassive), else null.
    TTCPListener* Listener() const { return listener_.get(); }
    // The open data connection, else null.
    TTCPConnection* DataConnection() const { return connection_.get(); }
    const std::string& BoundIP() const;
    uint16_t BoundPort() const;

    enum class TOpenResult {
        Opened,  // the data connection is open
        Failed,  // no connection could be made (time-out, refused, error)
        Aborted  // the channel was stopped (ABOR) or the control connection went
    };
    // Accepts (passive: up to OpenTimeoutMs, watching the control connection)
    // or connects (active). `controlPeerIP` is the control connection's peer
    // address, compared as an address with a passive data connection's peer
    // when the channel requires the same address: a connection from another
    // address is closed at once and the wait goes on.
    TOpenResult OpenDataConnection(bool clientRole, TControlWatch& watch,
                                   const std::string& controlPeerIP);
    // The message of the last open failure (for diagnostics).
    const std::string& OpenError() const { return openError_; }

    // Sends the stream from its position to its end (a file through
    // sendfile), looking at the control connection between pieces. Raises
    // EDataTransferFailed when the data connection ends first or the channel
    // is stopped, ESocketError or a stream error on other failures.
    void SendStream(TStream& stream, TControlWatch& watch);
    // Receives into the stream at its position until the client closes the
    // data connection; the stream is cut after the last byte received, also
    // when the transfer fails. A reservation (ReserveAhead) lasts only as
    // long as the upload.
    void ReceiveStream(TStream& stream, TControlWatch& watch);
    // Sends the listing's blocks as they are written, looking at the
    // control connection between them.
    void SendListing(TListingPayload& listing, TControlWatch& watch);

    // PORT's parameter: exactly four address bytes and two port bytes, each
    // a decimal number from 0 to 255, the port from 1 to 65535. False when
    // the text is anything else (no name is ever looked up).
    static bool ParsePORT(const std::string& text, std::string& address, int32_t& port);
    // EPRT's parameter d proto d address d port d (any delimiter d); a
    // protocol or port that is not an integer is -1.
    struct TEPRTParameter {
        int32_t Protocol = -1;
        std::string Address;
        int32_t Port = -1;
    };
    static TEPRTParameter ParseEPRT(const std::string& text);

    // Closes the data connection (and the listener); safe from any thread.
    void CloseDataConnection();
    // Marks the channel stopped and closes its connection and listener.
    void Stop();

  private:
    // Waits until the data socket reports `events`, looking at the control
    // connection whenever it has input. Raises EDataTransferFailed when the
    // channel is stopped or the control connection is gone.
    void WaitData(short events, TControlWatch& watch);
    void CheckStopped() const;
    // One look at the control connection (ABOR and STAT run); raises
    // EDataTransferFailed when it is gone.
    void LookAtControl(TControlWatch& watch);
    // `bytes` more of an upload are in the file: after every PieceSize of
    // them (counted in `sinceLook`) a look at the control connection.
    void AfterReceived(int64_t bytes, int64_t& sinceLook, TControlWatch& watch);
    // Bytes moved: the stall clock starts again, and `bytes` count in
    // BytesMoved (0 where the count is kept apart, or at the start).
    void NoteProgress(int64_t bytes);
    // Raises EDataTransferFailed when no byte moved for the server's idle
    // time-out.
    void CheckStalled() const;
    // After a send waited one slice: the control connection and the state.
    void AfterSlice(TControlWatch& watch);
    void SendBytes(const char* data, size_t size, TControlWatch& watch);
    // Receives into the stream's file through a pipe: the system hands the
    // received pages to the pipe and copies them once, into the file, where
    // a read and a write copy them twice through this process. True when
    // the upload has ended; false, with every byte so far in the file, when
    // the stream has no file or a pipe or the file cannot be used so.
    bool ReceiveThroughPipe(TStream& stream, TControlWatch& watch);
    // Writes the `count` bytes the pipe holds to the stream's file; false
    // when the file takes none from a pipe (they are then written from
    // memory, and the pipe is empty all the same).
    bool EmptyPipeInto(int pipe, size_t count, TStream& stream);

    bool passive_;
    TFTPServerContext& context_;
    TFTPServer& server_;
    std::string peerIP_;
    uint16_t peerPort_ = 0;
    TIPVersion peerVersion_ = Id_IPv4;
    std::unique_ptr<TTCPListener> listener_;
    std::unique_ptr<TTCPConnection> connection_;
    std::shared_ptr<TStopEvent> stop_;
    std::string openError_;
    std::chrono::steady_clock::time_point lastProgress_;
};
