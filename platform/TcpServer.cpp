#include "TcpServer.h"

#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

// ---------------------------------------------------------------- context

TContext::TContext(std::unique_ptr<TTCPConnection> connection, TTCPServer& server)
    : connection_(std::move(connection)), server_(server) {}

TContext::~TContext() = default;

bool TContext::WaitFor(int milliseconds) const {
    return server_.StopEvent()->WaitFor(milliseconds);
}

bool TContext::Stopping() const {
    return server_.StopEvent()->IsSet();
}

const std::shared_ptr<TStopEvent>& TContext::StopEvent() const {
    return server_.StopEvent();
}

// ---------------------------------------------------------------- server

struct TTCPServer::TListenerSlot {
    std::unique_ptr<TTCPListener> Listener;
    std::thread Thread;
};

// One connection thread. Everything but `Wake` is guarded by the server's
// mutex.
struct TTCPServer::TWorker {
    // Set by the thread that made it once the thread runs; joinable from
    // then on.
    TStackThread Thread;
    std::condition_variable Wake;
    // A connection handed over while the thread waited.
    std::unique_ptr<TContext> Next;
    // The thread has come to its first wait (it no longer counts as starting).
    bool Started = false;
    // The thread has left its loop; the next reap joins it.
    bool Ended = false;
};

namespace {

// What a connection may change of its thread's state and the next one must
// not inherit: the signal mask (a step may block a signal for a while) and
// errno.
class TThreadBaseline {
  public:
    TThreadBaseline() { pthread_sigmask(SIG_SETMASK, nullptr, &mask_); }
    void Restore() const {
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        errno = 0;
    }

  private:
    sigset_t mask_;
};

}  // namespace

TTCPServer::TTCPServer() : stop_(std::make_shared<TStopEvent>()) {}

TTCPServer::~TTCPServer() {
    Stop();
}

TSocketBinding& TTCPServer::AddBinding(const std::string& ip, uint16_t port) {
    TSocketBinding b;
    if (!ParseIPAddress(ip, b.IPVersion)) {
        throw ENetException(Format("Invalid IP address: %s", {ip}));
    }
    b.IP = ip;
    b.Port = port;
    Bindings.push_back(b);
    return Bindings.back();
}

TSocketBinding& TTCPServer::AddBinding(const std::string& text) {
    std::string ip;
    uint16_t port = 0;
    if (!ParseBindingText(text, ip, port)) {
        throw ENetException(Format("Invalid binding: %s", {text}));
    }
    return AddBinding(ip, port);
}

void TTCPServer::SetActive(bool value) {
    if (value == active_) {
        return;
    }
    if (value) {
        Start();
        return;
    }
    {
        // Joining would wait for the calling thread itself.
        std::unique_lock<std::mutex> lock(mutex_);
        for (const auto& w : workers_) {
            if (w->Thread.IsCurrent()) {
                throw ENetException("A server cannot be switched off from its own connection.");
            }
        }
    }
    Stop();
}

std::vector<TSocketBinding> TTCPServer::BoundEndpoints() const {
    std::vector<TSocketBinding> result;
    for (const auto& slot : listeners_) {
        TSocketBinding b;
        b.IP = slot->Listener->BoundIP();
        b.Port = slot->Listener->BoundPort();
        b.IPVersion = slot->Listener->IPVersion();
        result.push_back(b);
    }
    return result;
}

uint16_t TTCPServer::BoundPort(size_t index) const {
    return index < listeners_.size() ? listeners_[index]->Listener->BoundPort() : 0;
}

int TTCPServer::IdleThreadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(idle_.size());
}

int TTCPServer::ThreadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(workers_.size());
}

void TTCPServer::CheckOkToBeActive() {
    if (!OnExecute) {
        throw ENetException("You must have an OnExecute event.");
    }
}

std::unique_ptr<TContext> TTCPServer::CreateContext(std::unique_ptr<TTCPConnection> connection) {
    return std::make_unique<TContext>(std::move(connection), *this);
}

void TTCPServer::PrepareContext(TContext&) {}

void TTCPServer::GreetConnection(TContext& context) {
    if (OnConnect) {
        OnConnect(context);
    }
}

bool TTCPServer::ServeConnection(TContext& context) {
    if (OnExecute) {
        OnExecute(context);
    }
    return context.Connection() != nullptr && context.Connection()->Connected();
}

