/*
 * A test client over a non-blocking TCP socket. The constructor parses a numeric IPv4 or IPv6
 * address and bounds the connect with poll. Every later read goes through Fill, which polls and
 * appends received bytes to buffer_. Line, reply, byte and until-close reads then cut their
 * results from the front of buffer_, so bytes received past one line stay for the next call.
 * Time-outs and socket errors become std::runtime_error through Fail. Free helpers connect and
 * read the greeting, or pick a port to bind.
 */
#include "LoopbackClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>

#include "TestTimeouts.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

}  // namespace

// GuardMs stretches the given time-out for sanitizer builds, so TimeoutMs already holds the
// stretched value.
TLoopbackClient::TLoopbackClient(const std::string& ip, uint16_t port, int timeoutMs)
    : TimeoutMs(GuardMs(timeoutMs)) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // IPv4 is tried first; both views share one storage, and length records which form was filled
    // for connect.
    if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        Fail("not a numeric address: " + ip);
    }
    // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, so the wait below can be
    // bounded by TimeoutMs.
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        Fail("socket failed");
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS) {
            int e = errno;
            Close();
            Fail(std::string("connect failed: ") + strerror(e));
        }
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, TimeoutMs) <= 0) {
            Close();
            Fail("connect timed out");
        }
        // Writability only says the attempt finished; SO_ERROR tells whether it succeeded, e.g.
        // ECONNREFUSED when nothing listens on the port.
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            Close();
            Fail(std::string("connect failed: ") + strerror(error));
        }
    }
}

TLoopbackClient::~TLoopbackClient() {
    Close();
}

void TLoopbackClient::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Resetting to -1 makes a second Close, and the destructor's, do nothing.
        fd_ = -1;
    }
}

void TLoopbackClient::ShutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

uint16_t TLoopbackClient::LocalPort() const {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    if (s.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

void TLoopbackClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE; a
        // partial send resumes from the unsent rest.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A full send buffer waits up to TimeoutMs for room, then retries the same bytes.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, TimeoutMs) <= 0) {
                Fail("send timed out");
            }
            continue;
        }
        Fail(std::string("send failed: ") + strerror(errno));
    }
}

void TLoopbackClient::SendLine(std::string_view line) {
    std::string s(line);
    s += "\r\n";
    Send(s);
}

void TLoopbackClient::SendUrgent(char byte) {
    if (::send(fd_, &byte, 1, MSG_OOB | MSG_NOSIGNAL) != 1) {
        Fail("urgent send failed");
    }
}

// A time-out throws rather than returning false, so false means only end of stream or a recv
// error. EAGAIN or EINTR after a ready poll returns true and the caller loops again.
bool TLoopbackClient::Fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r == 0) {
        Fail("read timed out");
    }
    if (r < 0) {
        Fail("poll failed");
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    return false;  // end of stream or reset
}

std::optional<std::string> TLoopbackClient::TryReadLine() {
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            // A CR is stripped only when it directly precedes the LF, so CR LF and bare LF both
            // end a line; e.g. buffer "220 hi\r\nX" yields "220 hi" and keeps "X".
            size_t end = (lf > 0 && buffer_[lf - 1] == '\r') ? lf - 1 : lf;
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, lf + 1);
            return line;
        }
        // Lines already buffered are still returned after the peer closed; nullopt comes only when
        // no complete line remains.
        if (!Fill(TimeoutMs)) {
            return std::nullopt;
        }
    }
}

std::string TLoopbackClient::ReadLine() {
    std::optional<std::string> line = TryReadLine();
    if (!line) {
        Fail("connection closed before a full line; pending: " + buffer_);
    }
    return *line;
}

std::vector<std::string> TLoopbackClient::ReadReply() {
    std::vector<std::string> lines;
    lines.push_back(ReadLine());
    const std::string& first = lines.front();
    // A multi-line reply opens with "ddd-" and ends at the first line starting with the same three
    // characters and a space. For example, "211-Features" reads on until a line beginning "211 ",
    // and lines in between are kept as they come.
    if (first.size() >= 4 && first[3] == '-') {
        std::string last = first.substr(0, 3) + " ";
        for (;;) {
            lines.push_back(ReadLine());
            if (lines.back().compare(0, 4, last) == 0) {
                break;
            }
        }
    }
    return lines;
}

int TLoopbackClient::ReadReplyCode() {
    std::vector<std::string> lines = ReadReply();
    // std::stoi throws when the first line does not start with a number.
    return std::stoi(lines.front().substr(0, 3));
}

std::string TLoopbackClient::ReadBytes(size_t count) {
    while (buffer_.size() < count) {
        if (!Fill(TimeoutMs)) {
            Fail("connection closed before " + std::to_string(count) + " bytes");
        }
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
}

std::string TLoopbackClient::ReadUntilClose() {
    // Fill throws on a time-out, so a server that never closes fails the test instead of returning
    // partial data.
    while (Fill(TimeoutMs)) {
    }
    std::string all;
    all.swap(buffer_);
    return all;
}

bool TLoopbackClient::WaitClosed(int timeoutMs) {
    // A negative argument selects the already stretched default; an explicit value is stretched
    // here.
    timeoutMs = timeoutMs < 0 ? TimeoutMs : GuardMs(timeoutMs);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Data arriving is discarded and the wait continues with the remaining time; a zero-length
        // read or a hard error such as a reset counts as closed.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

bool TLoopbackClient::NothingWithin(int milliseconds) {
    // Bytes already buffered count as having arrived.
    if (!buffer_.empty()) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 0;
}

std::unique_ptr<TLoopbackClient> ConnectGreeted(const std::string& ip, uint16_t port) {
    auto client = std::make_unique<TLoopbackClient>(ip, port);
    client->ReadReply();
    return client;
}

std::vector<std::string> AskOnce(const std::string& ip, uint16_t port, const std::string& line) {
    auto client = ConnectGreeted(ip, port);
    client->SendLine(line);
    return client->ReadReply();
}

// Starts from the default 32768–60999 when the proc file cannot be read, and draws from 20000 up
// to just below the range. For example, a low end of 32768 gives 20000..31000 once 1000 ports are
// reserved above the draw. A window under 1000 ports wide moves the draw above the range, from
// max(high+1, 1025) to 64535.
uint16_t FreePortBelowEphemeralRange() {
    int low = 32768;
    int high = 60999;
    {
        std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
        int readLow = 0;
        int readHigh = 0;
        if (in >> readLow >> readHigh) {
            low = readLow;
            high = readHigh;
        }
    }
    int first = 20000;
    int last = std::min(32000, low - 1);
    if (last - first < 1000) {
        first = std::max(high + 1, 1025);
        last = 65535;
    }
    last -= 1000;
    if (last < first)
        return 0;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> draw(first, last);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t candidate = static_cast<uint16_t>(draw(random));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(candidate);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound)
            return candidate;
    }
    return 0;
}
