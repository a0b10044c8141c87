/*
 * Wraps a connected TCP socket in a user-space input buffer and wraps a listening socket with
 * interruptible accept waits. FillBuffer polls the socket together with the stop event and appends
 * what recv returns to `in_`. The read methods take bytes from the front by advancing `inPos_`,
 * while CompactBuffer and ReleaseBuffer trim or free the string. The atomic flags `disconnected_`,
 * `peerClosed_` and `failed_` record how the stream ended and decide which exception a stalled
 * read raises. Writes loop over non-blocking sends and wait for writability in between, and the
 * listener tries accept4 before it polls its socket beside the abort, stop and wake events.
 */
#include "TcpConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Enough for a control line burst and for data reads; reads go straight
// into the buffer's free space.
constexpr size_t kReadChunk = 64 * 1024;
// Capacity above which ReleaseBuffer frees the storage instead of clearing it: after a 64 KiB read
// burst the capacity exceeds 4096, so the string is swapped with an empty one.
constexpr size_t kKeptBuffer = 4 * 1024;

}  // namespace

// ---------------------------------------------------------------- connection

TTCPConnection::TTCPConnection(TSocketHandle socket, std::shared_ptr<TStopEvent> stop)
    : TTCPConnection(std::move(socket), TSocketAddress{}, std::move(stop)) {}

// The peer address from accept is used when it has a non-zero Length; otherwise the socket is
// asked. The local address always comes from the socket.
TTCPConnection::TTCPConnection(TSocketHandle socket, const TSocketAddress& acceptedPeer,
                               std::shared_ptr<TStopEvent> stop)
    : socket_(std::move(socket)), stop_(std::move(stop)) {
    const TSocketAddress peer =
        acceptedPeer.Length != 0 ? acceptedPeer : TSocketAddress::PeerOf(socket_.Get());
    TSocketAddress local = TSocketAddress::LocalOf(socket_.Get());
    peerIP_ = peer.IP();
    peerPort_ = peer.Port();
    localIP_ = local.IP();
    localPort_ = local.Port();
    // A Length of 0 means the local address could not be read, and the version then falls back to
    // IPv4.
    version_ = local.Length ? local.IPVersion() : Id_IPv4;
}

TTCPConnection::~TTCPConnection() = default;

std::unique_ptr<TTCPConnection> TTCPConnection::ConnectTo(const std::string& ip, uint16_t port,
                                                          int timeoutMs,
                                                          std::shared_ptr<TStopEvent> stop,
                                                          const std::string& localIP,
                                                          uint16_t localPort) {
    TSocketAddress remote;
    // The address is parsed before any socket is made, so a bad address raises without creating
    // one.
    if (!TSocketAddress::Parse(ip, port, remote)) {
        throw ESocketError(EINVAL, Format("Invalid IP address: %s", {ip}));
    }
    TSocketHandle s = TSocketHandle::NewStream(remote.IPVersion());
    // A bind happens only when a local address or port is asked for. With only a port, the
    // wildcard of the remote's family is used so the bind matches the socket's family.
    if (!localIP.empty() || localPort != 0) {
        TSocketAddress local;
        if (!TSocketAddress::Parse(
                localIP.empty() ? (remote.IPVersion() == Id_IPv6 ? "::" : "0.0.0.0") : localIP,
                localPort, local)) {
            throw ESocketError(EINVAL, Format("Invalid IP address: %s", {localIP}));
        }
        // The result of setsockopt is ignored; only the bind below can fail the connect.
        int on = 1;
        ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(s.Get(), local.Addr(), local.Length) != 0) {
            // An occupied address raises its own exception type so callers can tell it apart from
            // other bind errors.
            if (errno == EADDRINUSE) {
                throw ECouldNotBindSocket(errno);
            }
            RaiseSocketError("bind", errno);
        }
    }
    // Connect without blocking so the wait can end on the stop event.
    int flags = ::fcntl(s.Get(), F_GETFL);
    ::fcntl(s.Get(), F_SETFL, flags | O_NONBLOCK);
    // EINPROGRESS means the connect is pending. Writability only says it finished, so the outcome
    // is read from SO_ERROR.
    if (::connect(s.Get(), remote.Addr(), remote.Length) != 0) {
        if (errno != EINPROGRESS) {
            RaiseSocketError("connect", errno);
        }
        TWaitResult w = WaitForSocket(s.Get(), POLLOUT, timeoutMs, stop.get());
        if (w == TWaitResult::Stopped) {
            throw EServerStopping();
        }
        if (w == TWaitResult::Timeout) {
            // A connect time-out is raised as EReadTimeout, the same type reads use.
            throw EReadTimeout();
        }
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            RaiseSocketError("connect", error);
        }
    }
    ::fcntl(s.Get(), F_SETFL, flags);
    // The original file flags are back here; the connection's own reads and sends pass
    // MSG_DONTWAIT per call and wait through poll, so they do not rely on those flags.
    return std::make_unique<TTCPConnection>(std::move(s), std::move(stop));
}

