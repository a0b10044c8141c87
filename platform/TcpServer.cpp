#include "TcpServer.h"

#include <algorithm>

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
        for (const std::thread& t : threads_) {
            if (t.get_id() == std::this_thread::get_id()) {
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
    for (auto& slot : listeners_) {
        TListenerSlot* s = slot.get();
        slot->Thread = std::thread([this, s] {
            // Nothing may leave the thread; an unexpected failure ends only
            // this listener, and the stop still joins it.
            try {
                ListenerLoop(*s);
            } catch (...) {
            }
        });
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
    refusedCloser_.Stop();
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (TContext* c : contexts_) {
            if (c->Connection()) {
                c->Connection()->Disconnect();
            }
        }
        threads.swap(threads_);
        finished_.clear();
    }
    for (std::thread& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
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

void TTCPServer::ReapFinishedThreads() {
    std::vector<std::thread> done;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (std::thread::id id : finished_) {
            auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [id](const std::thread& t) { return t.get_id() == id; });
            if (it != threads_.end()) {
                done.push_back(std::move(*it));
                threads_.erase(it);
            }
        }
        finished_.clear();
    }
    for (std::thread& t : done) {
        t.join();
    }
}

void TTCPServer::ListenerLoop(TListenerSlot& slot) {
    while (!stop_->IsSet()) {
        std::unique_ptr<TTCPConnection> connection;
        try {
            connection = slot.Listener->Accept(-1);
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
        ReapFinishedThreads();
        if (!ReserveSlot()) {
            try {
                RefuseConnection(*connection);
            } catch (const std::exception&) {
                // The refused peer may already be gone; it is closed anyway.
            }
            try {
                refusedCloser_.Close(std::move(connection));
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
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_->IsSet()) {
            connectionCount_.fetch_sub(1);
            break;
        }
        contexts_.push_back(context.get());
        TContext* raw = context.release();
        try {
            threads_.emplace_back(
                [this, raw] { ConnectionThread(std::unique_ptr<TContext>(raw)); });
        } catch (const std::exception&) {
            contexts_.pop_back();
            delete raw;
            connectionCount_.fetch_sub(1);
        }
    }
}

void TTCPServer::ConnectionThread(std::unique_ptr<TContext> context) {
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
        finished_.push_back(std::this_thread::get_id());
    }
    // Freed outside the lock: a context's destructor may take its time.
    context.reset();
    connectionCount_.fetch_sub(1);
}
