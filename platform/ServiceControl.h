// The service control manager: a thin mirror of the system calls that install,
// remove, start, control and query services, with the system's names,
// constants and error codes (through a thread-local GetLastError()).
//
// Where things live:
// - A service is the registry key HKLM\SYSTEM\CurrentControlSet\Services\<name>
//   with the values ImagePath, DisplayName, Start, Type, ErrorControl and
//   ObjectName. A key without a "Type" value (the event-log key, for example)
//   is not a service. A running service that was deleted carries the value
//   DeleteFlag=1 until it stops; the first call that finds it stopped removes
//   it (the service framework does so itself when it ends).
// - Its run state is $QUAYLON_PLATFORM_DIR/services/<lower-case name>.status,
//   written by the service framework inside the service's process. A service
//   whose recorded process is gone is SERVICE_STOPPED.
// - Controls travel as signals: stop SIGTERM, pause SIGUSR1, continue SIGUSR2
//   (and SIGINT stops, SIGPWR shuts down, for the system's own use).
//
// Rights: connecting, enumerating and querying need only read access to the
// platform folder; every right that changes something (create, delete,
// start, stop, pause/continue, change config) needs write access to it, and
// is refused with ERROR_ACCESS_DENIED otherwise, as without administrator
// rights.
//
// Handles are checked: a null, closed or unknown handle gives
// ERROR_INVALID_HANDLE. Every call may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using DWORD = uint32_t;

// ---------------------------------------------------------------- errors

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_DATABASE_LOCKED = 1055;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// The calling thread's last error code, set by every call below that fails.
DWORD GetLastError();
void SetLastError(DWORD code);
// A short English text for a code of the list above ("Error <code>" for
// others), for messages.
std::string SysErrorMessage(DWORD code);

// ---------------------------------------------------------------- rights

constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD WRITE_DAC = 0x00040000;
constexpr DWORD WRITE_OWNER = 0x00080000;
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

constexpr const char* SERVICES_ACTIVE_DATABASE = "ServicesActive";

// ---------------------------------------------------------------- service kinds

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x0001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x0002;
constexpr DWORD SERVICE_DRIVER = 0x000B;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x0010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x0020;
constexpr DWORD SERVICE_WIN32 = 0x0030;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x0100;
constexpr DWORD SERVICE_TYPE_ALL = 0x013F;

constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// State filters of EnumServicesStatus.
constexpr DWORD SERVICE_ACTIVE = 1;
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;

// Current states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Controls a running service accepts.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x0001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x0002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x0004;

struct SERVICE_STATUS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

struct ENUM_SERVICE_STATUS {
    std::string lpServiceName;
    std::string lpDisplayName;
    SERVICE_STATUS ServiceStatus;
};

// Bytes one enumerated service takes in the caller's buffer, as the system
// counts them: a fixed part of ENUM_SERVICE_STATUS_SIZE plus both names with
// their terminating NUL.
constexpr DWORD ENUM_SERVICE_STATUS_SIZE = 36;

// ---------------------------------------------------------------- handles

struct TSCObject;  // opaque
using SC_HANDLE = TSCObject*;

// ---------------------------------------------------------------- calls

// Connects to the manager. `machineName` must be null or empty (the local
// machine), `databaseName` null, empty or SERVICES_ACTIVE_DATABASE.
// Null and ERROR_ACCESS_DENIED when a right that changes something is asked
// and the caller cannot write the platform folder.
SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName, DWORD desiredAccess);

// Lists the services whose type matches `serviceType` and whose state matches
// `serviceState`, in registry order, starting at *resumeHandle (0 at first)
// when given. `services` is cleared and receives what fits in `bufSize` bytes
// (see ENUM_SERVICE_STATUS_SIZE). When some did not fit: false with
// ERROR_MORE_DATA, *bytesNeeded the size the rest needs, and *resumeHandle
// where to go on. Needs SC_MANAGER_ENUMERATE_SERVICE.
bool EnumServicesStatus(SC_HANDLE scManager, DWORD serviceType, DWORD serviceState,
                        std::vector<ENUM_SERVICE_STATUS>& services, DWORD bufSize,
                        DWORD* bytesNeeded, DWORD* servicesReturned, DWORD* resumeHandle);

