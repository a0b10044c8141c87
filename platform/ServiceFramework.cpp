/*
 * Runs a program as a service and lets it be installed and removed. RunService blocks the control
 * signals, installs a handler that writes each signal's number into a self-pipe, and starts a
 * service thread running ServiceMain; the calling thread then acts as dispatcher, turning pipe
 * bytes into control codes through Controller. Controller checks each code against the current
 * state, queues a TRequest on the TServiceThread under its mutex and reports a pending state,
 * while the service thread drains the queue in ProcessRequests, where Handle calls the user's
 * hooks and sets the resulting state. State changes go through SetStatus, which rewrites the
 * status file that the control manager calls read. Install and Uninstall register or remove the
 * program with the manager, and TServiceApplication::Run picks between them and RunService from
 * the command-line switches.
 */
#include "ServiceFramework.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "ProgramPath.h"

// Install and Uninstall catch EAbort apart from other exceptions and print only "was not
// installed/uninstalled", so a Before* hook can cancel without a reason.
void Abort() {
    throw EAbort();
}

namespace {

// The self-pipe the signal handler writes to; the dispatcher reads it. The
// handler runs on whichever thread takes the signal (a thread of the program
// that does not block the control signals may), so the pipe is closed only
// once no handler can still write to it (a closed descriptor's number may
// already name another file).
std::atomic<int> gSignalWrite{-1};
// Counts handlers between their increment and decrement; StopSignalWrites waits for it to drop to
// zero.
std::atomic<int> gHandlersInside{0};
// A lock taken inside a signal handler could deadlock against the very thread it interrupted, so
// both atomics must be lock-free.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler uses them");

// The order of this array is also the order of the saved actions in RunService's old[], which
// restores them index by index.
const int kControlSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPWR};

// The handler saves errno because write may change it under the interrupted code. Because the pipe
// is non-blocking, a full pipe drops the byte rather than hanging the handler.
extern "C" void OnControlSignal(int sig) {
    int saved = errno;
    // Incrementing before loading the descriptor matters: a handler that still sees the old
    // descriptor is already counted when StopSignalWrites checks.
    ++gHandlersInside;
    unsigned char byte = static_cast<unsigned char>(sig);
    int fd = gSignalWrite.load();
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    --gHandlersInside;
    errno = saved;
}

// Once this returns, no handler writes to the pipe: a handler that comes
// later finds no descriptor, one that may have read it is waited for.
void StopSignalWrites() {
    gSignalWrite = -1;
    while (gHandlersInside.load() != 0) std::this_thread::yield();
}

// Gives 0 for any other signal, which Controller ignores in its default branch.
DWORD ControlForSignal(int sig) {
    switch (sig) {
        case SIGTERM:
        case SIGINT:
            return SERVICE_CONTROL_STOP;
        case SIGUSR1:
            return SERVICE_CONTROL_PAUSE;
        case SIGUSR2:
            return SERVICE_CONTROL_CONTINUE;
        case SIGPWR:
            return SERVICE_CONTROL_SHUTDOWN;
        default:
            return 0;
    }
}

// The four states for which ReportStatusLocked advances the checkpoint and reports WaitHint.
bool IsPending(TCurrentStatus s) {
    return s == csStartPending || s == csStopPending || s == csContinuePending ||
           s == csPausePending;
}

// A letter or underscore first, then letters, digits or underscores: "My_Svc2" passes, "2Svc" and
// "my-svc" fail.
bool IsValidIdent(const std::string& name) {
    if (name.empty())
        return false;
    auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!letter(name[0]))
        return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

// Used only in Handle's log lines; any code other than stop, pause or continue reads as
// "shutdown".
std::string RequestName(DWORD code) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
            return "stop";
        case SERVICE_CONTROL_PAUSE:
            return "pause";
        case SERVICE_CONTROL_CONTINUE:
            return "continue";
        default:
            return "shutdown";
    }
}

void Say(bool silent, bool error, const std::string& line) {
    if (silent)
        return;
    std::fprintf(error ? stderr : stdout, "%s\n", line.c_str());
    // Flushing at once puts the line out before the process returns, even when the stream is a
    // buffered pipe or file.
    std::fflush(error ? stderr : stdout);
}

