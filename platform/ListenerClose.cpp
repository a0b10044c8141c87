#include "ListenerClose.h"

#include <errno.h>
#include <linux/filter.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// A socket filter that drops every packet, so that no connection joins the
// queue while it is being emptied: a new client's first packet goes
// unanswered, and its retry meets the closed port.
void StopTakingConnections(int listener) {
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog program{1, dropAll};
    (void)::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

// The peer reads the end of the stream. A socket closed with unread input
// answers with a reset, so what the peer has sent so far is read and dropped
// first; only what is there now, however much the peer goes on sending.
void EndWithoutReset(int fd) {
    ::shutdown(fd, SHUT_WR);
    int left = 0;
    if (::ioctl(fd, FIONREAD, &left) != 0) {
        left = 0;
    }
    char scratch[16 * 1024];
    while (left > 0) {
        const ssize_t n = ::recv(fd, scratch, std::min<size_t>(sizeof scratch, left), MSG_DONTWAIT);
        if (n > 0) {
            left -= static_cast<int>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    ::close(fd);
}

}  // namespace

void CloseListenerOrderly(TTCPListener& listener) noexcept {
    const int fd = listener.Handle();
    if (fd >= 0 && listener.Listening()) {
        StopTakingConnections(fd);
        // A listening socket never blocks (TTCPListener::Listen): accept
        // ends as soon as the queue is empty.
        for (;;) {
            const int child = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (child >= 0) {
                EndWithoutReset(child);
            } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
                break;  // the queue is empty (or nothing more can be taken)
            }
        }
    }
    listener.Close();
}