void TTCPServer::FinishConnection(TContext& context) {
    if (OnDisconnect) {
        OnDisconnect(context);
    }
}

void TTCPServer::RefuseConnection(TTCPConnection&) {}

void TTCPServer::Start() {
    CheckOkToBeActive();
    stop_->Reset();
    std::vector<TSocketBinding> endpoints = Bindings;
    if (endpoints.empty()) {
        // Every IPv4 address and, where the system has IPv6, every IPv6
        // address (the IPv6 socket is IPv6-only, so the two do not clash).
        endpoints.push_back({"0.0.0.0", DefaultPort, Id_IPv4});
        if (IPv6Available())
            endpoints.push_back({"::", DefaultPort, Id_IPv6});
    }
    // Bind every endpoint before any listener runs: all or none.
    std::vector<std::unique_ptr<TListenerSlot>> slots;
    for (const TSocketBinding& b : endpoints) {
        auto slot = std::make_unique<TListenerSlot>();
        slot->Listener = std::make_unique<TTCPListener>(stop_);
        slot->Listener->Bind(b.IP, b.Port, true);
        slot->Listener->Listen(ListenQueue);
        slots.push_back(std::move(slot));
    }
    listeners_ = std::move(slots);
    active_ = true;
    // A server that keeps no threads ready makes none ahead of need: its
    // listener makes the thread a connection wants, so a maker would only
    // wait.
    hasMaker_ = ReadyCount() > 0;
    threadEnded_.Reset();
    if (hasMaker_) {
        maker_ = std::thread([this] {
            try {
                MakerLoop();
            } catch (...) {
                // Without the maker no thread is made any more; the stop
                // still joins them and frees the connections left queued.
            }
        });
    }
    bool joins = !hasMaker_;
    for (auto& slot : listeners_) {
        TListenerSlot* s = slot.get();
        slot->Thread = std::thread([this, s, joins] {
            // Nothing may leave the thread; an unexpected failure ends only
            // this listener, and the stop still joins it.
            try {
                ListenerLoop(*s, joins);
            } catch (...) {
            }
        });
        joins = false;
    }
}

void TTCPServer::Stop() {
    if (!active_ && listeners_.empty()) {
        return;
    }
    stop_->Set();
    for (auto& slot : listeners_) {
        slot->Listener->Abort();
    }
    for (auto& slot : listeners_) {
        if (slot->Thread.joinable()) {
            slot->Thread.join();
        }
    }
    listeners_.clear();
    {
        // Under the lock: a maker that found the stop unset is waiting by now.
        std::lock_guard<std::mutex> lock(mutex_);
        makerWake_.notify_all();
    }
    if (maker_.joinable()) {
        maker_.join();
    }
    std::deque<std::unique_ptr<TContext>> unserved;
    std::vector<std::unique_ptr<TWorker>> workers;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (TContext* c : contexts_) {
            if (c->Connection()) {
                c->Connection()->Disconnect();
            }
        }
        unserved.swap(queued_);
        for (const auto& c : unserved) {
            contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), c.get()),
                            contexts_.end());
        }
        // Under the lock: a thread that found the stop unset is waiting by now.
        for (TWorker* w : idle_) {
            w->Wake.notify_one();
        }
        workers.swap(workers_);
    }
    connectionCount_.fetch_sub(static_cast<int>(unserved.size()));
    unserved.clear();
    for (auto& w : workers) {
        w->Thread.Join();
    }
    // Last: the connections' threads may have handed it more until now.
    closer_.Stop();
    // No thread of the server is left to count.
    ended_ = 0;
    active_ = false;
}

bool TTCPServer::ReserveSlot() {
    int limit = MaxConnections;
    int current = connectionCount_.load();
    do {
        if (limit > 0 && current >= limit) {
            return false;
        }
    } while (!connectionCount_.compare_exchange_weak(current, current + 1));
    return true;
}

void TTCPServer::OfferForJoin(TWorker& worker) {
    // A thread may end before the thread that made it holds its handle; it
    // is offered then, when the handle is stored.
    if (!worker.Ended || !worker.Thread.Joinable()) {
        return;
    }
    ++ended_;
    if (hasMaker_) {
        makerWake_.notify_one();
    } else {
        threadEnded_.Set();
    }
}

