#include "ConnectionCloser.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

// Reads and drops what the peer has sent; true when it has closed its side
// (or the connection failed).
bool PeerDone(int fd) {
    char scratch[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR)) {
            continue;
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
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
    std::unique_ptr<TTCPConnection> dropped;
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;  // closed here, at once
        }
        if (entries_.size() >= capacity_) {
            dropped = std::move(entries_.front().Connection);
            entries_.erase(entries_.begin());
        }
        entries_.push_back(TEntry{std::move(connection),
                                  TClock::now() + std::chrono::milliseconds(drainMs_), nextId_++});
        if (!running_) {
            // The previous thread has ended (or is about to): joined below,
            // outside the lock.
            finished = std::move(thread_);
            running_ = true;
            thread_ = std::thread([this] { Run(); });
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
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;  // of fds[1...]
    for (;;) {
        std::vector<TEntry> expired;
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
            const auto now = TClock::now();
            auto past = std::stable_partition(entries_.begin(), entries_.end(),
                                              [&](const TEntry& e) { return e.Deadline > now; });
            std::move(past, entries_.end(), std::back_inserter(expired));
            entries_.erase(past, entries_.end());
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
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        }
        expired.clear();  // closed outside the lock

        // A failed poll counts as a time-out: the deadlines still bound it.
        (void)::poll(fds.data(), fds.size(), timeout);
        // Drop what arrived; a peer that closed (or failed) is done. Only
        // entries still held are read: Close may have dropped one meanwhile,
        // and its descriptor may already belong to another socket.
        std::vector<TEntry> closed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                auto entry = std::find_if(entries_.begin(), entries_.end(),
                                          [&](const TEntry& e) { return e.Id == ids[i - 1]; });
                if (entry != entries_.end() && PeerDone(entry->Connection->Handle())) {
                    closed.push_back(std::move(*entry));
                    entries_.erase(entry);
                }
            }
        }
    }
}