// Creates the service's key. Names are matched without regard to case; a name
// must be 1 to 256 characters without "/", "\" or control characters
// (ERROR_INVALID_NAME). ERROR_SERVICE_EXISTS when it exists,
// ERROR_SERVICE_MARKED_FOR_DELETE when it is still being deleted,
// ERROR_INVALID_PARAMETER for a bad type, start type, error control or an
// empty path. `serviceStartName` null means "LocalSystem". A password is
// never stored. Load-order group, tag and dependencies are not supported and
// must be null or empty. Needs SC_MANAGER_CREATE_SERVICE.
SC_HANDLE CreateService(SC_HANDLE scManager, const std::string& serviceName,
                        const std::string& displayName, DWORD desiredAccess, DWORD serviceType,
                        DWORD startType, DWORD errorControl, const std::string& binaryPathName,
                        const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                        const char* serviceStartName, const char* password);

// ERROR_SERVICE_DOES_NOT_EXIST when missing, ERROR_INVALID_NAME for a bad name.
SC_HANDLE OpenService(SC_HANDLE scManager, const std::string& serviceName, DWORD desiredAccess);

// Runs ImagePath (a program path, run as it is, never through a shell) in a
// new session, detached (double fork), with stdin/stdout/stderr on /dev/null,
// working folder "/", and the caller's environment with QUAYLON_PLATFORM_DIR
// set to the platform folder. Returns once the program is executing; it is
// SERVICE_START_PENDING until it reports otherwise. Arguments are not
// supported (`numArgs` must be 0). ERROR_SERVICE_ALREADY_RUNNING when it is
// not stopped, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_DISABLED,
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED /
// ERROR_BAD_EXE_FORMAT when the program cannot be run. Needs SERVICE_START.
bool StartService(SC_HANDLE service, DWORD numArgs, const char** args);

// Sends a control: STOP (needs SERVICE_STOP), PAUSE and CONTINUE (need
// SERVICE_PAUSE_CONTINUE), INTERROGATE (needs SERVICE_INTERROGATE). Fills
// `status` with the state known after sending. ERROR_SERVICE_NOT_ACTIVE when
// the service is stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it is
// starting or stopping, ERROR_INVALID_SERVICE_CONTROL for a control it does
// not accept (or SHUTDOWN, which only the system sends).
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// The service's state. Needs SERVICE_QUERY_STATUS.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// Removes a stopped service at once; a service that runs is marked for
// deletion and removed when it stops. ERROR_SERVICE_MARKED_FOR_DELETE when
// it is already marked. Needs DELETE.
bool DeleteService(SC_HANDLE service);

bool CloseServiceHandle(SC_HANDLE handle);

// Owns a handle and closes it when it goes.
class TSCHandle {
  public:
    TSCHandle() = default;
    explicit TSCHandle(SC_HANDLE handle) : handle_(handle) {}
    ~TSCHandle() { reset(); }
    TSCHandle(TSCHandle&& other) noexcept : handle_(other.release()) {}
    TSCHandle& operator=(TSCHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    TSCHandle(const TSCHandle&) = delete;
    TSCHandle& operator=(const TSCHandle&) = delete;

    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    SC_HANDLE release() {
        SC_HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    // Closing keeps the caller's last error as it was.
    void reset(SC_HANDLE handle = nullptr);

  private:
    SC_HANDLE handle_ = nullptr;
};

// ---------------------------------------------------------------- status file
// Shared by the service framework (writer) and the calls above (readers).

// What a service process records about itself.
struct TServiceStatusRecord {
    SERVICE_STATUS Status;
    int64_t Pid = 0;
    // The process's start time in clock ticks since boot (from
    // /proc/<pid>/stat), so that a reused process id is not taken for it.
    uint64_t StartTime = 0;
};

// Whether `name` is acceptable as a service name (see CreateService).
bool IsValidServiceName(const std::string& name);
// $QUAYLON_PLATFORM_DIR/services/<lower-case name>.status
std::string ServiceStatusFileName(const std::string& serviceName);
// Writes the record atomically (temporary file + rename); false on failure.
bool WriteServiceStatusFile(const std::string& serviceName, const TServiceStatusRecord& record);
// Reads the record; false when the file is missing or unreadable.
bool ReadServiceStatusFile(const std::string& serviceName, TServiceStatusRecord& record);
// Start time of a live process (not a zombie), 0 when it is gone.
uint64_t ProcessStartTime(int64_t pid);
// Names of states ("SERVICE_RUNNING"...), as the status file shows them.
std::string ServiceStateName(DWORD state);

// Called by a service's own process when it ends: removes the service when
// it was marked for deletion (true then).
bool RemoveServiceIfMarked(const std::string& serviceName);
