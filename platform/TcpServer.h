// The TCP server: bindings with one listener thread each, one thread and one
// context per accepted connection running connect -> execute (repeated while
// it returns true) -> disconnect, a connection limit, and a stop that wakes
// and joins every thread. A thread whose connection has ended may wait a
// while for the next accepted connection instead of ending, and a few
// threads may be made ready before any connection needs them; no two live
// connections ever share a thread. A server that keeps threads ready has a
// thread maker that makes connection threads off the accept path and joins
// them when they end; one that keeps none has no maker: its listener
// makes a thread when no waiting thread takes a connection, and the first
// listener's wait also wakes to join a thread that ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionCloser.h"
#include "RunTime.h"
#include "Socket.h"
#include "StackThread.h"
#include "TcpConnection.h"

class TTCPServer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' instrumented frames take several times the stack.
inline constexpr size_t kConnectionStackSize = 1024 * 1024;
#else
inline constexpr size_t kConnectionStackSize = 256 * 1024;
#endif

// Base of an object a host keeps per connection in TContext::Data.
class TContextData {
  public:
    virtual ~TContextData() = default;
};

// The state of one accepted connection. Made by the listener thread
// (TTCPServer::CreateContext), then used by the connection's own thread
// only; freed by that thread after the disconnect step.
class TContext {
  public:
    TContext(std::unique_ptr<TTCPConnection> connection, TTCPServer& server);
    virtual ~TContext();
    TContext(const TContext&) = delete;
    TContext& operator=(const TContext&) = delete;

    // Null only after the owner released it.
    TTCPConnection* Connection() const { return connection_.get(); }
    TTCPServer& Server() const { return server_; }
    // The host's own per-connection object.
    std::unique_ptr<TContextData> Data;

    // Sleeps up to `milliseconds`; returns early (false) when the server is
    // being switched off. True when the whole time passed.
    bool WaitFor(int milliseconds) const;
    bool Stopping() const;
    const std::shared_ptr<TStopEvent>& StopEvent() const;

  private:
    std::unique_ptr<TTCPConnection> connection_;
    TTCPServer& server_;
};

// One listening endpoint. Port 0 lets the system choose.
struct TSocketBinding {
    std::string IP = "0.0.0.0";
    uint16_t Port = 0;
    // From the address text when the binding is added.
    TIPVersion IPVersion = Id_IPv4;
};

using TServerContextEvent = std::function<void(TContext& AContext)>;
using TServerExceptionEvent =
    std::function<void(TContext& AContext, const std::exception& AException)>;

class TTCPServer {
  public:
    TTCPServer();
    // Switches the server off. A class that overrides the steps below must
    // call SetActive(false) in its own destructor, so that no thread runs
    // one of its steps while it is being destroyed.
    virtual ~TTCPServer();
    TTCPServer(const TTCPServer&) = delete;
    TTCPServer& operator=(const TTCPServer&) = delete;

    // ---- properties (change only while the server is off)
    // Endpoints; when empty the server listens on 0.0.0.0:DefaultPort and,
    // where the system has IPv6, on [::]:DefaultPort.
    std::vector<TSocketBinding> Bindings;
    uint16_t DefaultPort = 0;
    // 0: no limit.
    int MaxConnections = 0;
    // Threads whose connection has ended that may wait at once for the next
    // accepted connection (0: each thread ends with its connection), and the
    // milliseconds one waits before it ends. Making and ending a thread per
    // connection costs more than the connection's own work.
    int MaxIdleThreads = 64;
    int IdleThreadTimeout = 2000;
    // Stack of a connection thread: a thread with a small stack is made and
    // ended several times faster than one with the system's default (8 MiB).
    // The default is kConnectionStackSize: 256 KiB, 1 MiB in the sanitizer
    // builds.
    size_t ThreadStackSize = kConnectionStackSize;
    // Threads kept waiting for connections before any needs them: made when
    // the server is switched on and made anew, away from the listener, as
    // connections take them; they do not end after IdleThreadTimeout. At
    // most MaxIdleThreads of them, and at most MaxConnections. Only a server
    // that keeps threads ready runs a thread maker.
    int ReadyThreads = 0;
    // Connections the system completes and holds until the listener takes
    // them. A short queue drops the handshakes of a burst of clients, which
    // then wait for a greeting that never comes; the system caps the value
    // at its own limit (net.core.somaxconn).
    int ListenQueue = SOMAXCONN;
    TServerContextEvent OnConnect;
    TServerContextEvent OnDisconnect;
    TServerContextEvent OnExecute;
    // Reports an exception that ended a connection's thread (optional; an
    // exception of this handler itself is dropped).
    TServerExceptionEvent OnException;

    // Adds a binding from a numeric address and a port; raises
    // ENetException "Invalid IP address: %s" when `ip` is not numeric.
    TSocketBinding& AddBinding(const std::string& ip, uint16_t port);
    // Adds a binding from "ip:port" text (IPv6 as "[ip]:port" or "ip:port"
    // split at the last colon); raises ENetException when malformed.
    TSocketBinding& AddBinding(const std::string& text);

    bool Active() const { return active_; }
    // Switching on binds every endpoint or none (raises; nothing is left
    // listening), then starts one listener thread per endpoint. Switching
    // off sets the stop event, closes the listeners, disconnects every
    // connection and joins every thread. Not from a connection thread.
    virtual void SetActive(bool value);