bool TTCPConnection::Connected() const {
    if (!socket_.Valid() || disconnected_.load() || failed_.load()) {
        return false;
    }
    // After the peer closed, the connection still counts as connected while buffered bytes remain,
    // so a caller can drain the last lines.
    return !peerClosed_.load() || !InputBufferIsEmpty();
}

void TTCPConnection::Disconnect() {
    // The exchange lets only the first caller shut down. shutdown rather than close ends a blocked
    // poll or recv in the owning thread while the descriptor stays valid until the destructor.
    if (!disconnected_.exchange(true) && socket_.Valid()) {
        ::shutdown(socket_.Get(), SHUT_RDWR);
    }
}

// Empties the input buffer; a large one is given back, so an idle session
// keeps little memory after a burst of input.
void TTCPConnection::ReleaseBuffer() {
    if (in_.capacity() > kKeptBuffer) {
        // Swapping with an empty string frees the storage; clear would keep the capacity.
        std::string().swap(in_);
    } else {
        in_.clear();
    }
    inPos_ = 0;
}

// Drops the consumed front once it is half the buffer. An emptied buffer
// needs nothing here: ConsumeInput already released it.
void TTCPConnection::CompactBuffer() {
    // Erasing only once the consumed part is at least half keeps the cost amortised: with 100
    // bytes and inPos_ 60, 60 are erased and 40 remain at position 0; with inPos_ 30 nothing
    // moves.
    if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
}

bool TTCPConnection::FillBuffer(int timeoutMs) {
    // False tells callers that no more data can come; true only means the stream has not ended.
    if (disconnected_.load() || peerClosed_.load() || failed_.load() || !socket_.Valid()) {
        return false;
    }
    for (;;) {
        TWaitResult w = WaitForSocket(socket_.Get(), POLLIN, timeoutMs, stop_.get());
        // Timeout and Stopped both return true. Callers tell them apart by checking the stop
        // event.
        if (w != TWaitResult::Ready) {
            return true;  // nothing arrived, but the stream has not ended
        }
        CompactBuffer();
        // Received into an uninitialised stack chunk and appended as it came:
        // the line buffer holds only what arrived (no zero-filled reserve).
        char chunk[kReadChunk];
        // poll may report readable yet recv may find nothing; MSG_DONTWAIT turns that into EAGAIN,
        // which is handled below.
        ssize_t n = ::recv(socket_.Get(), chunk, kReadChunk, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) {
            peerClosed_ = true;
            return false;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            // With a zero time-out a spurious wake returns at once. Otherwise the loop polls again
            // with the full timeoutMs, not the time left.
            if (timeoutMs == 0) {
                return true;
            }
            continue;
        }
        failed_ = true;
        return false;
    }
}

bool TTCPConnection::WaitForInput(int timeoutMs) {
    if (!InputBufferIsEmpty()) {
        return true;
    }
    // The return value of FillBuffer is not needed: only whether bytes are now buffered matters.
    FillBuffer(timeoutMs);
    return !InputBufferIsEmpty();
}

