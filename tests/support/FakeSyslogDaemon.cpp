/*
 * Imitates a local syslog receiver on a Unix socket whose messages are pulled only when Take is
 * called. A datagram socket yields one message per datagram. A stream socket first accepts waiting
 * connections, then buffers each connection's bytes and cuts messages at NUL bytes; the unfinished
 * tail of each connection is kept for Unended. ParseSyslogMessage splits the classic header off a
 * received message.
 */
#include "FakeSyslogDaemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <utility>

TFakeSyslogDaemon::TFakeSyslogDaemon(std::string path, int type)
    : path_(std::move(path)),
      socket_(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
      stream_(type == SOCK_STREAM) {
    sockaddr_un address{};
    // The path plus its terminating NUL must fit in sun_path, since the memcpy below copies both.
    if (!socket_ || path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("cannot make the daemon's socket");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (stream_ && ::listen(socket_.Get(), 16) != 0)) {
        throw std::runtime_error("cannot bind the daemon's socket at " + path_);
    }
}

TFakeSyslogDaemon::~TFakeSyslogDaemon() {
    ::unlink(path_.c_str());
}

std::vector<std::string> TFakeSyslogDaemon::Take() {
    std::vector<std::string> messages;
    if (stream_) {
        AcceptWaiting();
        ReadStreams(messages);
    } else {
        ReadDatagrams(messages);
    }
    return messages;
}

std::string TFakeSyslogDaemon::Unended() const {
    std::string all;
    for (const TStream& stream : streams_) all += stream.unended;
    return all;
}

void TFakeSyslogDaemon::AcceptWaiting() {
    int fd;
    // The listening socket is nonblocking, so accept4 returns -1 once no connection waits, and the
    // loop ends.
    while ((fd = ::accept4(socket_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
        streams_.push_back(TStream{TSocketHandle(fd), {}});
}

void TFakeSyslogDaemon::ReadStreams(std::vector<std::string>& messages) {
    char buffer[65536];
    for (TStream& stream : streams_) {
        ssize_t n;
        while ((n = ::recv(stream.socket.Get(), buffer, sizeof buffer, 0)) > 0)
            stream.unended.append(buffer, static_cast<size_t>(n));
        size_t start = 0, end;
        // Example: buffered "a\0bc" yields the message "a" and keeps "bc" buffered for the next
        // Take.
        while ((end = stream.unended.find('\0', start)) != std::string::npos) {
            messages.push_back(stream.unended.substr(start, end - start));
            start = end + 1;
        }
        stream.unended.erase(0, start);
    }
}

void TFakeSyslogDaemon::ReadDatagrams(std::vector<std::string>& messages) {
    // Larger than any datagram a sender's buffer lets through.
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    // A zero-length datagram becomes an empty message. On the nonblocking socket, recv returns -1
    // when the queue is empty, which ends the loop.
    while ((n = ::recv(socket_.Get(), buffer.data(), buffer.size(), 0)) >= 0)
        messages.emplace_back(buffer.data(), static_cast<size_t>(n));
}

TSyslogMessage ParseSyslogMessage(const std::string& message) {
    // The head alone goes through the pattern: the text may be long.
    static const std::regex head(
        R"(<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d )"
        R"(([^\[\]: ]+)\[(\d+)\]: )");
    TSyslogMessage parsed;
    // The head ends at the first "]: ". If the text before it does not match, the message is
    // invalid even when a later "]: " would match. Example: "<13>Jan  5 10:00:00 app[42]: hi"
    // gives priority 13, ident "app", pid 42 and text "hi".
    const size_t end = message.find("]: ");
    std::smatch match;
    if (end == std::string::npos)
        return parsed;
    const std::string headText = message.substr(0, end + 3);
    if (!std::regex_match(headText, match, head))
        return parsed;
    parsed.Valid = true;
    parsed.Priority = std::stoi(match[1]);
    parsed.Ident = match[3];
    parsed.Pid = std::stoi(match[4]);
    parsed.Text = message.substr(end + 3);
    return parsed;
}