// Pipes that close themselves.
struct TPipe {
    int Read = -1;
    int Write = -1;
    bool Open() {
        int fds[2];
        // O_CLOEXEC keeps the descriptors out of programs the service runs; O_NONBLOCK lets the
        // dispatcher's read loop end with -1 once the pipe is drained.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        Read = fds[0];
        Write = fds[1];
        return true;
    }
    ~TPipe() {
        if (Read >= 0)
            close(Read);
        if (Write >= 0)
            close(Write);
    }
};

}  // namespace

// ---------------------------------------------------------------- thread

void TServiceThread::Terminate() {
    // Setting the flag under the mutex means a waiter in ProcessRequests cannot test its predicate
    // and then miss this notify.
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
    wake_.notify_all();
}

void TServiceThread::ProcessRequests(bool waitForMessage) {
    while (true) {
        TRequest request;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A paused service always waits, so an OnExecute calling ProcessRequests(false) sits
            // there until a continue or stop arrives. After Terminate it never waits, but requests
            // already queued are still served before it returns on an empty queue.
            bool hold = (waitForMessage || service_.Status() == csPaused) && !terminated_;
            if (hold)
                wake_.wait(lock, [this] { return !queue_.empty() || terminated_; });
            if (queue_.empty())
                return;
            request = queue_.front();
            queue_.pop_front();
        }
        // Handling outside the lock lets Controller queue more requests while a hook runs.
        Handle(request);
    }
}

void TServiceThread::Handle(const TRequest& request) {
    TService& s = service_;
    // An error of the service's own handler is logged and the request counts
    // as refused: it never leaves the service thread.
    auto guarded = [&](const std::function<void()>& call) {
        try {
            call();
            return true;
        } catch (const std::exception& e) {
            s.LogMessage("The " + RequestName(request.Code) + " request failed: " + e.what());
        } catch (...) {
            s.LogMessage("The " + RequestName(request.Code) + " request failed.");
        }
        return false;
    };
    switch (request.Code) {
        // A hook refuses by clearing `stopped`, and an exception counts as a refusal; the state
        // then returns to request.Previous, which is csRunning for a stop queued during the start.
        case SERVICE_CONTROL_STOP: {
            s.SetStatus(csStopPending);
            bool stopped = true;
            if (!guarded([&] {
                    if (s.OnStop)
                        s.OnStop(s, stopped);
                }))
                stopped = false;
            if (stopped)
                Terminate();
            else
                s.SetStatus(request.Previous);
            break;
        }
        case SERVICE_CONTROL_PAUSE: {
            bool paused = true;
            // A refused or failed pause leaves the service csRunning.
            if (!guarded([&] {
                    if (s.OnPause)
                        s.OnPause(s, paused);
                }))
                paused = false;
            if (!Terminated())
                s.SetStatus(paused ? csPaused : csRunning);
            break;
        }
        case SERVICE_CONTROL_CONTINUE: {
            bool continued = true;
            if (!guarded([&] {
                    if (s.OnContinue)
                        s.OnContinue(s, continued);
                }))
                continued = false;
            // A continue that shut the service down leaves it stopping.
            if (!Terminated())
                s.SetStatus(continued ? csRunning : csPaused);
            break;
        }
        // Shutdown cannot be refused; DoShutdown terminates the thread whatever the hook does.
        case SERVICE_CONTROL_SHUTDOWN:
            s.DoShutdown();
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- service

TService::TService(const std::string& name) : name_(name) {}

void TService::SetName(const std::string& name) {
    if (!IsValidIdent(name))
        throw EComponentError(Format("Component name \"%s\" is not a valid identifier", {name}));
    name_ = name;
}

TCurrentStatus TService::Status() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return status_;
}

// The file is rewritten even when the state is unchanged, so repeating a pending state advances
// its checkpoint: SetStatus(csStartPending) twice reports checkpoints 1 then 2.
void TService::SetStatus(TCurrentStatus status) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (status != status_) {
        status_ = status;
        checkPoint_ = 0;
    }
    ReportStatusLocked();
}

bool TService::ReportStatus() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return ReportStatusLocked();
}

