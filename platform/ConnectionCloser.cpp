#include "ConnectionCloser.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "RemainingTime.h"

namespace {

// Reads and drops one bounded piece of what the peer has sent; true when it
// has closed its side (or the connection failed). One piece per wake: a peer
// that never stops sending holds the thread no longer than any other.
bool PeerDone(int fd) {
    char scratch[64 * 1024];
    ssize_t n;
    do {
        n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

TConnectionCloser::TConnectionCloser(int drainMs, size_t capacity)
    : drainMs_(drainMs), capacity_(std::max<size_t>(capacity, 1)) {}

TConnectionCloser::~TConnectionCloser() {
    Stop();
}

size_t TConnectionCloser::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void TConnectionCloser::Close(std::unique_ptr<TTCPConnection> connection) {
    if (!connection) {
        return;
    }
    // The peer reads what was sent, then the end of the stream.
    ::shutdown(connection->Handle(), SHUT_WR);
    std::vector<TEntry> dropped;  // closed at once, outside the lock
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;  // closed here, at once
        }
        // Past the capacity the oldest still waiting is cut short. The
        // thread closes it: it may be reading that descriptor right now.
        const auto now = TClock::now();
        const auto waiting = [&](const TEntry& e) { return e.Deadline > now; };
        if (static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), waiting)) >=
            capacity_) {
            std::find_if(entries_.begin(), entries_.end(), waiting)->Deadline = now;
        }
        entries_.push_back(
            TEntry{std::move(connection), now + std::chrono::milliseconds(drainMs_), nextId_++});
        if (!running_) {
            // The previous thread has ended (or is about to): joined below,
            // outside the lock.
            finished = std::move(thread_);
            try {
                thread_ = std::thread([this] { Run(); });
                running_ = true;
            } catch (const std::exception&) {
                // No thread to wait with: nothing waits.
                dropped.swap(entries_);
            }
        }
    }
    if (finished.joinable()) {
        finished.join();
    }
    wake_.Set();
}

void TConnectionCloser::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    wake_.Set();
    if (thread.joinable()) {
        thread.join();
    }
    std::vector<TEntry> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(entries_);
        running_ = false;
        stopping_ = false;
    }
    wake_.Reset();
}

void TConnectionCloser::Run() {
    try {
        Drain();
    } catch (...) {
        // Nothing may leave the thread. Without it nobody would close what
        // waits: closed now, even if a peer then sees a reset.
        std::vector<TEntry> left;
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(entries_);
        running_ = false;
    }
}

void TConnectionCloser::Drain() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;  // of fds[1...]
    std::vector<uint64_t> done;
    for (;;) {
        std::vector<TEntry> closed;  // closed outside the lock
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
            // The peers found done in the last round, and those whose time
            // is up.
            const auto now = TClock::now();
            auto keep =
                std::stable_partition(entries_.begin(), entries_.end(), [&](const TEntry& e) {
                    return e.Deadline > now &&
                           std::find(done.begin(), done.end(), e.Id) == done.end();
                });
            std::move(keep, entries_.end(), std::back_inserter(closed));
            entries_.erase(keep, entries_.end());
            if (entries_.empty()) {
                running_ = false;
                return;
            }
            wake_.Reset();
            fds.clear();
            ids.clear();
            fds.push_back({wake_.Fd(), POLLIN, 0});
            auto next = entries_.front().Deadline;
            for (const TEntry& e : entries_) {
                fds.push_back({e.Connection->Handle(), POLLIN, 0});
                ids.push_back(e.Id);
                next = std::min(next, e.Deadline);
            }
            // At most drainMs_: fits the int that poll() takes.
            timeout = static_cast<int>(MillisecondsUntil(next, now));
        }
        closed.clear();

        // A failed poll counts as a time-out: the deadlines still bound it.
        (void)::poll(fds.data(), fds.size(), timeout);
        // Read without the lock, so that Close never waits for a peer that
        // keeps sending. The descriptors stay valid: only this thread closes
        // an entry (Stop only after joining it).
        done.clear();
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0 && PeerDone(fds[i].fd)) {
                done.push_back(ids[i - 1]);
            }
        }
    }
}