    // The endpoints actually bound while active (port 0 resolved).
    std::vector<TSocketBinding> BoundEndpoints() const;
    // The port bound for binding `index` (0 when not active).
    uint16_t BoundPort(size_t index = 0) const;
    // Connections served at this moment.
    int ConnectionCount() const { return connectionCount_.load(); }
    // Threads waiting for a connection at this moment.
    int IdleThreadCount() const;
    // Connection threads the server holds: serving, waiting, being made, or
    // ended and not yet taken to be joined.
    int ThreadCount() const;
    // Set while the server is being switched off; waits of data connections
    // should poll its descriptor (WaitForSocket, TTCPConnection, TTCPListener).
    const std::shared_ptr<TStopEvent>& StopEvent() const { return stop_; }
    // Ends connections without a reset (thread-safe): those refused over
    // MaxConnections, and any other that the server's connections drop,
    // such as the queue of a listener of their own. What it still holds
    // when the server is switched off is closed then, after the
    // connections' threads have ended.
    TConnectionCloser& Closer() { return closer_; }

  protected:
    // Raised by SetActive(true) before anything is bound. Base: OnExecute
    // must be assigned ("You must have an OnExecute event.").
    virtual void CheckOkToBeActive();
    // Makes the context of an accepted connection (listener thread).
    virtual std::unique_ptr<TContext> CreateContext(std::unique_ptr<TTCPConnection> connection);
    // Prepares a new context before its thread starts (listener thread).
    virtual void PrepareContext(TContext& context);
    // The connect step (connection thread). Base: raises OnConnect.
    virtual void GreetConnection(TContext& context);
    // The execute step, repeated while it returns true. Base: raises
    // OnExecute; the result is whether the connection is still connected.
    virtual bool ServeConnection(TContext& context);
    // The disconnect step; runs also after an exception. Base: OnDisconnect.
    virtual void FinishConnection(TContext& context);
    // A connection over MaxConnections (listener thread, before any
    // context exists). Base: nothing. The server then closes it without a
    // reset, so that the peer can read what this step sent.
    virtual void RefuseConnection(TTCPConnection& connection);
    // For tests only: runs on the thread that made a connection thread,
    // after the thread started and before the server holds its handle.
    virtual void ConnectionThreadMade() noexcept {}

  private:
    struct TListenerSlot;
    struct TWorker;
    // `joins`: this listener joins the threads that end (no maker runs).
    void ListenerLoop(TListenerSlot& slot, bool joins);
    // Hands the context to a waiting thread, or queues it for the next one;
    // without a maker, makes the thread it then wants.
    void Dispatch(std::unique_ptr<TContext> context);
    // Makes the threads that queued connections and the ready count need,
    // and joins those that ended.
    void MakerLoop();
    // Threads to make now (mutex held).
    int ThreadsWanted() const;
    // ReadyThreads within the caps on waiting threads and on connections.
    int ReadyCount() const;
    // Makes one thread; false when the system makes none.
    bool MakeWorker(std::unique_lock<std::mutex>& lock);
    // Makes one thread or, when none can be made, closes the oldest queued
    // connection; false when it did neither.
    bool MakeOrDrop(std::unique_lock<std::mutex>& lock);
    // A connection that waited for a thread that cannot be made is closed.
    void DropQueued(std::unique_lock<std::mutex>& lock);
    void WorkerLoop(TWorker& worker);
    void ServeContext(std::unique_ptr<TContext> context);
    // The next connection handed to this thread; null when it is to end.
    std::unique_ptr<TContext> AwaitNextContext(TWorker& worker);
    // The waiting of AwaitNextContext (mutex held): until a connection is
    // handed over, the stop, or the idle time ran out for a thread that is
    // not needed to keep ReadyThreads ready.
    void WaitForHandOver(TWorker& worker, std::unique_lock<std::mutex>& lock);
    void Start();
    void Stop();
    // Wakes the thread that joins `worker` once it has ended and its handle
    // is held, whichever comes last (mutex held).
    void OfferForJoin(TWorker& worker);
    // Joins the threads that ended (mutex held; let go meanwhile).
    void ReapFinishedThreads(std::unique_lock<std::mutex>& lock);
    // The same for the listener that joins (mutex not held).
    void JoinEndedThreads();
    bool ReserveSlot();

    bool active_ = false;
    std::shared_ptr<TStopEvent> stop_;
    std::vector<std::unique_ptr<TListenerSlot>> listeners_;
    std::atomic<int> connectionCount_{0};
    TConnectionCloser closer_;
    // Set at the start: the server keeps threads ready, so the maker runs.
    bool hasMaker_ = false;
    // Without the maker: set when a thread ended; wakes the listener that
    // joins (and is reset by it alone).
    TStopEvent threadEnded_;

    mutable std::mutex mutex_;  // guards everything below
    std::vector<TContext*> contexts_;
    // Every connection thread not yet joined, and those of them waiting for
    // a connection (the one that waited least at the back).
    std::vector<std::unique_ptr<TWorker>> workers_;
    std::vector<TWorker*> idle_;
    // Accepted connections that found no waiting thread, oldest first.
    std::deque<std::unique_ptr<TContext>> queued_;
    // Threads made that have not yet come to wait or serve, and threads
    // ended, with their handle held, and not yet joined.
    int starting_ = 0;
    int ended_ = 0;
    std::condition_variable makerWake_;
    // Makes connection threads in a server that keeps threads ready. One
    // keeps a burst of 200 logins as fast as four did (measured with
    // bench/ftp_burst.c): making a small-stack thread takes little beside
    // serving a login, and more makers would only be more threads that wait.
    std::thread maker_;
};

using TCustomTCPServer = TTCPServer;
