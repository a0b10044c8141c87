// The service framework: a service object with start, execute, stop, pause,
// continue, shutdown and installation events, the service thread that runs
// them, status reporting, and the program's command line.
//
// Run without a switch, the program is the service, in the foreground (what
// systemd's Type=simple expects, and what StartService spawns): the calling
// thread becomes the control dispatcher and a service thread runs
//   OnStart -> (status running) -> OnExecute -> (status stopped).
// Control requests arrive as signals, which the dispatcher only forwards:
//   SIGTERM, SIGINT  stop        SIGUSR1  pause
//   SIGPWR           shutdown    SIGUSR2  continue
// They are queued and run on the service thread when it calls
// ServiceThread().ProcessRequests(), which OnExecute must do regularly (without
// OnExecute the framework does it). While paused, ProcessRequests holds the
// service thread until the service is continued or stopped.
//
// The state (with pid, checkpoint and wait hint) is written to
// $QUAYLON_PLATFORM_DIR/services/<name>.status at every change and every
// ReportStatus() (see ServiceControl.h). A start that fails (Started left
// false, or an error, the silent Abort() included) and an error escaping an
// event write the framework's own error entry to the event log under the
// service's name; the program then ends with a non-zero exit code.
//
// Command line: "INSTALL" creates the service (named Name(), running this
// program) through the service control manager after BeforeInstall;
// "UNINSTALL" deletes it after BeforeUninstall; "SILENT" suppresses the line
// that reports the result on stdout (success) or stderr (failure). Switches
// begin with "/" or "-" and ignore letter case.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "EventLog.h"
#include "RunTime.h"
#include "ServiceControl.h"

// The silent abort: ends what is running without a message of its own.
class EAbort : public std::runtime_error {
  public:
    EAbort() : std::runtime_error("Operation aborted") {}
};
[[noreturn]] void Abort();

// A component name that is not an identifier.
class EComponentError : public std::runtime_error {
  public:
    explicit EComponentError(const std::string& message) : std::runtime_error(message) {}
};

// A failed installation or removal.
class EServiceError : public std::runtime_error {
  public:
    explicit EServiceError(const std::string& message) : std::runtime_error(message) {}
};

enum TCurrentStatus {
    csStopped,
    csStartPending,
    csStopPending,
    csRunning,
    csContinuePending,
    csPausePending,
    csPaused
};
enum TServiceType { stWin32, stDevice, stFileSystem };
enum TStartType { stBoot, stSystem, stAuto, stManual, stDisabled };
enum TErrorSeverity { esIgnore, esNormal, esSevere, esCritical };

class TService;

class TServiceThread {
  public:
    TServiceThread(const TServiceThread&) = delete;
    TServiceThread& operator=(const TServiceThread&) = delete;

    // Set when the service is to end; OnExecute's loop tests it.
    bool Terminated() const { return terminated_.load(); }
    // Asks the service thread to end (and wakes ProcessRequests).
    void Terminate();
    // Runs the queued control requests on the calling (service) thread. With
    // `waitForMessage` it blocks until the service is terminated; without, it
    // returns when the queue is empty, unless the service is paused: then it
    // holds until a continue or stop.
    void ProcessRequests(bool waitForMessage);

  private:
    friend class TService;
    explicit TServiceThread(TService& service) : service_(service) {}

    struct TRequest {
        DWORD Code;
        TCurrentStatus Previous;
    };
    void Handle(const TRequest& request);

    TService& service_;
    std::atomic<bool> terminated_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<TRequest> queue_;
};

class TService {
  public:
    explicit TService(const std::string& name = "Service1");
    virtual ~TService() = default;
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    // The service's name (and the name of its status file and event source).
    const std::string& Name() const { return name_; }
    // EComponentError unless `name` is an identifier (letters, digits, "_",
    // not starting with a digit).
    void SetName(const std::string& name);

    std::string DisplayName;  // empty: the name
    TServiceType ServiceType = stWin32;
    TStartType StartType = stAuto;
    TErrorSeverity ErrorSeverity = esNormal;
    bool Interactive = false;
    bool AllowStop = true;
    bool AllowPause = true;
    uint32_t WaitHint = 5000;  // ms, reported with pending states
    TStringList Dependencies;  // not supported: empty entries only
    // Exit codes reported when the service stops after a failure.
    uint32_t Win32ErrCode = 0;
    uint32_t ErrCode = 0;

    std::function<void(TService& sender, bool& started)> OnStart;
    std::function<void(TService& sender)> OnExecute;
    std::function<void(TService& sender, bool& stopped)> OnStop;
    std::function<void(TService& sender, bool& paused)> OnPause;
    std::function<void(TService& sender, bool& continued)> OnContinue;
    std::function<void(TService& sender)> OnShutdown;
    std::function<void(TService& sender)> BeforeInstall;
    std::function<void(TService& sender)> BeforeUninstall;

    TCurrentStatus Status() const;
    // Writes the current state to the status file; a pending state counts
    // one more checkpoint at every report. False when it cannot be written.
    bool ReportStatus();

    TServiceThread& ServiceThread() { return thread_; }
    const TServiceThread& ServiceThread() const { return thread_; }
    bool Terminated() const { return thread_.Terminated(); }

    // The control handler: queues a request for the service thread and
    // reports the pending state. Called by the dispatcher for each signal;
    // callable from any thread.
    void Controller(DWORD code);
    // The shutdown step: stop pending, OnShutdown, then terminate.
    void DoShutdown();

    // One event-log entry under the service's name.
    void LogMessage(const std::string& message, uint16_t type = EVENTLOG_ERROR_TYPE);

    // Runs the service until it ends; returns the process's exit code.
    int RunService();
    // The INSTALL and UNINSTALL steps; return the process's exit code.
    int Install(bool silent);
    int Uninstall(bool silent);

  private:
    friend class TServiceThread;
    void SetStatus(TCurrentStatus status);
    bool ReportStatusLocked();
    void ServiceMain();

    std::string name_;
    mutable std::mutex stateMutex_;
    TCurrentStatus status_ = csStopped;
    DWORD checkPoint_ = 0;
    int exitCode_ = 0;
    TServiceThread thread_{*this};
};

// Whether `args` hold "/name" or "-name", ignoring letter case.
bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view name);

struct TServiceCommandLine {
    bool Install = false;
    bool Uninstall = false;  // never set together with Install (Install wins)
    bool Silent = false;
};
// `args` without the program's own name.
TServiceCommandLine ParseServiceCommandLine(const std::vector<std::string>& args);

class TServiceApplication {
  public:
    // Installs, uninstalls, or runs the service, as the command line says;
    // returns the process's exit code.
    static int Run(TService& service, int argc, char** argv);
    static int Run(TService& service, const std::vector<std::string>& args);
};