bool TService::ReportStatusLocked() {
    TServiceStatusRecord record;
    SERVICE_STATUS& st = record.Status;
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS | (Interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
    // Relies on TCurrentStatus listing the states in SERVICE_* order from csStopped, so csStopped
    // (0) becomes SERVICE_STOPPED (1).
    st.dwCurrentState = static_cast<DWORD>(status_) + 1;  // csStopped -> SERVICE_STOPPED...
    // In the start-pending, stop-pending and stopped states no control is reported as accepted.
    if (status_ == csRunning || status_ == csPaused || status_ == csPausePending ||
        status_ == csContinuePending)
        st.dwControlsAccepted = (AllowStop ? SERVICE_ACCEPT_STOP : 0) |
                                (AllowPause ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0) |
                                SERVICE_ACCEPT_SHUTDOWN;
    if (IsPending(status_)) {
        st.dwCheckPoint = ++checkPoint_;
        st.dwWaitHint = WaitHint;
    } else {
        checkPoint_ = 0;
    }
    // ErrCode wins: ErrCode 5 reports 1066 with specific code 5, and Win32ErrCode is then not
    // reported.
    if (ErrCode != 0) {
        st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        st.dwServiceSpecificExitCode = ErrCode;
    } else {
        st.dwWin32ExitCode = Win32ErrCode;
    }
    // The pid and its start time let readers tell whether the recorded process is still this one.
    record.Pid = getpid();
    record.StartTime = ProcessStartTime(record.Pid);
    return WriteServiceStatusFile(name_, record);
}

// Called on the dispatcher thread. The lock order is thread_.mutex_ and then stateMutex_ (through
// Status and SetStatus); taking them the other way round anywhere would risk deadlock.
void TService::Controller(DWORD code) {
    if (code == SERVICE_CONTROL_INTERROGATE) {
        ReportStatus();
        return;
    }
    std::lock_guard<std::mutex> lock(thread_.mutex_);
    TCurrentStatus now = Status();
    switch (code) {
        case SERVICE_CONTROL_STOP:
            if (!AllowStop || now == csStopPending || now == csStopped)
                return;
            if (now == csStartPending) {
                // Served once the start is over.
                thread_.queue_.push_back({code, csRunning});
            } else {
                thread_.queue_.push_back({code, now});
                SetStatus(csStopPending);
            }
            break;
        case SERVICE_CONTROL_PAUSE:
            if (!AllowPause || now != csRunning)
                return;
            thread_.queue_.push_back({code, now});
            SetStatus(csPausePending);
            break;
        case SERVICE_CONTROL_CONTINUE:
            if (!AllowPause || now != csPaused)
                return;
            thread_.queue_.push_back({code, now});
            SetStatus(csContinuePending);
            break;
        // Queued in any state, with or without AllowStop; the stop-pending state is set later by
        // DoShutdown on the service thread.
        case SERVICE_CONTROL_SHUTDOWN:
            thread_.queue_.push_back({code, now});
            break;
        default:
            return;
    }
    // Notifying under the lock, after the push, wakes a ProcessRequests that is waiting for the
    // queue.
    thread_.wake_.notify_all();
}

void TService::DoShutdown() {
    SetStatus(csStopPending);
    try {
        if (OnShutdown)
            OnShutdown(*this);
    } catch (const std::exception& e) {
        LogMessage(std::string("The shutdown request failed: ") + e.what());
    } catch (...) {
        LogMessage("The shutdown request failed.");
    }
    thread_.Terminate();
}

// Opens and closes an event source for each message; the message is dropped when the source cannot
// be registered.
void TService::LogMessage(const std::string& message, uint16_t type) {
    HEVENTSOURCE source = RegisterEventSource("", name_);
    if (source == 0)
        return;
    ReportEvent(source, type, 0, 0, message);
    DeregisterEventSource(source);
}

void TService::ServiceMain() {
    // Keeps the first error: a code the hook already set in Win32ErrCode or ErrCode is not
    // overwritten. RunService returns exitCode_ 1 afterwards.
    auto fail = [this](const std::string& message, DWORD code) {
        LogMessage(message);
        if (Win32ErrCode == 0 && ErrCode == 0)
            Win32ErrCode = code;
        exitCode_ = 1;
    };
    bool started = true;
    try {
        if (OnStart)
            OnStart(*this, started);
    } catch (const std::exception& e) {
        fail(std::string("The service failed to start: ") + e.what(), ERROR_EXCEPTION_IN_SERVICE);
        return;
    } catch (...) {
        fail("The service failed to start.", ERROR_EXCEPTION_IN_SERVICE);
        return;
    }
    // With no code of its own this reports 1066 with specific code 1; if the hook set ErrCode 7, 7
    // stays and Win32ErrCode stays 0.
    if (!started) {
        fail("The service failed to start.", ERROR_SERVICE_SPECIFIC_ERROR);
        if (ErrCode == 0 && Win32ErrCode == ERROR_SERVICE_SPECIFIC_ERROR)
            ErrCode = 1;
        return;
    }
    // A stop that arrived during the start already left the state pending.
    if (Status() == csStartPending)
        SetStatus(csRunning);
    // An OnExecute replaces the default loop and must call ProcessRequests itself to serve
    // controls. Without one, the thread waits for requests until a stop or shutdown terminates it.
    try {
        if (OnExecute)
            OnExecute(*this);
        else
            thread_.ProcessRequests(true);
    } catch (const std::exception& e) {
        fail(std::string("The service stopped on an error: ") + e.what(),
             ERROR_EXCEPTION_IN_SERVICE);
    } catch (...) {
        fail("The service stopped on an error.", ERROR_EXCEPTION_IN_SERVICE);
    }
}

int TService::RunService() {
    // Two processes writing one status file would make it lie: refuse to run
    // beside a live instance (other than the one StartService recorded for
    // this very process).
    TServiceStatusRecord other;
    // Refuses only when the record is not stopped, names another pid that is alive, and that
    // process's start time matches (or none was recorded). A record for pid 1234 that now belongs
    // to a newer process with another start time does not block.
    if (ReadServiceStatusFile(name_, other) && other.Status.dwCurrentState != SERVICE_STOPPED &&
        other.Pid != getpid() && ProcessStartTime(other.Pid) != 0 &&
        (other.StartTime == 0 || ProcessStartTime(other.Pid) == other.StartTime)) {
        std::fprintf(stderr, "%s: the service is already running (process %lld).\n", name_.c_str(),
                     static_cast<long long>(other.Pid));
        return 1;
    }

    TPipe signals, done;
    if (!signals.Open() || !done.Open()) {
        std::perror("pipe");
        return 1;
    }
    // From here on the control signals are blocked on this thread and on the
    // service thread (and every thread it creates): the dispatcher takes them
    // only inside its wait, which unblocks them for just that long, so one
    // that comes while it forwards another waits for the next round. Taken
    // anywhere else, a signal could land while the thread sanitizer's
    // runtime sets up the dispatcher's signal bookkeeping at its first wait,
    // and that runtime then loses it.
    sigset_t controls, previous;
    sigemptyset(&controls);
    for (int sig : kControlSignals) sigaddset(&controls, sig);
    pthread_sigmask(SIG_BLOCK, &controls, &previous);
    // ppoll installs this mask only for its wait, so the control signals are deliverable there
    // alone.
    sigset_t waiting = previous;
    for (int sig : kControlSignals) sigdelset(&waiting, sig);

    // Set before the handlers are installed, so the first signal already finds the pipe.
    gSignalWrite = signals.Write;
    struct sigaction action {
    }, old[std::size(kControlSignals)];
    action.sa_handler = OnControlSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kControlSignals); ++i)
        sigaction(kControlSignals[i], &action, &old[i]);

    exitCode_ = 0;
    // Written before the thread is created; the thread inherits the blocked mask set above.
    SetStatus(csStartPending);
    std::thread serviceThread([this, &done] {
        ServiceMain();
        unsigned char byte = 1;
        // Written on every path out of ServiceMain, so the dispatcher wakes whether the service
        // ended normally or on an error.
        [[maybe_unused]] ssize_t n = write(done.Write, &byte, 1);
    });

    // The dispatcher: forwards control codes, nothing else.
    while (true) {
        pollfd fds[2] = {{signals.Read, POLLIN, 0}, {done.Read, POLLIN, 0}};
        int rc = ppoll(fds, 2, nullptr, &waiting);
        // ppoll is not restarted by SA_RESTART, so a handler run during the wait shows up here as
        // EINTR; the bytes it wrote are read on the next round.
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            break;
        if (fds[0].revents & POLLIN) {
            unsigned char sig;
            while (read(signals.Read, &sig, 1) == 1) Controller(ControlForSignal(sig));
        }
    }
    serviceThread.join();

    // The old mask and actions come back only after the join, then StopSignalWrites runs before
    // the TPipe destructors close the descriptors at return.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    for (size_t i = 0; i < std::size(kControlSignals); ++i)
        sigaction(kControlSignals[i], &old[i], nullptr);
    StopSignalWrites();

    // The stopped state is written before the removal, so a service that DeleteService marked is
    // removed as soon as it is recorded stopped.
    SetStatus(csStopped);
    RemoveServiceIfMarked(name_);
    return exitCode_;
}