void TTCPServer::ReapFinishedThreads(std::unique_lock<std::mutex>& lock) {
    std::vector<std::unique_ptr<TWorker>> done;
    // Every one of them was counted in ended_ (OfferForJoin).
    auto ended = std::stable_partition(workers_.begin(), workers_.end(), [](const auto& w) {
        return !(w->Ended && w->Thread.Joinable());
    });
    std::move(ended, workers_.end(), std::back_inserter(done));
    workers_.erase(ended, workers_.end());
    ended_ = 0;
    lock.unlock();
    for (auto& w : done) {
        w->Thread.Join();
    }
    lock.lock();
}

// Without a maker a thread that ended would stay unjoined (its stack held)
// until the stop; the first listener joins it, its accept woken by the end
// as by a connection. Not the thread that ends next (the last one would
// stay unjoined), not detached threads (the stop could not tell when one is
// gone), and no thread kept only to join: an idle server holds no thread
// that waits for nothing. One listener alone waits on the event and resets
// it, so that no reset drains a wake-up meant for another one.
void TTCPServer::JoinEndedThreads() {
    // Reset before looking: a thread that ends after this sets it again.
    threadEnded_.Reset();
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_ > 0) {
        ReapFinishedThreads(lock);
    }
}

void TTCPServer::ListenerLoop(TListenerSlot& slot, bool joins) {
    const TStopEvent* threadEnded = joins ? &threadEnded_ : nullptr;
    while (!stop_->IsSet()) {
        // Looked at before every accept, also for a stream of connections
        // that never lets the listener wait.
        if (threadEnded != nullptr && threadEnded->IsSet()) {
            JoinEndedThreads();
        }
        std::unique_ptr<TTCPConnection> connection;
        try {
            connection = slot.Listener->Accept(-1, threadEnded);
        } catch (const std::exception&) {
            // A failing accept: wait a little (or stop) rather than spin.
            if (!stop_->WaitFor(100)) {
                break;
            }
            continue;
        }
        if (!connection) {
            if (stop_->IsSet() || slot.Listener->Aborted()) {
                break;
            }
            continue;
        }
        if (!ReserveSlot()) {
            try {
                RefuseConnection(*connection);
            } catch (const std::exception&) {
                // The refused peer may already be gone; it is closed anyway.
            }
            try {
                closer_.Close(std::move(connection));
            } catch (const std::exception&) {
                // Then it is closed here, at once; the listener goes on.
            }
            continue;
        }
        std::unique_ptr<TContext> context;
        try {
            context = CreateContext(std::move(connection));
            PrepareContext(*context);
        } catch (const std::exception&) {
            connectionCount_.fetch_sub(1);
            continue;
        }
        if (stop_->IsSet()) {
            connectionCount_.fetch_sub(1);
            break;
        }
        Dispatch(std::move(context));
    }
}

void TTCPServer::Dispatch(std::unique_ptr<TContext> context) {
    bool wakeMaker = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        contexts_.push_back(context.get());
        if (!idle_.empty()) {
            TWorker* waiting = idle_.back();
            idle_.pop_back();
            waiting->Next = std::move(context);
            // Woken under the lock: a thread that wakes on its own meanwhile
            // may serve the connection, end and be reaped before a wake from
            // outside the lock reached it.
            waiting->Wake.notify_one();
        } else {
            try {
                queued_.push_back(std::move(context));
            } catch (const std::exception&) {
                // No room to queue it: the connection is closed unserved.
                contexts_.pop_back();
            }
        }
        if (hasMaker_) {
            wakeMaker = ThreadsWanted() > 0;
        } else {
            while (ThreadsWanted() > 0 && MakeOrDrop(lock)) {
            }
        }
    }
    // Woken outside the lock, so that the maker does not wait for it at once.
    if (wakeMaker) {
        makerWake_.notify_one();
    }
    if (context) {
        context.reset();
        connectionCount_.fetch_sub(1);
    }
}

int TTCPServer::ThreadsWanted() const {
    return static_cast<int>(queued_.size()) + ReadyCount() - static_cast<int>(idle_.size()) -
           starting_;
}

int TTCPServer::ReadyCount() const {
    // Never more than the connections that may be served at once.
    const int cap = MaxConnections > 0 ? std::min(MaxIdleThreads, MaxConnections) : MaxIdleThreads;
    return std::max(0, std::min(ReadyThreads, cap));
}

