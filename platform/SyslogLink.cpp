#include "SyslogLink.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "Socket.h"

namespace {

// How long after a failed connection the next one is tried.
constexpr int64_t kRetryMs = 1000;

// Read afresh for every connection, so that tests can point it elsewhere.
std::string DaemonSocketPath() {
    const char* path = std::getenv("QUAYLON_SYSLOG_SOCKET");
    if (path != nullptr && *path != '\0')
        return path;
    return "/dev/log";
}

enum class TSendResult { Taken, Dropped, DaemonGone };

// The daemon went away (it restarted, or its socket was made anew).
bool DaemonGone(int error) {
    return error == ECONNREFUSED || error == ENOTCONN || error == ECONNRESET || error == EPIPE;
}

// One non-blocking send: the bytes taken (0 when none could be taken now),
// or -1 with errno set when the connection failed.
ssize_t SendNow(int fd, const iovec* parts, size_t count) {
    msghdr header{};
    header.msg_iov = const_cast<iovec*>(parts);
    header.msg_iovlen = count;
    ssize_t n;
    do {
        n = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return n;
}

TSendResult Outcome(ssize_t sent) {
    if (sent > 0)
        return TSendResult::Taken;
    return sent < 0 && DaemonGone(errno) ? TSendResult::DaemonGone : TSendResult::Dropped;
}

// A socket connected to the daemon, closed with the object.
class TSyslogSocket {
  public:
    // `type` is SOCK_DGRAM or SOCK_STREAM; the socket never blocks.
    explicit TSyslogSocket(int type)
        : socket_(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
          stream_(type == SOCK_STREAM) {}

    // False with errno set when the socket could not be made or connected.
    bool ConnectTo(const sockaddr_un& address) {
        return socket_ && ::connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address),
                                    sizeof address) == 0;
    }

    TSendResult Send(const std::string& message) {
        if (!stream_) {
            // One datagram: taken whole or not at all.
            const iovec whole{const_cast<char*>(message.data()), message.size()};
            return Outcome(SendNow(socket_.Get(), &whole, 1));
        }
        return SendOnStream(message);
    }

  private:
    // On a stream the daemon finds where a message ends only by its NUL, so
    // a message cut short or mixed with another would garble every message
    // after it. A send that cannot block may still take only the head of a
    // message; its tail is kept here and goes first at the next send, and
    // new messages are dropped while it still waits. The lock keeps the
    // sends of different threads (and that order) apart; it is held only
    // around sends that never wait, so no thread waits on the daemon.
    TSendResult SendOnStream(const std::string& message) {
        static const char terminator = '\0';
        const iovec framed[] = {{const_cast<char*>(message.data()), message.size()},
                                {const_cast<char*>(&terminator), 1}};
        const size_t size = message.size() + 1;
        std::lock_guard<std::mutex> lock(streamMutex_);
        if (!unsentTail_.empty()) {
            const iovec tail{unsentTail_.data(), unsentTail_.size()};
            const ssize_t sent = SendNow(socket_.Get(), &tail, 1);
            if (sent < 0)
                return Outcome(sent);
            unsentTail_.erase(0, static_cast<size_t>(sent));
            if (!unsentTail_.empty())
                return TSendResult::Dropped;
        }
        const ssize_t sent = SendNow(socket_.Get(), framed, 2);
        if (sent > 0 && static_cast<size_t>(sent) < size) {
            const size_t taken = static_cast<size_t>(sent);
            if (taken < message.size())
                unsentTail_.assign(message, taken);
            unsentTail_ += terminator;
        }
        return Outcome(sent);
    }

    const TSocketHandle socket_;
    const bool stream_;
    std::mutex streamMutex_;
    std::string unsentTail_;  // of a message partly taken, its NUL included
};

using TSocketRef = std::shared_ptr<TSyslogSocket>;

// The connection in use. A thread sending on it holds a reference, so a
// replaced socket is closed only after its last send. The lock guards the
// reference only: no system call is made while it is held.
std::mutex gConnectionMutex;
TSocketRef gConnection;
// Steady-clock milliseconds before which no new connection is tried.
std::atomic<int64_t> gNextAttemptMs{0};

TSocketRef CurrentConnection() {
    std::lock_guard<std::mutex> lock(gConnectionMutex);
    return gConnection;
}

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A datagram socket where the daemon's socket is one, else a stream socket
// where it is one of those. Neither connect waits: a stream daemon whose
// queue of new connections is full refuses at once.
TSocketRef Connect() {
    const std::string path = DaemonSocketPath();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return nullptr;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        auto connection = std::make_shared<TSyslogSocket>(type);
        if (connection->ConnectTo(address))
            return connection;
        if (errno != EPROTOTYPE)
            return nullptr;
    }
    return nullptr;
}

// A new connection in place of `stale` (null when there was none); the one
// another thread made meanwhile wins. Null when none can be made now.
TSocketRef Reconnect(const TSocketRef& stale) {
    const int64_t now = NowMs();
    if (now < gNextAttemptMs.load(std::memory_order_relaxed))
        return nullptr;
    TSocketRef fresh = Connect();
    if (!fresh) {
        gNextAttemptMs.store(now + kRetryMs, std::memory_order_relaxed);
        return nullptr;
    }
    TSocketRef replaced;  // closed after the lock when this was its last reference
    {
        std::lock_guard<std::mutex> lock(gConnectionMutex);
        if (gConnection != stale)
            return gConnection;
        replaced = std::exchange(gConnection, fresh);
    }
    return fresh;
}

// "Mmm dd hh:mm:ss" in local time, made once a second per thread.
const char* LocalStamp() {
    thread_local time_t second = -1;
    thread_local char stamp[32];
    const time_t now = ::time(nullptr);
    if (now != second) {
        struct tm local {};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
        second = now;
    }
    return stamp;
}

// "<priority>Mmm dd hh:mm:ss ident[pid]: text", the daemon's usual form.
std::string Message(const std::string& ident, int level, const std::string& text) {
    const char* stamp = LocalStamp();
    char head[64];
    std::snprintf(head, sizeof head, "<%d>%s ", LOG_DAEMON | (level & LOG_PRIMASK), stamp);
    char pid[32];
    std::snprintf(pid, sizeof pid, "[%d]: ", static_cast<int>(::getpid()));
    std::string message = head;
    message += ident;
    message += pid;
    message.append(text.c_str());  // up to the first NUL
    return message;
}

}  // namespace

void SendToSyslog(const std::string& ident, int level, const std::string& text) {
    try {
        TSocketRef connection = CurrentConnection();
        if (!connection)
            connection = Reconnect(nullptr);
        if (!connection)
            return;
        const std::string message = Message(ident, level, text);
        if (connection->Send(message) != TSendResult::DaemonGone)
            return;
        connection = Reconnect(connection);
        if (connection)
            connection->Send(message);
    } catch (...) {
        // A message that cannot be made is dropped.
    }
}
