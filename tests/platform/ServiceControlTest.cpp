// The service control layer with a real service program (tests/svcprog/
// svctestprog): installed by its own INSTALL switch, started, paused,
// continued, stopped and deleted through the manager's calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "EventLog.h"
#include "Eventually.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "TempDir.h"
#include "Unprivileged.h"

namespace fs = std::filesystem;

namespace {

// The program name is also the service name, its registry key under kServicesKey, and the prefix
// of its .mode and .log files in the platform folder.
const std::string kName = "svctestprog";
const std::string kProgram = std::string(QUAYLON_BIN_DIR) + "/" + kName;
const std::string kServicesKey = "\\SYSTEM\\CurrentControlSet\\Services\\";

class ServiceControlTest : public ::testing::Test {
  protected:
    // Every test needs the built service program, so a missing binary fails the test at once.
    void SetUp() override { ASSERT_TRUE(fs::exists(kProgram)) << kProgram; }
    // A status record that still names a live process other than this test gets that process
    // killed, so a failed test cannot leave the program running into the next one. A
    // ProcessStartTime of 0 is taken as no such process.
    void TearDown() override {
        // Never leave a service of ours running.
        TServiceStatusRecord record;
        if (ReadServiceStatusFile(kName, record) && ProcessStartTime(record.Pid) != 0 &&
            record.Pid != getpid())
            kill(static_cast<pid_t>(record.Pid), SIGKILL);
    }

