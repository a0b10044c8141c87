/*
 * Implements the socket helpers declared with it: an owning descriptor that closes on reset or
 * destruction, numeric address parsing and text over sockaddr_storage, binding-text splitting, and
 * two poll-based waits. The stop event pairs an atomic flag with an eventfd. The flag gives a
 * cheap check before each poll, and the descriptor lets a blocked poll wake when the event is set.
 * WaitForSocket polls the socket and, when one is given, the stop descriptor together, and
 * recomputes the remaining time from a steady-clock deadline on each pass. Failing system calls
 * become ESocketError through RaiseSocketError.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "RemainingTime.h"

namespace {

using TWaitClock = std::chrono::steady_clock;

}  // namespace

void RaiseSocketError(const char* call, int errorCode) {
    // LastError keeps the raw code, so callers can test it without parsing the message.
    throw ESocketError(errorCode, Format("Socket Error # %d (%s): %s",
                                         {errorCode, call, std::string(strerror(errorCode))}));
}

// ---------------------------------------------------------------- handle

TSocketHandle& TSocketHandle::operator=(TSocketHandle&& other) noexcept {
    if (this != &other) {
        // Release empties the source before Reset closes this handle's old descriptor, so each
        // descriptor ends up with exactly one owner.
        Reset(other.Release());
    }
    return *this;
}

// Gives up ownership without closing; the caller must close the returned descriptor.
int TSocketHandle::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes any descriptor held, then takes `fd`; the default -1 leaves the handle empty, which is
// how the destructor closes.
void TSocketHandle::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

TSocketHandle TSocketHandle::NewStream(TIPVersion version) {
    // SOCK_CLOEXEC at creation keeps the descriptor out of any program started by exec.
    int fd = ::socket(version == Id_IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        RaiseSocketError("socket", errno);
    }
    return TSocketHandle(fd);
}

// ---------------------------------------------------------------- addresses

TIPVersion TSocketAddress::IPVersion() const {
    // Anything that is not AF_INET6 reports IPv4, including an empty address.
    return Storage.ss_family == AF_INET6 ? Id_IPv6 : Id_IPv4;
}

std::string TSocketAddress::IP() const {
    // Zero-filled, so an address of neither family yields an empty string; INET6_ADDRSTRLEN has
    // room for either family's text.
    char text[INET6_ADDRSTRLEN] = {};
    if (Storage.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&Storage);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (Storage.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&Storage);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    return text;
}

uint16_t TSocketAddress::Port() const {
    if (Storage.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&Storage)->sin_port);
    }
    if (Storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_port);
    }
    // An address of neither family, such as one left empty by a failed LocalOf, has port 0.
    return 0;
}

static std::string StripBrackets(std::string_view ip) {
    // Only one pair of outer brackets is removed: "[::1]" becomes "::1", while "[::1" is kept as
    // it is and then fails to parse.
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') {
        ip = ip.substr(1, ip.size() - 2);
    }
    return std::string(ip);
}

bool TSocketAddress::Parse(std::string_view ip, uint16_t port, TSocketAddress& out) {
    out = TSocketAddress();
    std::string text = StripBrackets(ip);
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out.Storage);
    if (inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        out.Length = sizeof(sockaddr_in);
        return true;
    }
    out = TSocketAddress();
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.Storage);
    if (inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        out.Length = sizeof(sockaddr_in6);
        return true;
    }
    out = TSocketAddress();
    return false;
}

TSocketAddress TSocketAddress::LocalOf(int fd) {
    TSocketAddress a;
    // Length goes in as the room in Storage and comes back as the bytes filled; on error the
    // address is reset to empty.
    a.Length = sizeof a.Storage;
    if (::getsockname(fd, a.Addr(), &a.Length) != 0) {
        a = TSocketAddress();
    }
    return a;
}

TSocketAddress TSocketAddress::PeerOf(int fd) {
    TSocketAddress a;
    a.Length = sizeof a.Storage;
    if (::getpeername(fd, a.Addr(), &a.Length) != 0) {
        a = TSocketAddress();
    }
    return a;
}

bool IsIPv4Address(std::string_view text) {
    in_addr a;
    return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool IsIPv6Address(std::string_view text) {
    in6_addr a;
    return inet_pton(AF_INET6, StripBrackets(text).c_str(), &a) == 1;
}

// `version` is left untouched when the result is false.
bool ParseIPAddress(std::string_view text, TIPVersion& version) {
    if (IsIPv4Address(text)) {
        version = Id_IPv4;
        return true;
    }
    if (IsIPv6Address(text)) {
        version = Id_IPv6;
        return true;
    }
    return false;
}

std::string CanonicalIP(std::string_view text) {
    TSocketAddress a;
    // Round-trips through Parse and inet_ntop, so the text comes back in inet_ntop's form; the
    // port is not used.
    return TSocketAddress::Parse(text, 0, a) ? a.IP() : std::string();
}

bool IPv6Available() {
    // Probed once, on the first call, by opening and closing an IPv6 socket; the function-local
    // static makes that initialisation thread-safe and fixes the answer for the process.
    static const bool available = [] {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
        return true;
    }();
    return available;
}

bool ParseBindingText(std::string_view text, std::string& ip, uint16_t& port) {
    // The last colon splits the text, so "[::1]:21" gives ip "::1" and port 21, while "::1" alone
    // gives ip ":" and port 1.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view portText = text.substr(colon + 1);
    // At most five digits keeps `value` no greater than 99999 before the range check.
    if (portText.empty() || portText.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > 65535) {
        return false;
    }
    // The ip part is trimmed before its brackets are stripped; `ip` and `port` are written only on
    // success.
    ip = StripBrackets(Trim(text.substr(0, colon)));
    port = static_cast<uint16_t>(value);
    return true;
}

// ---------------------------------------------------------------- waits

TStopEvent::TStopEvent() {
    // Non-blocking, so Reset's drain loop ends once the counter is zero instead of blocking.
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
        RaiseSocketError("eventfd", errno);
    }
}

TStopEvent::~TStopEvent() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void TStopEvent::Set() {
    // Only the first Set after a Reset writes to the descriptor.
    if (set_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    uint64_t one = 1;
    // The counter stays non-zero until Reset, so every poller sees POLLIN.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void TStopEvent::Reset() {
    uint64_t value;
    // Each read returns the counter and zeroes it; the next read fails because the descriptor is
    // non-blocking, and that ends the loop.
    while (::read(fd_, &value, sizeof value) > 0) {
    }
    set_.store(false, std::memory_order_release);
}

bool TStopEvent::WaitFor(int milliseconds) const {
    // The deadline is fixed once, so interrupted polls do not extend the wait.
    auto deadline = TWaitClock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (IsSet()) {
            return false;
        }
        // At most `milliseconds`: fits the int that poll() takes.
        const int left = static_cast<int>(MillisecondsUntil(deadline, TWaitClock::now()));
        // No time left means the whole wait passed.
        if (left == 0) {
            return true;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, left);
        // A readable descriptor means the event was set during the poll.
        if (r > 0) {
            return false;
        }
        // On EINTR or a time-out the loop re-checks the clock.
    }
}

TWaitResult WaitForSocket(int fd, short events, int timeoutMs, const TStopEvent* stop) {
    // A negative time-out means no limit; the deadline is then never read, and clamping to 0 keeps
    // it well-formed.
    auto deadline = TWaitClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // Without a stop event, the -1 slot is never polled because the count passed is 1.
    pollfd p[2] = {{fd, events, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
    for (;;) {
        if (stop && stop->IsSet()) {
            return TWaitResult::Stopped;
        }
        const int wait =
            timeoutMs < 0 ? -1 : static_cast<int>(MillisecondsUntil(deadline, TWaitClock::now()));
        // Cleared on each pass, so results from an earlier poll cannot be read again.
        p[0].revents = p[1].revents = 0;
        int r = ::poll(p, stop ? 2 : 1, wait);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            RaiseSocketError("poll", errno);
        }
        // The stop event takes precedence over a socket that became ready in the same poll.
        if (stop && (p[1].revents & POLLIN)) {
            return TWaitResult::Stopped;
        }
        // Any revents counts. POLLHUP or POLLERR, which poll reports even unrequested, also ends
        // the wait as Ready, and the next socket call then meets the error.
        if (p[0].revents != 0) {
            return TWaitResult::Ready;
        }
        // A poll that returns 0 before the clock reaches the deadline loops again instead of
        // reporting early.
        if (r == 0 && timeoutMs >= 0 && MillisecondsUntil(deadline, TWaitClock::now()) == 0) {
            return TWaitResult::Timeout;
        }
    }
}