void TTCPConnection::ConsumeInput(size_t count) {
    // The count is clamped to the buffered size, so consuming too much just empties the buffer.
    inPos_ += std::min(count, InputBufferSize());
    // An emptied buffer is released at once, which ends any view taken from InputBuffer.
    if (inPos_ >= in_.size()) {
        ReleaseBuffer();
    }
}

// Waits for buffered input under ReadTimeout; raises when none can come.
static void NeedInput(TTCPConnection& c, int timeoutMs) {
    if (c.WaitForInput(timeoutMs)) {
        return;
    }
    // The stop event is checked first, then the connection state; only a live connection with no
    // data is a time-out.
    if (c.StopEvent() && c.StopEvent()->IsSet()) {
        throw EServerStopping();
    }
    if (!c.Connected()) {
        throw EConnClosedGracefully();
    }
    throw EReadTimeout();
}

uint8_t TTCPConnection::ReadByte() {
    NeedInput(*this, ReadTimeout);
    // NeedInput returned, so at least one buffered byte exists at inPos_.
    uint8_t b = static_cast<uint8_t>(in_[inPos_]);
    ConsumeInput(1);
    return b;
}

std::string TTCPConnection::ReadLn() {
    // `scanned` is an offset from inPos_ that marks how far the buffer was searched, so after a
    // refill only the new bytes are searched. It stays valid because nothing is consumed inside
    // the loop and compaction keeps offsets from inPos_.
    size_t scanned = 0;
    for (;;) {
        std::string_view buf = InputBuffer();
        size_t lf = buf.find('\n', scanned);
        if (lf != std::string_view::npos) {
            size_t end = lf;
            if (end > 0 && buf[end - 1] == '\r') {
                --end;
            }
            // The limit applies to the line without CR LF. An overlong complete line is consumed
            // before raising, so the next ReadLn starts after it; with a limit of 16384, a
            // 16385-byte line is rejected.
            if (MaxLineLength != 0 && end > MaxLineLength) {
                ConsumeInput(lf + 1);
                throw ENetException("Max line length exceeded.");
            }
            std::string line(buf.substr(0, end));
            ConsumeInput(lf + 1);
            return line;
        }
        scanned = buf.size();
        // Without an LF, more than MaxLineLength + 1 bytes (one spare for a CR) cannot form a
        // legal line. They are dropped, and the rest of that line, arriving later, reaches the
        // next ReadLn as a line of its own.
        if (MaxLineLength != 0 && scanned > MaxLineLength + 1) {
            ConsumeInput(scanned);
            throw ENetException("Max line length exceeded.");
        }
        // Wait for more bytes beyond those already scanned.
        size_t before = InputBufferSize();
        bool open = FillBuffer(ReadTimeout);
        // No new bytes arrived, so the cause decides the exception: stop first, then any ended
        // stream, else a time-out.
        if (InputBufferSize() == before) {
            if (stop_ && stop_->IsSet()) {
                throw EServerStopping();
            }
            if (!open || peerClosed_.load() || disconnected_.load() || failed_.load()) {
                throw EConnClosedGracefully();
            }
            throw EReadTimeout();
        }
    }
}

size_t TTCPConnection::ReadSome(void* buffer, size_t size) {
    if (size == 0) {
        return 0;
    }
    // With nothing buffered, recv writes straight into the caller's buffer and in_ is skipped.
    if (InputBufferIsEmpty()) {
        // Large reads bypass the buffer.
        if (disconnected_.load() || failed_.load()) {
            throw EConnClosedGracefully();
        }
        if (peerClosed_.load()) {
            return 0;
        }
        for (;;) {
            // Each retry after EAGAIN or EINTR waits the full ReadTimeout again.
            TWaitResult w = WaitForSocket(socket_.Get(), POLLIN, ReadTimeout, stop_.get());
            if (w == TWaitResult::Stopped) {
                throw EServerStopping();
            }
            if (w == TWaitResult::Timeout) {
                throw EReadTimeout();
            }
            ssize_t n = ::recv(socket_.Get(), buffer, size, MSG_DONTWAIT);
            if (n > 0) {
                return static_cast<size_t>(n);
            }
            if (n == 0) {
                peerClosed_ = true;
                return 0;
            }
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            failed_ = true;
            // A recv failure after another thread called Disconnect is reported as a graceful
            // close, not a socket error.
            if (disconnected_.load()) {
                throw EConnClosedGracefully();
            }
            RaiseSocketError("recv", errno);
        }
    }
    // With bytes buffered, only those are returned, even if fewer than `size`; the socket is not
    // read.
    size_t n = std::min(size, InputBufferSize());
    std::memcpy(buffer, in_.data() + inPos_, n);
    ConsumeInput(n);
    return n;
}