    // Runs the program in the foreground with `args`; returns its exit code.
    int RunProgram(const std::string& args) {
        // Paths are single-quoted for the shell and stdin comes from /dev/null. Both output
        // streams go to files, which are read back into out_ and err_ for the checks.
        std::string command =
            "'" + kProgram + "' " + args + " >'" + dir_ + "/out' 2>'" + dir_ + "/err' </dev/null";
        int status = std::system(command.c_str());
        out_ = ReadFileText(dir_ + "/out");
        err_ = ReadFileText(dir_ + "/err");
        // A run ended by a signal returns -1, which matches no expected exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The mode file selects the behaviour the program shows in the tests below, such as
    // refuseinstall, failstart, refusestop and failcontinue.
    void SetMode(const std::string& mode) { std::ofstream(dir_ + "/" + kName + ".mode") << mode; }
    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        std::istringstream in(ReadFileText(dir_ + "/" + kName + ".log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Installs through the program's own switch, then opens the manager and the service with full
    // access. Both handles are kept for State, WaitState and the control calls.
    void Install() {
        ASSERT_EQ(RunProgram("-install -silent"), 0) << err_;
        manager_.reset(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(manager_);
        service_.reset(OpenService(manager_.get(), kName, SERVICE_ALL_ACCESS));
        ASSERT_TRUE(service_) << GetLastError();
    }
    // A failed query returns 0, which is no service state, so WaitState keeps polling instead of
    // matching.
    DWORD State() {
        SERVICE_STATUS status;
        if (!QueryServiceStatus(service_.get(), &status))
            return 0;
        return status.dwCurrentState;
    }
    bool WaitState(DWORD state) {
        return Eventually([&] { return State() == state; });
    }
    // Reads the pid from the status file the service writes, or returns 0 when there is no record.
    int64_t ServicePid() {
        TServiceStatusRecord record;
        return ReadServiceStatusFile(kName, record) ? record.Pid : 0;
    }
    void StartAndWaitRunning() {
        ASSERT_TRUE(StartService(service_.get(), 0, nullptr)) << GetLastError();
        ASSERT_TRUE(WaitState(SERVICE_RUNNING)) << State();
    }

    TPlatformScope platform_{"svcctl"};
    // This member is initialized after platform_ only because it is declared after it; swapping
    // the two declarations would call Path() on an unconstructed scope.
    const std::string dir_ = platform_.Path();
    std::string out_, err_;
    TSCHandle manager_, service_;
};

TEST_F(ServiceControlTest, InstallAndUninstallSwitchesRegisterTheProgramItself) {
    ASSERT_EQ(RunProgram("-install"), 0) << err_;
    EXPECT_EQ(out_, "Service svctestprog installed.\n");
    EXPECT_EQ(err_, "");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kServicesKey + kName));
    // ImagePath holds the canonical path of the program.
    EXPECT_EQ(reg.ReadString("ImagePath"), fs::canonical(kProgram).string());
    EXPECT_EQ(reg.ReadString("DisplayName"), "svctestprog test service");
    EXPECT_EQ(reg.ReadString("ObjectName"), "LocalSystem");
    EXPECT_EQ(reg.ReadInteger("Start"), static_cast<int32_t>(SERVICE_AUTO_START));
    EXPECT_EQ(reg.ReadInteger("Type"), static_cast<int32_t>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(reg.ReadInteger("ErrorControl"), static_cast<int32_t>(SERVICE_ERROR_NORMAL));

    // The cases run in order, and each depends on the state the one before left. After the first
    // install, /INSTALL fails and -UNINSTALL removes the key. A second uninstall then fails, and
    // the last two install and remove it again. Switches may start with - or /, ignore case, and
    // SILENT suppresses all output, failure messages included.
    struct Case {
        const char* args;
        int exitCode;
        const char* out;
        const char* errPart;  // "" for an empty stderr
    } cases[] = {
        {"/INSTALL /SILENT", 1, "", ""},
        {"/Install", 1, "", "could not be installed: The service already exists."},
        {"-UNINSTALL", 0, "Service svctestprog uninstalled.\n", ""},
        {"-uninstall", 1, "", "could not be uninstalled: The service does not exist."},
        {"-install -uninstall -SILENT", 0, "", ""},  // INSTALL wins
        {"/uninstall /silent", 0, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunProgram(c.args), c.exitCode) << c.args;
        EXPECT_EQ(out_, c.out) << c.args;
        if (*c.errPart == '\0')
            EXPECT_EQ(err_, "") << c.args;
        else
            EXPECT_NE(err_.find(c.errPart), std::string::npos) << c.args << ": " << err_;
    }
    EXPECT_FALSE(reg.KeyExists(kServicesKey + kName));
    auto lines = LogLines();
    // Every install attempt runs the before-install step, failed ones included: the first
    // -install, /INSTALL /SILENT, /Install and -install -uninstall -SILENT give 4. The uninstall
    // attempts -UNINSTALL, -uninstall and /uninstall /silent give 3.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "beforeinstall"), 4);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "beforeuninstall"), 3);

    // An installation that the service's own step abandons leaves nothing.
    SetMode("refuseinstall");
    EXPECT_EQ(RunProgram("-install"), 1);
    // The refusal text comes first, then the program's own failure line, with exit code 1.
    EXPECT_EQ(err_, "installation refused\nService svctestprog was not installed.\n");
    EXPECT_FALSE(reg.KeyExists(kServicesKey + kName));
}

TEST_F(ServiceControlTest, StartPauseContinueStopWithStatesReadBack) {
    Install();
    // The install run wrote beforeinstall to the log; removing the log leaves only the entries of
    // the service run below.
    fs::remove(dir_ + "/" + kName + ".log");
    EXPECT_EQ(State(), SERVICE_STOPPED);
    SERVICE_STATUS status;
    // Stopping a service that is not running fails with ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_FALSE(ControlService(service_.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_TRUE(StartService(service_.get(), 0, nullptr)) << GetLastError();
    // A second start is refused as soon as the first is accepted, before the state has reached
    // SERVICE_RUNNING.
    EXPECT_FALSE(StartService(service_.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    ASSERT_TRUE(WaitState(SERVICE_RUNNING));

    // The status file, as the service wrote it.
    std::string text = ReadFileText(ServiceStatusFileName(kName));
    // The status file is plain text in which the state's number and its name sit on consecutive
    // lines.
    EXPECT_NE(text.find("State=4\nStateName=SERVICE_RUNNING\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CheckPoint=0\nWaitHint=0\nControlsAccepted=7\nServiceType=16\n"),
              std::string::npos)
        << text;
    int64_t pid = ServicePid();
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, getpid());
    // A session id different from the test's shows the service runs in a session of its own.
    EXPECT_NE(getsid(static_cast<pid_t>(pid)), getsid(0));  // detached from ours
    EXPECT_NE(ProcessStartTime(pid), 0u);

    std::vector<ENUM_SERVICE_STATUS> list;
    DWORD needed = 0, count = 0, resume = 0;
    // SERVICE_ACTIVE lists only running services, so the installed one is the single entry.
    EXPECT_TRUE(EnumServicesStatus(manager_.get(), SERVICE_WIN32, SERVICE_ACTIVE, list, 147492,
                                   &needed, &count, &resume));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0].lpServiceName, kName);
    EXPECT_EQ(list[0].ServiceStatus.dwCurrentState, SERVICE_RUNNING);

    ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_PAUSE, &status));
    ASSERT_TRUE(WaitState(SERVICE_PAUSED));
    // INTERROGATE succeeds and fills status with the current state.
    EXPECT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSED);
    ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_CONTINUE, &status));
    ASSERT_TRUE(WaitState(SERVICE_RUNNING));
    ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitState(SERVICE_STOPPED));

    // Stopped by the service itself, not inferred from a vanished process.
    TServiceStatusRecord record;
    ASSERT_TRUE(ReadServiceStatusFile(kName, record));
    EXPECT_EQ(record.Status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(record.Status.dwWin32ExitCode, 0u);
    // The stopped record keeps the pid of the process that wrote it.
    EXPECT_EQ(record.Pid, pid);
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"start@service", "execute@service", "pause@service",
                                        "continue@service", "stop@service", "end@service"}));
    // The process exits only after writing its record, so its end is awaited separately.
    EXPECT_TRUE(Eventually([&] { return ProcessStartTime(pid) == 0; }));
    // And it starts again.
    StartAndWaitRunning();
    // A restart runs in a new process.
    EXPECT_NE(ServicePid(), pid);
}

