#include "DataChannel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "FTPPathHelpers.h"
#include "FTPServer.h"
#include "ListenerClose.h"
#include "RemainingTime.h"

namespace {

// Upload reads: large enough that system calls cost little next to the
// bytes they move.
constexpr size_t kReceiveBuffer = 1024 * 1024;
// The pipe that carries an upload to its file, and the least of it worth
// using: a pipe the system's limits cut down moves too little per call.
constexpr int kPipeBytes = 1024 * 1024;
constexpr int kLeastPipeBytes = 256 * 1024;
// How long one wait sleeps before it looks at the channel's state again; a
// send blocked by a client that stopped reading notices ABOR after at most
// one send slice.
constexpr int kWaitSliceMs = 1000;
constexpr int kSendSliceMs = 250;

bool IsAddressInUse(const ESocketError& e) {
    return e.LastError == EADDRINUSE;
}

// Sends block in the kernel (the cheapest way to keep a fast client fed)
// but never longer than one wait slice, after which the transfer looks at
// its control connection and its state again. Reads use MSG_DONTWAIT.
void PrepareDataSocket(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    timeval slice{kSendSliceMs / 1000, (kSendSliceMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
}

// Two address texts name the same host (compared as parsed addresses).
bool SameAddress(const std::string& a, const std::string& b) {
    std::string ca = CanonicalIP(a);
    return !ca.empty() && ca == CanonicalIP(b);
}

// sendfile() has no MSG_NOSIGNAL: while a download runs, SIGPIPE is blocked
// for this thread and one raised meanwhile is taken off again, so a client
// that goes away ends the transfer instead of the process.
class TSigPipeBlock {
  public:
    TSigPipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~TSigPipeBlock() {
        if (!sigismember(&old_, SIGPIPE)) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
                timespec zero{};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    TSigPipeBlock(const TSigPipeBlock&) = delete;
    TSigPipeBlock& operator=(const TSigPipeBlock&) = delete;

  private:
    sigset_t pipe_;
    sigset_t old_;
};

[[noreturn]] void RaiseBroken(int error) {
    throw EDataTransferFailed(Format("Data connection broken: %s", {std::strerror(error)}));
}

// A pipe between a socket and a file, as large as the system grants up to
// `wanted` bytes.
class TSplicePipe {
  public:
    explicit TSplicePipe(int wanted) {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        for (int size = wanted; size >= kLeastPipeBytes && capacity_ < size; size /= 4) {
            const int granted = ::fcntl(fds_[1], F_SETPIPE_SZ, size);
            capacity_ = granted > 0 ? granted : ::fcntl(fds_[1], F_GETPIPE_SZ);
        }
    }
    ~TSplicePipe() {
        for (int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    TSplicePipe(const TSplicePipe&) = delete;
    TSplicePipe& operator=(const TSplicePipe&) = delete;

    // 0 when no pipe could be had.
    int Capacity() const { return capacity_ > 0 ? capacity_ : 0; }
    int In() const { return fds_[1]; }
    int Out() const { return fds_[0]; }

  private:
    int fds_[2];
    int capacity_ = 0;
};

}  // namespace

TDataChannel::TDataChannel(bool passive, TFTPServerContext& context, bool requireSameIP,
                           TFTPServer& server)
    : RequireSameIP(requireSameIP),
      passive_(passive),
      context_(context),
      server_(server),
      stop_(context.StopEvent()) {
    OKReply = std::make_unique<TReplyRFC>();
    ErrorReply = std::make_unique<TReplyRFC>();
    FinalReply = std::make_unique<TReplyRFC>();
    if (context.Connection() != nullptr) {
        peerVersion_ = context.Connection()->IPVersion();
        if (passive_) {
            peerIP_ = context.Connection()->LocalIP();
        }
    }
    if (passive_) {
        const int32_t port = server.DefaultDataPort;
        peerPort_ = port >= 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    }
}

TDataChannel::~TDataChannel() {
    CloseDataConnection();
    // A refused command or a new set-up drops a channel that a client may
    // already have connected to.
    if (listener_) {
        CloseListenerOrderly(*listener_, server_.Closer());
    }
}

void TDataChannel::SetDataPeer(const std::string& ip, uint16_t port, TIPVersion version) {
    peerIP_ = ip;
    peerPort_ = port;
    peerVersion_ = version;
}

const std::string& TDataChannel::BoundIP() const {
    static const std::string kNone;
    return listener_ ? listener_->BoundIP() : kNone;
}

uint16_t TDataChannel::BoundPort() const {
    return listener_ ? listener_->BoundPort() : 0;
}

void TDataChannel::BindPassive(int32_t rangeMin, int32_t rangeMax) {
    bool notifiedBefore = false;
    // One attempt with a fresh listener; false when the port is held by
    // another socket (at bind, or at listen after a concurrent bind).
    auto attempt = [&](uint16_t port) {
        auto listener = std::make_unique<TTCPListener>(stop_);
        listener->OnBeforeBind = [&] {
            if (!notifiedBefore) {
                notifiedBefore = true;
                context_.NotifyDataPortBeforeBind();
            }
        };
        try {
            // Lets the port be bound again while earlier data connections
            // from it linger in TIME_WAIT; a port that another socket
            // listens on is still refused.
            listener->Bind(peerIP_, port, true);
            listener->Listen(15);
        } catch (const ESocketError& e) {
            if (IsAddressInUse(e)) {
                return false;
            }
            throw;
        }
        listener_ = std::move(listener);
        return true;
    };

    bool bound = attempt(peerPort_);
    if (!bound && peerPort_ != 0) {
        if (rangeMin > 0 && rangeMax > 0 && rangeMin <= rangeMax && rangeMax <= 65535) {
            // Start at a random place so that concurrent set-ups do not all
            // race for the same first free port.
            const int32_t count = rangeMax - rangeMin + 1;
            static thread_local std::minstd_rand random(std::random_device{}());
            const int32_t start = static_cast<int32_t>(random() % static_cast<uint32_t>(count));
            for (int32_t i = 0; i < count && !bound; ++i) {
                const int32_t port = rangeMin + (start + i) % count;
                if (port != peerPort_) {
                    bound = attempt(static_cast<uint16_t>(port));
                }
            }
        } else {
            bound = attempt(0);
        }
    }
    if (!bound) {
        throw ECouldNotBindSocket(EADDRINUSE);
    }
    context_.NotifyDataPortAfterBind();
}

TDataChannel::TOpenResult TDataChannel::OpenDataConnection(bool clientRole, TControlWatch& watch,
                                                           const std::string& controlPeerIP) {
    (void)clientRole;  // TLS on data connections is not available in this system
    openError_.clear();
    try {
        if (passive_) {
            if (!listener_) {
                openError_ = "No passive listener.";
                return TOpenResult::Failed;
            }
            using Clock = std::chrono::steady_clock;
            const auto deadline = Clock::now() + std::chrono::milliseconds(OpenTimeoutMs.load());
            while (!connection_) {
                if (Stopped || listener_->Aborted()) {
                    return TOpenResult::Aborted;
                }
                if (!watch.Poll()) {
                    return TOpenResult::Aborted;
                }
                if (Stopped) {
                    return TOpenResult::Aborted;
                }
                const int64_t left = MillisecondsUntil(deadline, Clock::now());
                if (left == 0) {
                    openError_ = "No data connection arrived in time.";
                    return TOpenResult::Failed;
                }
                pollfd p[3] = {{listener_->Handle(), POLLIN, 0},
                               {watch.Fd, POLLIN, 0},
                               {watch.Stop ? watch.Stop->Fd() : -1, POLLIN, 0}};
                int r = ::poll(p, 3, static_cast<int>(std::min<int64_t>(left, kWaitSliceMs)));
                if (r < 0 && errno != EINTR) {
                    RaiseSocketError("poll", errno);
                }
                if (watch.Stop && watch.Stop->IsSet()) {
                    return TOpenResult::Aborted;
                }
                if (r > 0 && (p[0].revents & POLLIN)) {
                    connection_ = listener_->Accept(0);
                }
                // A connection from another address is no client's data
                // connection: it is closed, and the wait goes on for the
                // client's own.
                if (connection_ && RequireSameIP &&
                    !SameAddress(connection_->PeerIP(), controlPeerIP)) {
                    connection_->Disconnect();
                    connection_.reset();
                }
            }
            // One data connection per channel: stop listening at once.
            CloseListenerOrderly(*listener_, server_.Closer());
        } else {
            connection_ =
                TTCPConnection::ConnectTo(peerIP_, peerPort_, OpenTimeoutMs.load(), stop_);
            if (Stopped) {
                return TOpenResult::Aborted;
            }
        }
    } catch (const std::exception& e) {
        openError_ = e.what();
        connection_.reset();
        return Stopped ? TOpenResult::Aborted : TOpenResult::Failed;
    }
    PrepareDataSocket(connection_->Handle());
    return TOpenResult::Opened;
}

void TDataChannel::CheckStopped() const {
    if (Stopped) {
        throw EDataTransferFailed("Transfer aborted.");
    }
}

void TDataChannel::NoteProgress(int64_t bytes) {
    BytesMoved += bytes;
    lastProgress_ = std::chrono::steady_clock::now();
}

void TDataChannel::CheckStalled() const {
    if (RemainingMs(server_.IdleTimeout, lastProgress_, std::chrono::steady_clock::now()) == 0) {
        throw EDataTransferFailed("No data moved within the time-out.");
    }
}

void TDataChannel::LookAtControl(TControlWatch& watch) {
    if (!watch.Poll()) {
        throw EDataTransferFailed("Control connection closed.");
    }
}

void TDataChannel::AfterReceived(int64_t bytes, int64_t& sinceLook, TControlWatch& watch) {
    sinceLook += bytes;
    if (sinceLook >= PieceSize) {
        sinceLook = 0;
        LookAtControl(watch);
    }
}

void TDataChannel::WaitData(short events, TControlWatch& watch) {
    for (;;) {
        CheckStopped();
        LookAtControl(watch);
        CheckStopped();
        pollfd p[3] = {{connection_->Handle(), events, 0},
                       {watch.Fd, POLLIN, 0},
                       {watch.Stop ? watch.Stop->Fd() : -1, POLLIN, 0}};
        int r = ::poll(p, 3, kWaitSliceMs);
        if (r < 0 && errno != EINTR) {
            RaiseSocketError("poll", errno);
        }
        if (watch.Stop && watch.Stop->IsSet()) {
            throw EDataTransferFailed("Server is stopping.");
        }
        if (r > 0 && p[0].revents != 0) {
            return;
        }
        CheckStalled();
    }
}

void TDataChannel::AfterSlice(TControlWatch& watch) {
    CheckStopped();
    CheckStalled();
    LookAtControl(watch);
    if (watch.Stop && watch.Stop->IsSet()) {
        throw EDataTransferFailed("Server is stopping.");
    }
    CheckStopped();
}

void TDataChannel::SendBytes(const char* data, size_t size, TControlWatch& watch) {
    while (size > 0) {
        CheckStopped();
        ssize_t n = ::send(connection_->Handle(), data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            NoteProgress(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            AfterSlice(watch);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            RaiseBroken(n < 0 ? errno : EPIPE);
        }
    }
}

void TDataChannel::SendStream(TStream& stream, TControlWatch& watch) {
    BytesMoved = 0;
    NoteProgress(0);
    if (!connection_) {
        throw EDataTransferFailed("No data connection.");
    }
    const int64_t size = stream.Size();
    int64_t position = stream.Position();
    const int fd = stream.FileDescriptor();
    const int sock = connection_->Handle();

    bool zeroCopy = fd >= 0;
    TSigPipeBlock noSigPipe;
    while (zeroCopy && position < size) {
        CheckStopped();
        off_t offset = static_cast<off_t>(position);
        const size_t piece = static_cast<size_t>(std::min(PieceSize, size - position));
        ssize_t n = ::sendfile(sock, fd, &offset, piece);
        if (n > 0) {
            position += n;
            NoteProgress(n);
            if (position < size) {
                LookAtControl(watch);
            }
        } else if (n == 0) {
            // The file ended before its size: the download is incomplete.
            stream.Seek(position, TSeekOrigin::soBeginning);
            throw EDataTransferFailed("File shortened during the transfer.");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            AfterSlice(watch);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            zeroCopy = false;  // this kind of file cannot be sent directly
        } else if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            stream.Seek(position, TSeekOrigin::soBeginning);
            RaiseBroken(errno);
        } else {
            int error = errno;
            stream.Seek(position, TSeekOrigin::soBeginning);
            throw EReadError(Format("Stream read error: %s", {std::strerror(error)}));
        }
    }
    stream.Seek(position, TSeekOrigin::soBeginning);

    std::vector<char> buffer;
    while (position < size) {
        CheckStopped();
        if (buffer.empty()) {
            buffer.resize(static_cast<size_t>(PieceSize));
        }
        const int64_t want = std::min<int64_t>(PieceSize, size - position);
        const int64_t got = stream.Read(buffer.data(), want);
        if (got <= 0) {
            throw EDataTransferFailed("File shortened during the transfer.");
        }
        SendBytes(buffer.data(), static_cast<size_t>(got), watch);
        position += got;
        if (position < size) {
            LookAtControl(watch);
        }
    }
}

void TDataChannel::ReceiveStream(TStream& stream, TControlWatch& watch) {
    BytesMoved = 0;
    NoteProgress(0);
    if (!connection_) {
        throw EDataTransferFailed("No data connection.");
    }
    // Whatever happens, the file ends right after the last byte received.
    // A file that already ends there (a new one written from its start) is
    // left alone: a cut costs the file system a journalled change. After a
    // reservation it is always cut, which also frees the reserved blocks
    // past the end that the upload did not fill.
    struct TCutAtPosition {
        TStream& s;
        bool always = false;
        ~TCutAtPosition() {
            try {
                const int64_t end = s.Position();
                if (always || s.Size() != end) {
                    s.SetSize(end);
                }
            } catch (...) {
                // The transfer's own failure is reported; the cut is best effort.
            }
        }
    } cut{stream};

    // ALLO's hint: space reserved without changing the file's size, where
    // the system can; nothing is reserved for an upload that never starts.
    const int file = stream.FileDescriptor();
    if (ReserveAhead > 0 && file >= 0) {
        cut.always = true;
        (void)::fallocate(file, FALLOC_FL_KEEP_SIZE, stream.Position(), ReserveAhead);
    }

    // Bytes the connection already buffered come first.
    if (!connection_->InputBufferIsEmpty()) {
        std::string_view pending = connection_->InputBuffer();
        stream.WriteBuffer(pending.data(), static_cast<int64_t>(pending.size()));
        BytesMoved += static_cast<int64_t>(pending.size());
        connection_->ConsumeInput(pending.size());
    }
    if (ReceiveThroughPipe(stream, watch)) {
        CheckStopped();
        return;
    }
    // Reads gather into one large buffer that is written out when it is full
    // or the socket has nothing more for now: few, large file writes.
    // Not zero-filled: only the bytes received are ever read back.
    const auto buffer = std::make_unique_for_overwrite<char[]>(kReceiveBuffer);
    const int sock = connection_->Handle();
    size_t filled = 0;
    int64_t sinceLook = 0;
    bool ended = false;
    while (!ended) {
        CheckStopped();
        ssize_t n = ::recv(sock, buffer.get() + filled, kReceiveBuffer - filled, MSG_DONTWAIT);
        bool drained = false;
        if (n > 0) {
            filled += static_cast<size_t>(n);
            NoteProgress(0);  // counted when written to the file
        } else if (n == 0) {
            ended = true;  // the client closed the data connection: end of file
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained = true;
        } else if (errno != EINTR) {
            stream.WriteBuffer(buffer.get(), static_cast<int64_t>(filled));
            BytesMoved += static_cast<int64_t>(filled);
            RaiseBroken(errno);
        }
        if (filled == kReceiveBuffer || ((drained || ended) && filled > 0)) {
            stream.WriteBuffer(buffer.get(), static_cast<int64_t>(filled));
            BytesMoved += static_cast<int64_t>(filled);
            if (!ended) {
                AfterReceived(static_cast<int64_t>(filled), sinceLook, watch);
            }
            filled = 0;
        }
        if (drained) {
            WaitData(POLLIN, watch);
        }
    }
    CheckStopped();
}

bool TDataChannel::ReceiveThroughPipe(TStream& stream, TControlWatch& watch) {
    const int file = stream.FileDescriptor();
    if (file < 0) {
        return false;
    }
    TSplicePipe pipe(kPipeBytes);
    if (pipe.Capacity() < kLeastPipeBytes) {
        return false;
    }
    // The pipe's side waits for nothing; the socket's neither, so that every
    // wait is WaitData's, which looks at the control connection and the stop.
    const int sock = connection_->Handle();
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        return false;
    }
    int64_t sinceLook = 0;
    for (;;) {
        CheckStopped();
        const ssize_t n =
            ::splice(sock, nullptr, pipe.In(), nullptr, static_cast<size_t>(pipe.Capacity()),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
            return true;  // the client closed the data connection: end of file
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                WaitData(POLLIN, watch);
            } else if (errno != EINTR) {
                RaiseBroken(errno);
            }
            continue;
        }
        NoteProgress(0);  // counted as it reaches the file
        if (!EmptyPipeInto(pipe.Out(), static_cast<size_t>(n), stream)) {
            ::fcntl(sock, F_SETFL, flags);
            return false;
        }
        AfterReceived(n, sinceLook, watch);
    }
}

bool TDataChannel::EmptyPipeInto(int pipe, size_t count, TStream& stream) {
    const int file = stream.FileDescriptor();
    while (count > 0) {
        const ssize_t n = ::splice(pipe, nullptr, file, nullptr, count, SPLICE_F_MOVE);
        if (n > 0) {
            count -= static_cast<size_t>(n);
            BytesMoved += n;
        } else if (n < 0 && errno == EINVAL) {
            // A file that cannot be written this way: what the pipe holds
            // goes in as an ordinary write.
            std::vector<char> rest(count);
            for (size_t got = 0; got < count;) {
                const ssize_t r = ::read(pipe, rest.data() + got, count - got);
                if (r <= 0 && !(r < 0 && errno == EINTR)) {
                    throw EWriteError();
                }
                got += r > 0 ? static_cast<size_t>(r) : 0;
            }
            stream.WriteBuffer(rest.data(), static_cast<int64_t>(count));
            BytesMoved += static_cast<int64_t>(count);
            return false;
        } else if (n == 0 || errno != EINTR) {
            throw EWriteError();
        }
    }
    return true;
}

void TDataChannel::SendListing(TListingPayload& listing, TControlWatch& watch) {
    BytesMoved = 0;
    NoteProgress(0);
    if (!connection_) {
        throw EDataTransferFailed("No data connection.");
    }
    bool first = true;
    listing.Write([&](std::string_view block) {
        if (!first) {
            LookAtControl(watch);
        }
        first = false;
        SendBytes(block.data(), block.size(), watch);
    });
    CheckStopped();
}

void TDataChannel::CloseDataConnection() {
    if (connection_) {
        connection_->Disconnect();
    }
    if (listener_) {
        listener_->Abort();
    }
}

void TDataChannel::Stop() {
    Stopped = true;
    CloseDataConnection();
}

// ---------------------------------------------------------------- parameters

bool TDataChannel::ParsePORT(const std::string& text, std::string& address, int32_t& port) {
    TStringList pieces;
    std::string rest = text;
    for (;;) {
        std::string after;
        const bool more = rest.find(',') != std::string::npos;
        pieces.Add(SplitOff(rest, ",", after));
        if (!more) {
            break;
        }
        rest = after;
    }
    if (pieces.Count() != 6) {
        return false;
    }
    int32_t bytes[6];
    for (int i = 0; i < 6; ++i) {
        const std::string piece = Trim(pieces[i]);
        if (piece.empty() || piece.size() > 3 ||
            piece.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        bytes[i] = StrToInt(piece);
        if (bytes[i] > 255) {
            return false;
        }
    }
    port = bytes[4] * 256 + bytes[5];
    if (port < 1) {
        return false;
    }
    address = Format("%d.%d.%d.%d", {bytes[0], bytes[1], bytes[2], bytes[3]});
    return true;
}

TDataChannel::TEPRTParameter TDataChannel::ParseEPRT(const std::string& text) {
    TEPRTParameter result;
    if (text.empty()) {
        return result;
    }
    const std::string d(1, text[0]);
    std::string rest = text.substr(1);
    std::string after;
    result.Protocol = StrToIntDef(SplitOff(rest, d, after), -1);
    rest = after;
    result.Address = SplitOff(rest, d, after);
    rest = after;
    result.Port = StrToIntDef(SplitOff(rest, d, after), -1);
    return result;
}