int TService::Install(bool silent) {
    const std::string what = "Service " + name_;
    try {
        if (BeforeInstall)
            BeforeInstall(*this);
        // SC_MANAGER_ALL_ACCESS needs write access to the platform folder; without it this gives
        // ERROR_ACCESS_DENIED.
        TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager)
            throw EServiceError(SysErrorMessage(GetLastError()));
        // Any ServiceType other than stDevice or stFileSystem registers as an own-process service.
        DWORD type = ServiceType == stDevice       ? SERVICE_KERNEL_DRIVER
                     : ServiceType == stFileSystem ? SERVICE_FILE_SYSTEM_DRIVER
                                                   : SERVICE_WIN32_OWN_PROCESS;
        if (Interactive)
            type |= SERVICE_INTERACTIVE_PROCESS;
        std::string program = ProgramFileName();
        if (program.empty())
            throw EServiceError("The program's own path is unknown.");
        // StartType and ErrorSeverity are passed as their numeric values, so they must match the
        // SERVICE_* start and error constants or CreateService gives ERROR_INVALID_PARAMETER.
        // ImagePath is this program's own path, and the display name falls back to the service
        // name.
        TSCHandle service(CreateService(
            manager.get(), name_, DisplayName.empty() ? name_ : DisplayName, SERVICE_ALL_ACCESS,
            type, static_cast<DWORD>(StartType), static_cast<DWORD>(ErrorSeverity), program,
            nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!service)
            throw EServiceError(SysErrorMessage(GetLastError()));
    } catch (const EAbort&) {
        Say(silent, true, what + " was not installed.");
        return 1;
    } catch (const std::exception& e) {
        Say(silent, true, what + " could not be installed: " + e.what());
        return 1;
    }
    Say(silent, false, what + " installed.");
    return 0;
}