TEST_F(ServiceControlTest, SignalsStopAndShutDownCleanly) {
    Install();
    struct Case {
        int signal;
        const char* handler;
    } cases[] = {{SIGTERM, "stop@service"}, {SIGINT, "stop@service"}, {SIGPWR, "shutdown@service"}};
    for (const Case& c : cases) {
        // The log is removed before each start, so it holds exactly start, execute, the handler
        // and end.
        fs::remove(dir_ + "/" + kName + ".log");
        StartAndWaitRunning();
        int64_t pid = ServicePid();
        ASSERT_EQ(kill(static_cast<pid_t>(pid), c.signal), 0);
        ASSERT_TRUE(Eventually([&] { return ProcessStartTime(pid) == 0; })) << c.signal;
        TServiceStatusRecord record;
        ASSERT_TRUE(ReadServiceStatusFile(kName, record));
        EXPECT_EQ(record.Status.dwCurrentState, SERVICE_STOPPED) << c.signal;
        EXPECT_EQ(record.Status.dwWin32ExitCode, 0u) << c.signal;
        auto lines = LogLines();
        ASSERT_EQ(lines.size(), 4u) << c.signal;
        EXPECT_EQ(lines[2], c.handler);
        EXPECT_EQ(lines[3], "end@service");
    }
    // A service killed outright reads as stopped, with the abort noted.
    StartAndWaitRunning();
    int64_t pid = ServicePid();
    // SIGKILL leaves the service no chance to write its record, so the stopped state and
    // ERROR_PROCESS_ABORTED come from the manager finding the process gone.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(WaitState(SERVICE_STOPPED));
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(service_.get(), &status));
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
}

