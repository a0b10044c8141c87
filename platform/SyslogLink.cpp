#include "SyslogLink.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace {

constexpr char kDaemonSocket[] = "/dev/log";
// How long after a failed connection the next one is tried.
constexpr int64_t kRetryMs = 1000;

class TSyslogSocket {
  public:
    explicit TSyslogSocket(int fd) : fd_(fd) {}
    ~TSyslogSocket() { ::close(fd_); }
    TSyslogSocket(const TSyslogSocket&) = delete;
    TSyslogSocket& operator=(const TSyslogSocket&) = delete;
    int Fd() const { return fd_; }

  private:
    int fd_;
};

using TSocketRef = std::shared_ptr<const TSyslogSocket>;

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

TSocketRef Connect() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    auto connection = std::make_shared<const TSyslogSocket>(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kDaemonSocket, sizeof kDaemonSocket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return nullptr;
    return connection;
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

bool SendOnce(const TSyslogSocket& connection, const std::string& message) {
    ssize_t n;
    do {
        n = ::send(connection.Fd(), message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n >= 0;
}

// The daemon went away (it restarted, or its socket was made anew).
bool DaemonGone(int error) {
    return error == ECONNREFUSED || error == ENOTCONN || error == ECONNRESET || error == EPIPE;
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
        if (SendOnce(*connection, message) || !DaemonGone(errno))
            return;
        connection = Reconnect(connection);
        if (connection)
            SendOnce(*connection, message);
    } catch (...) {
        // A message that cannot be made is dropped.
    }
}