void TTCPConnection::Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (disconnected_.load() || !socket_.Valid()) {
            throw EConnClosedGracefully();
        }
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a signal. MSG_DONTWAIT makes
        // every wait go through WaitWritable so the stop event can end it.
        ssize_t n = ::send(socket_.Get(), p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            TWaitResult w = WaitWritable(WriteTimeout);
            if (w == TWaitResult::Stopped) {
                throw EServerStopping();
            }
            if (w == TWaitResult::Timeout) {
                // A write time-out is also raised as EReadTimeout.
                throw EReadTimeout();
            }
            continue;
        }
        // A send returning 0 for a non-empty buffer is treated as EPIPE.
        int error = n < 0 ? errno : EPIPE;
        failed_ = true;
        if (disconnected_.load()) {
            throw EConnClosedGracefully();
        }
        RaiseSocketError("send", error);
    }
}

void TTCPConnection::WriteLn(std::string_view line) {
    std::string buffer;
    // Line and CR LF are joined so one Write sends them together.
    buffer.reserve(line.size() + 2);
    buffer.append(line);
    buffer.append("\r\n");
    Write(buffer);
}

void TTCPConnection::WriteLines(const TStringList& lines) {
    std::string buffer;
    for (const std::string& line : lines) {
        buffer.append(line);
        buffer.append("\r\n");
    }
    if (!buffer.empty()) {
        Write(buffer);
    }
}

void TTCPConnection::WriteLinesDotStuffed(const TStringList& lines) {
    std::string buffer;
    for (const std::string& line : lines) {
        // A line ".end" is sent as "..end". The closing ".\r\n" is appended even for an empty
        // list.
        if (!line.empty() && line[0] == '.') {
            buffer.push_back('.');
        }
        buffer.append(line);
        buffer.append("\r\n");
    }
    buffer.append(".\r\n");
    Write(buffer);
}

TWaitResult TTCPConnection::WaitWritable(int timeoutMs) {
    return WaitForSocket(socket_.Get(), POLLOUT, timeoutMs, stop_.get());
}

void TTCPConnection::SetOOBInline(bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_OOBINLINE, &v, sizeof v);
}

