#include "ListenerClose.h"

#include <errno.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace {

// A socket filter that drops every packet, so that no connection joins the
// queue while it is being emptied: a new client's first packet goes
// unanswered, and its retry meets the closed port.
void StopTakingConnections(int listener) {
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog program{1, dropAll};
    (void)::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

}  // namespace

void CloseListenerOrderly(TTCPListener& listener, TConnectionCloser& closer) noexcept {
    const int fd = listener.Handle();
    if (fd >= 0 && listener.Listening()) {
        StopTakingConnections(fd);
        // A listening socket never blocks (TTCPListener::Listen): accept
        // ends as soon as the queue is empty.
        for (;;) {
            const int child = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (child >= 0) {
                TSocketHandle socket(child);
                try {
                    closer.Close(std::make_unique<TTCPConnection>(std::move(socket)));
                } catch (const std::exception&) {
                    // Without room to wait it is closed at once.
                }
            } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
                break;  // the queue is empty (or nothing more can be taken)
            }
        }
    }
    listener.Close();
}