TEST_F(ServiceControlTest, AFailedStartLogsUnderTheServiceNameAndExitsNonZero) {
    Install();
    // failstart gives the generic start-failure text and ERROR_SERVICE_SPECIFIC_ERROR. An abort or
    // exception at start, or an exception in execute, gives ERROR_EXCEPTION_IN_SERVICE, with the
    // message appended to the log text.
    struct Case {
        const char* mode;
        const char* entry;
        DWORD win32ExitCode;
    } cases[] = {
        {"failstart", "The service failed to start.", ERROR_SERVICE_SPECIFIC_ERROR},
        {"abortstart", "The service failed to start: Operation aborted",
         ERROR_EXCEPTION_IN_SERVICE},
        {"throwstart", "The service failed to start: boom at start", ERROR_EXCEPTION_IN_SERVICE},
        {"throwexecute", "The service stopped on an error: boom in execute",
         ERROR_EXCEPTION_IN_SERVICE},
    };
    for (const Case& c : cases) {
        // The event log is removed each time, so exactly one entry, from this run, is expected.
        fs::remove(EventLogFileName());
        SetMode(c.mode);
        EXPECT_EQ(RunProgram(""), 1) << c.mode;  // in the foreground
        auto entries = ReadEventLog();
        ASSERT_EQ(entries.size(), 1u) << c.mode;
        EXPECT_EQ(entries[0].Source, kName);
        EXPECT_EQ(entries[0].Type, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(entries[0].Text, c.entry);
        SERVICE_STATUS status;
        // The foreground run's failure shows through the manager too, as SERVICE_STOPPED with the
        // case's exit code.
        ASSERT_TRUE(QueryServiceStatus(service_.get(), &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(status.dwWin32ExitCode, c.win32ExitCode) << c.mode;
    }
    // Through the manager the start is accepted, and the service then stops.
    fs::remove(EventLogFileName());
    SetMode("throwstart");
    // StartService returns true because the start is accepted before the program runs its start
    // step. The failure shows up afterwards, in the event log and the state.
    ASSERT_TRUE(StartService(service_.get(), 0, nullptr));
    ASSERT_TRUE(Eventually([&] { return ReadEventLog().size() == 1; }));
    ASSERT_TRUE(WaitState(SERVICE_STOPPED));
}

TEST_F(ServiceControlTest, ARefusedStopAndAFailedContinue) {
    Install();
    SetMode("refusestop");
    StartAndWaitRunning();
    SERVICE_STATUS status;
    // The control call succeeds because the request is delivered, even though the handler then
    // refuses it.
    ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_STOP, &status));
    // The refusal leaves the service running once its handler has run.
    ASSERT_TRUE(Eventually([&] {
        std::vector<std::string> lines = LogLines();
        return !lines.empty() && lines.back() == "stop@service";
    }));
    // beforeinstall is still present because this test did not remove the log after installing.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"beforeinstall", "start@service",
                                                    "execute@service", "stop@service"}));
    EXPECT_TRUE(WaitState(SERVICE_RUNNING));
    // The refused stop leaves the service running, so it is killed to reach SERVICE_STOPPED before
    // the next mode.
    kill(static_cast<pid_t>(ServicePid()), SIGKILL);
    ASSERT_TRUE(WaitState(SERVICE_STOPPED));

    // A continue whose handler shuts the service down ends it.
    fs::remove(dir_ + "/" + kName + ".log");
    SetMode("failcontinue");
    StartAndWaitRunning();
    ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_PAUSE, &status));
    ASSERT_TRUE(WaitState(SERVICE_PAUSED));
    ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_CONTINUE, &status));
    ASSERT_TRUE(WaitState(SERVICE_STOPPED));
    // In failcontinue the continue handler leads into the shutdown handler, and the service ends.
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"start@service", "execute@service", "pause@service",
                                        "continue@service", "shutdown@service", "end@service"}));
}