int TService::Uninstall(bool silent) {
    const std::string what = "Service " + name_;
    try {
        if (BeforeUninstall)
            BeforeUninstall(*this);
        TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager)
            throw EServiceError(SysErrorMessage(GetLastError()));
        TSCHandle service(OpenService(manager.get(), name_, SERVICE_ALL_ACCESS));
        // A running service is only marked for deletion here, and RunService removes it when it
        // stops.
        if (!service || !DeleteService(service.get()))
            throw EServiceError(SysErrorMessage(GetLastError()));
    } catch (const EAbort&) {
        Say(silent, true, what + " was not uninstalled.");
        return 1;
    } catch (const std::exception& e) {
        Say(silent, true, what + " could not be uninstalled: " + e.what());
        return 1;
    }
    Say(silent, false, what + " uninstalled.");
    return 0;
}

// ---------------------------------------------------------------- command line

bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view name) {
    // Accepts "/" or "-" followed by the name in any case, so "-install" and "/Install" match,
    // "--install" does not, and a lone "-" is skipped.
    for (const auto& arg : args)
        if (arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') &&
            SameText(std::string_view(arg).substr(1), name))
            return true;
    return false;
}

TServiceCommandLine ParseServiceCommandLine(const std::vector<std::string>& args) {
    TServiceCommandLine line;
    line.Install = FindCmdLineSwitch(args, "INSTALL");
    // Install wins when both switches are given.
    line.Uninstall = !line.Install && FindCmdLineSwitch(args, "UNINSTALL");
    line.Silent = FindCmdLineSwitch(args, "SILENT");
    return line;
}

int TServiceApplication::Run(TService& service, int argc, char** argv) {
    std::vector<std::string> args;
    // argv[0], the program itself, is skipped.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return Run(service, args);
}

int TServiceApplication::Run(TService& service, const std::vector<std::string>& args) {
    TServiceCommandLine line = ParseServiceCommandLine(args);
    if (line.Install)
        return service.Install(line.Silent);
    if (line.Uninstall)
        return service.Uninstall(line.Silent);
    // With neither switch the program runs as the service, blocking until it stops, and returns
    // its exit code.
    return service.RunService();
}