void TTCPConnection::SetNoDelay(bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

void TTCPConnection::SetBufferSizes(int bytes) {
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// ---------------------------------------------------------------- listener

TTCPListener::TTCPListener(std::shared_ptr<TStopEvent> stop) : stop_(std::move(stop)) {}

TTCPListener::~TTCPListener() = default;

void TTCPListener::Bind(const std::string& ip, uint16_t port, bool reuseAddress) {
    TSocketAddress address;
    if (!TSocketAddress::Parse(ip, port, address)) {
        throw ESocketError(EINVAL, Format("Invalid IP address: %s", {ip}));
    }
    // The new socket goes into socket_ only after a successful bind, so a failed Bind leaves the
    // listener's fields unchanged.
    TSocketHandle s = TSocketHandle::NewStream(address.IPVersion());
    int on = 1;
    if (reuseAddress) {
        ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    // IPV6_V6ONLY keeps a "::" binding from also taking IPv4, so an IPv4 binding on the same port
    // can coexist.
    if (address.IPVersion() == Id_IPv6) {
        ::setsockopt(s.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (OnBeforeBind) {
        OnBeforeBind();
    }
    if (::bind(s.Get(), address.Addr(), address.Length) != 0) {
        if (errno == EADDRINUSE) {
            throw ECouldNotBindSocket(errno);
        }
        RaiseSocketError("bind", errno);
    }
    socket_ = std::move(s);
    // The bound address is read back so that port 0 reports the port the system chose.
    TSocketAddress bound = TSocketAddress::LocalOf(socket_.Get());
    boundIP_ = bound.IP();
    boundPort_ = bound.Port();
    version_ = bound.IPVersion();
    if (OnAfterBind) {
        OnAfterBind();
    }
}

void TTCPListener::Listen(int backlog) {
    if (::listen(socket_.Get(), backlog) != 0) {
        RaiseSocketError("listen", errno);
    }
    // Accept tries first and waits only when nothing is there.
    const int flags = ::fcntl(socket_.Get(), F_GETFL);
    // Non-blocking mode makes accept4 return EAGAIN instead of blocking when no connection waits.
    if (flags < 0 || ::fcntl(socket_.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        RaiseSocketError("fcntl", errno);
    }
    listening_ = true;
}

std::unique_ptr<TTCPConnection> TTCPListener::Accept(int timeoutMs, const TStopEvent* wake) {
    if (!socket_.Valid() || aborted_.load()) {
        return nullptr;
    }
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so retries do not extend the total wait. A negative timeoutMs
    // leaves it unused.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (aborted_.load() || (stop_ && stop_->IsSet()) || (wake && wake->IsSet())) {
            return nullptr;
        }
        // A connection already waiting (a burst of them) is taken without a
        // poll first: the listening socket does not block.
        TSocketAddress peer;
        peer.Length = sizeof peer.Storage;
        // SOCK_NONBLOCK is not passed, so the accepted socket blocks; the connection's reads and
        // sends pass MSG_DONTWAIT.
        int fd = ::accept4(socket_.Get(), peer.Addr(), &peer.Length, SOCK_CLOEXEC);
        if (fd >= 0) {
            return std::make_unique<TTCPConnection>(TSocketHandle(fd), peer, stop_);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // A connection reset before accept, or a transient shortage:
            // wait for the next one.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
                continue;
            }
            // A 100 ms wait on the stop event, or on the abort event when there is none, paces
            // retries while the socket stays readable.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Let descriptors free up instead of spinning on the
                // still-readable socket.
                if (stop_ ? !stop_->WaitFor(100) : !abort_.WaitFor(100)) {
                    return nullptr;
                }
                continue;
            }
            RaiseSocketError("accept", errno);
        }
        // poll passes over the negative descriptor of an event not given.
        pollfd p[4] = {{socket_.Get(), POLLIN, 0},
                       {abort_.Fd(), POLLIN, 0},
                       {stop_ ? stop_->Fd() : -1, POLLIN, 0},
                       {wake ? wake->Fd() : -1, POLLIN, 0}};
        // -1 makes poll wait without limit; otherwise the time left to the deadline is used,
        // clamped at 0.
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            wait = left < 0 ? 0 : static_cast<int>(left);
        }
        int r = ::poll(p, 4, wait);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            RaiseSocketError("poll", errno);
        }
        // Any set event returns null before the socket is checked, so a stop wins over a pending
        // connection.
        if ((p[1].revents & POLLIN) || (p[2].revents & POLLIN) || (p[3].revents & POLLIN)) {
            return nullptr;
        }
        // A readable socket sends the loop back to accept4 to take the connection.
        if (p[0].revents & POLLIN) {
            continue;
        }
        if (p[0].revents != 0) {
            return nullptr;  // the socket was shut down or failed
        }
        // A zero result with a time-out means the deadline passed; with no time-out, poll cannot
        // return 0.
        if (r == 0 && timeoutMs >= 0) {
            return nullptr;
        }
    }
}

void TTCPListener::Abort() {
    // The flag makes later Accepts return null; the event wakes an Accept already blocked in poll.
    aborted_ = true;
    abort_.Set();
}

void TTCPListener::Close() {
    // Close does not set aborted_, so a later Bind and Listen can reuse the listener.
    socket_.Reset();
    listening_ = false;
}