void TTCPServer::MakerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        makerWake_.wait(lock, [&] { return stop_->IsSet() || ThreadsWanted() > 0 || ended_ > 0; });
        if (stop_->IsSet()) {
            return;
        }
        if (ended_ > 0) {
            ReapFinishedThreads(lock);
            continue;
        }
        if (MakeOrDrop(lock)) {
            continue;
        }
        // Only the ready count is short: try again a while later, or as
        // soon as a connection waits for a thread.
        makerWake_.wait_for(lock, std::chrono::seconds(1),
                            [&] { return stop_->IsSet() || !queued_.empty(); });
    }
}

bool TTCPServer::MakeWorker(std::unique_lock<std::mutex>& lock) {
    try {
        workers_.push_back(std::make_unique<TWorker>());
    } catch (const std::exception&) {
        return false;
    }
    TWorker* worker = workers_.back().get();
    ++starting_;
    // Made outside the lock: the listener hands connections over meanwhile.
    lock.unlock();
    TStackThread thread;
    try {
        thread = TStackThread(ThreadStackSize, [this, worker] { WorkerLoop(*worker); });
    } catch (const std::exception&) {
    }
    if (thread.Joinable()) {
        ConnectionThreadMade();
    }
    lock.lock();
    if (!thread.Joinable()) {
        --starting_;
        workers_.erase(std::find_if(workers_.begin(), workers_.end(),
                                    [&](const auto& w) { return w.get() == worker; }));
        return false;
    }
    worker->Thread = std::move(thread);
    OfferForJoin(*worker);
    return true;
}

bool TTCPServer::MakeOrDrop(std::unique_lock<std::mutex>& lock) {
    if (MakeWorker(lock)) {
        return true;
    }
    if (queued_.empty()) {
        return false;
    }
    DropQueued(lock);
    return true;
}

void TTCPServer::DropQueued(std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<TContext> context = std::move(queued_.front());
    queued_.pop_front();
    contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context.get()),
                    contexts_.end());
    lock.unlock();
    context.reset();
    connectionCount_.fetch_sub(1);
    lock.lock();
}

void TTCPServer::WorkerLoop(TWorker& worker) {
    const TThreadBaseline baseline;
    for (;;) {
        std::unique_ptr<TContext> context = AwaitNextContext(worker);
        if (!context) {
            return;
        }
        ServeContext(std::move(context));
        baseline.Restore();
    }
}

std::unique_ptr<TContext> TTCPServer::AwaitNextContext(TWorker& worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!worker.Started) {
        worker.Started = true;
        --starting_;
    }
    if (!stop_->IsSet() && !queued_.empty()) {
        std::unique_ptr<TContext> next = std::move(queued_.front());
        queued_.pop_front();
        return next;
    }
    if (!stop_->IsSet() && static_cast<int>(idle_.size()) < MaxIdleThreads) {
        try {
            idle_.push_back(&worker);
            WaitForHandOver(worker, lock);
        } catch (const std::exception&) {
            // The thread cannot wait: it ends, as it would without waiting.
        }
        if (!worker.Next) {
            idle_.erase(std::remove(idle_.begin(), idle_.end(), &worker), idle_.end());
        }
    }
    std::unique_ptr<TContext> next = std::move(worker.Next);
    if (!next) {
        // After this the thread touches nothing of the server any more.
        worker.Ended = true;
        OfferForJoin(worker);
    }
    return next;
}

void TTCPServer::WaitForHandOver(TWorker& worker, std::unique_lock<std::mutex>& lock) {
    const auto handed = [&] { return worker.Next != nullptr || stop_->IsSet(); };
    const auto ready = static_cast<size_t>(ReadyCount());
    while (!handed()) {
        if (idle_.size() <= ready) {
            // One of the ready threads: it waits without a time limit.
            worker.Wake.wait(lock);
        } else if (!worker.Wake.wait_for(lock, std::chrono::milliseconds(IdleThreadTimeout),
                                         handed) &&
                   idle_.size() > ready) {
            return;
        }
    }
}

void TTCPServer::ServeContext(std::unique_ptr<TContext> context) {
    try {
        GreetConnection(*context);
        while (ServeConnection(*context)) {
        }
    } catch (const std::exception& e) {
        if (OnException) {
            try {
                OnException(*context, e);
            } catch (...) {
            }
        }
    } catch (...) {
    }
    try {
        FinishConnection(*context);
    } catch (...) {
    }
    if (context->Connection()) {
        context->Connection()->Disconnect();
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context.get()),
                        contexts_.end());
    }
    // Freed outside the lock: a context's destructor may take its time.
    context.reset();
    connectionCount_.fetch_sub(1);
}