TEST_F(ServiceControlTest, DeletingARunningServiceMarksItUntilItStops) {
    Install();
    StartAndWaitRunning();
    // Deleting a running service only marks it. While it is marked, a second delete and a create
    // under the same name both fail with ERROR_SERVICE_MARKED_FOR_DELETE.
    ASSERT_TRUE(DeleteService(service_.get()));
    EXPECT_FALSE(DeleteService(service_.get()));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    TSCHandle again(CreateService(manager_.get(), kName, kName, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, kProgram, nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
    EXPECT_FALSE(again);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // Still listed and still running until it stops.
    TSCHandle other(OpenService(manager_.get(), "SVCTESTPROG", SERVICE_QUERY_STATUS));
    ASSERT_TRUE(other);
    EXPECT_EQ(State(), SERVICE_RUNNING);

    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_STOP, &status));
    // Once stopped, the marked service is removed: opening it fails with
    // ERROR_SERVICE_DOES_NOT_EXIST, its registry key and status file are gone, and the old handle
    // can no longer start it.
    ASSERT_TRUE(Eventually([&] {
        TSCHandle h(OpenService(manager_.get(), kName, SERVICE_QUERY_STATUS));
        return !h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    }));
    TRegistry reg;
    EXPECT_FALSE(reg.KeyExists(kServicesKey + kName));
    EXPECT_FALSE(fs::exists(ServiceStatusFileName(kName)));
    EXPECT_FALSE(StartService(service_.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceControlTest, ErrorCodes) {
    // SERVICES_ACTIVE_DATABASE is accepted as the database name.
    TSCHandle manager(OpenSCManager(nullptr, SERVICES_ACTIVE_DATABASE, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    auto create = [&](SC_HANDLE m, const std::string& name, const std::string& path) {
        return TSCHandle(CreateService(m, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path, nullptr,
                                       nullptr, nullptr, nullptr, nullptr));
    };
    // Creation does not check the program path, so a missing program and a folder are both
    // accepted. The problem appears only at start, as ERROR_PATH_NOT_FOUND or ERROR_ACCESS_DENIED.
    TSCHandle missingProgram = create(manager.get(), "noprog", dir_ + "/absent/program");
    ASSERT_TRUE(missingProgram);
    TSCHandle notAProgram = create(manager.get(), "notprog", dir_);

    // Each call reports failure as false, with a null handle converting to false, and its error
    // code is then checked. "create twice" reuses noprog in capitals, so names clash without
    // regard to case.
    struct Case {
        const char* what;
        std::function<bool()> call;
        DWORD code;
    } cases[] = {
        {"open missing",
         [&] { return TSCHandle(OpenService(manager.get(), "nosuch", SERVICE_ALL_ACCESS)).get(); },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"open bad name",
         [&] { return TSCHandle(OpenService(manager.get(), "a/b", SERVICE_ALL_ACCESS)).get(); },
         ERROR_INVALID_NAME},
        {"create twice",
         [&] { return create(manager.get(), "NOPROG", "/bin/true").get() != nullptr; },
         ERROR_SERVICE_EXISTS},
        {"create bad name", [&] { return create(manager.get(), "", "/bin/true").get(); },
         ERROR_INVALID_NAME},
        {"create empty path", [&] { return create(manager.get(), "x", "").get(); },
         ERROR_INVALID_PARAMETER},
        {"start missing program", [&] { return StartService(missingProgram.get(), 0, nullptr); },
         ERROR_PATH_NOT_FOUND},
        {"start a folder", [&] { return StartService(notAProgram.get(), 0, nullptr); },
         ERROR_ACCESS_DENIED},
        {"control stopped",
         [&] {
             SERVICE_STATUS s;
             // Pausing a stopped service fails with ERROR_SERVICE_NOT_ACTIVE.
             return ControlService(missingProgram.get(), SERVICE_CONTROL_PAUSE, &s);
         },
         ERROR_SERVICE_NOT_ACTIVE},
        {"shutdown control",
         [&] {
             SERVICE_STATUS s;
             // SHUTDOWN is refused as a control code with ERROR_INVALID_SERVICE_CONTROL, even on
             // this stopped service, where a valid code gets ERROR_SERVICE_NOT_ACTIVE.
             return ControlService(missingProgram.get(), SERVICE_CONTROL_SHUTDOWN, &s);
         },
         ERROR_INVALID_SERVICE_CONTROL},
        {"null handle",
         [&] {
             SERVICE_STATUS s;
             return QueryServiceStatus(nullptr, &s);
         },
         ERROR_INVALID_HANDLE},
        {"manager as service",
         [&] {
             SERVICE_STATUS s;
             // A manager handle is not accepted where a service handle is expected.
             return QueryServiceStatus(manager.get(), &s);
         },
         ERROR_INVALID_HANDLE},
        {"other database", [&] { return TSCHandle(OpenSCManager("", "Other", 0)).get(); },
         ERROR_DATABASE_DOES_NOT_EXIST},
        {"create without the right",
         [&] {
             TSCHandle connect(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
             // A connection opened with only SC_MANAGER_CONNECT cannot create services.
             return create(connect.get(), "y", "/bin/true").get();
         },
         ERROR_ACCESS_DENIED},
        {"query without the right",
         [&] {
             // A handle opened for SERVICE_START alone may not query status.
             TSCHandle h(OpenService(manager.get(), "noprog", SERVICE_START));
             SERVICE_STATUS s;
             return QueryServiceStatus(h.get(), &s);
         },
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        // Clearing the code first keeps a code left by an earlier case from satisfying this one.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.code) << c.what;
    }
    SERVICE_STATUS status;
    // A failed start leaves the service in SERVICE_STOPPED.
    ASSERT_TRUE(QueryServiceStatus(missingProgram.get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    SC_HANDLE raw = OpenService(manager.get(), "noprog", SERVICE_QUERY_STATUS);
    EXPECT_TRUE(CloseServiceHandle(raw));
    // A closed handle is no longer valid, so closing it again fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseServiceHandle(raw));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Without the right to write the platform folder (no administrator), only
// reading connections are granted.
TEST_F(ServiceControlTest, AccessDeniedToWhoCannotWriteThePlatformFolder) {
    Install();
    // The folder and the registry file are made readable but not writable by others, so the
    // unprivileged run can read the database but not change it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir_ + "/registry.reg").c_str(), 0644), 0);
    // Each nonzero return names the first step that went against expectation. 0 means creation and
    // full access were denied, connect-and-enumerate and query access were granted, SERVICE_START
    // was denied, and the installed service read as stopped.
    int failed = RunUnprivileged(dir_, [] {
        SC_HANDLE m = OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
        if (m != nullptr || GetLastError() != ERROR_ACCESS_DENIED)
            return 1;
        m = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (m != nullptr || GetLastError() != ERROR_ACCESS_DENIED)
            return 2;
        m = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
        if (m == nullptr)
            return 3;
        SC_HANDLE s = OpenService(m, kName, SERVICE_START);
        if (s != nullptr || GetLastError() != ERROR_ACCESS_DENIED)
            return 4;
        s = OpenService(m, kName, SERVICE_QUERY_STATUS);
        SERVICE_STATUS status;
        if (s == nullptr || !QueryServiceStatus(s, &status))
            return 5;
        return status.dwCurrentState == SERVICE_STOPPED ? 0 : 6;
    });
    EXPECT_EQ(failed, 0);
}

TEST_F(ServiceControlTest, EnumerationFillsWhatTheBufferHoldsAndResumes) {
    TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    for (const char* name : {"alpha", "beta", "gamma"}) {
        TSCHandle h(CreateService(manager.get(), name, std::string(name) + " display",
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(h) << name;
    }
    // A key without a service type (an event source, say) is no service.
    {
        TRegistry reg;
        // Opening with true creates the Eventlog key. It gets a value but no Type, so the
        // enumeration must skip it.
        ASSERT_TRUE(reg.OpenKey("\\SYSTEM\\CurrentControlSet\\Services\\Eventlog", true));
        reg.WriteString("x", "y");
    }
    std::vector<ENUM_SERVICE_STATUS> list;
    DWORD needed = 0, count = 0, resume = 0;
    // All three created services are listed in the order alpha, beta, gamma, and the Eventlog key
    // is not.
    ASSERT_TRUE(EnumServicesStatus(manager.get(), SERVICE_WIN32, SERVICE_STATE_ALL, list, 147492,
                                   &needed, &count, &resume));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(list[1].lpServiceName, "beta");
    EXPECT_EQ(list[1].lpDisplayName, "beta display");
    EXPECT_EQ(list[1].ServiceStatus.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(list[1].ServiceStatus.dwServiceType, SERVICE_WIN32_OWN_PROCESS);

    // An entry's size is the fixed record plus its two names with their terminating bytes: alpha
    // is 5+1 and "alpha display" is 13+1, giving 6 + 14.
    const DWORD alphaSize = ENUM_SERVICE_STATUS_SIZE + 6 + 14;
    // One byte more than alpha needs holds alpha but not beta, so the call fails with
    // ERROR_MORE_DATA yet still returns that one entry.
    EXPECT_FALSE(EnumServicesStatus(manager.get(), SERVICE_WIN32, SERVICE_STATE_ALL, list,
                                    alphaSize + 1, &needed, &count, &resume));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0].lpServiceName, "alpha");
    // needed covers the entries not returned: two fixed records plus beta's 5 and 13 and gamma's 6
    // and 14. A resume value of 1 points at beta.
    EXPECT_EQ(needed, 2 * ENUM_SERVICE_STATUS_SIZE + 5 + 13 + 6 + 14);
    EXPECT_EQ(resume, 1u);
    // Passing resume back continues at beta, returns the remaining two, and sets resume to 0 once
    // the list is complete.
    ASSERT_TRUE(EnumServicesStatus(manager.get(), SERVICE_WIN32, SERVICE_STATE_ALL, list, 147492,
                                   &needed, &count, &resume));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0].lpServiceName, "beta");
    EXPECT_EQ(resume, 0u);

    ASSERT_TRUE(EnumServicesStatus(manager.get(), SERVICE_WIN32, SERVICE_ACTIVE, list, 147492,
                                   &needed, &count, nullptr));
    EXPECT_EQ(count, 0u);
    TSCHandle connectOnly(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    // A handle opened with only SC_MANAGER_CONNECT may not enumerate services.
    EXPECT_FALSE(EnumServicesStatus(connectOnly.get(), SERVICE_WIN32, SERVICE_STATE_ALL, list,
                                    147492, &needed, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
