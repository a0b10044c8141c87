/*
 * Builds a connected Unix stream socket pair and gives one end to a TTCPConnection that shares the
 * pair's stop event. The test writes and reads the other end directly as a raw descriptor.
 */
#include "ConnectionPair.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TConnectionPair::TConnectionPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    Peer = fds[1];
    Conn = std::make_unique<TTCPConnection>(TSocketHandle(fds[0]), Stop);
}

TConnectionPair::~TConnectionPair() {
    ::close(Peer);
}

void TConnectionPair::Send(const std::string& bytes) {
    ASSERT_EQ(::write(Peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string TConnectionPair::Received() {
    std::string all;
    char buf[4096];
    ssize_t n;
    // MSG_DONTWAIT ends the loop once nothing is buffered, or at end of stream.
    while ((n = ::recv(Peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        all.append(buf, static_cast<size_t>(n));
    return all;
}
