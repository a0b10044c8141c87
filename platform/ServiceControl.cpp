/*
 * Implements a service control manager in the style of the Windows service calls, on a registry
 * and per-service status files. Each service is a subkey of the Services key, and it counts as a
 * service only once it holds an integer "Type". Handles are heap objects owned by a mutex-guarded
 * map, and each call works on a copy of the handle's object. Running state comes from a status
 * file, which is checked against the process start time in /proc. Changes and starts are
 * serialised by a file lock, and a running service that is deleted is only flagged, then removed
 * by a later lookup once it has stopped.
 */
#include "ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "FileHelpers.h"
#include "PlatformDir.h"
#include "Registry.h"
#include "RunTime.h"

// The process environment, copied by SpawnDetached into the service's environment before it forks.
extern char** environ;

// The object an SC_HANDLE points to. IsManager tells manager handles from service handles, Access
// holds the rights after mapping, and ServiceName is empty for a manager.
struct TSCObject {
    bool IsManager = false;
    DWORD Access = 0;
    std::string ServiceName;  // as stored in the registry
};

namespace {

// Per thread, so a call on one thread never overwrites the error another thread is about to read
// with GetLastError.
thread_local DWORD tLastError = ERROR_SUCCESS;

const std::string kServicesKey = "\\SYSTEM\\CurrentControlSet\\Services";

// ---------------------------------------------------------------- handles

std::mutex gHandlesMutex;
// Owns every live handle object, keyed by the same raw pointer that is handed out as the
// SC_HANDLE. A handle is valid only while its entry exists, and erasing the entry destroys the
// object.
std::unordered_map<TSCObject*, std::unique_ptr<TSCObject>> gHandles;

// The pointer is taken before the unique_ptr is moved into the map; the move leaves the object
// where it is, so the returned handle stays the map key.
SC_HANDLE NewHandle(bool isManager, DWORD access, const std::string& name) {
    auto object = std::make_unique<TSCObject>();
    object->IsManager = isManager;
    object->Access = access;
    object->ServiceName = name;
    SC_HANDLE handle = object.get();
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    gHandles.emplace(handle, std::move(object));
    return handle;
}

// A copy of the handle's object, so that a close on another thread cannot
// pull it away during the call. False (ERROR_INVALID_HANDLE) when the handle
// is unknown or of the other kind, or (ERROR_ACCESS_DENIED) when it was not
// opened with every right of `needed`.
bool GetHandle(SC_HANDLE handle, bool wantManager, TSCObject& out, DWORD needed = 0) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    auto it = gHandles.find(handle);
    if (handle == nullptr || it == gHandles.end() || it->second->IsManager != wantManager) {
        tLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    // With needed left at 0 this check always passes. For example, Access
    // SERVICE_START|SERVICE_STOP passes a need of SERVICE_START, but fails a need of
    // SERVICE_START|DELETE.
    if ((it->second->Access & needed) != needed) {
        tLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    // The caller gets a copy, so it can keep using it after the lock is released.
    out = *it->second;
    return true;
}

// Lets a call set the error and return false in one statement, as in "return Fail(code)".
bool Fail(DWORD code) {
    tLastError = code;
    return false;
}

SC_HANDLE FailHandle(DWORD code) {
    tLastError = code;
    return nullptr;
}

// ---------------------------------------------------------------- rights

DWORD MapManagerAccess(DWORD access) {
    // Widens each generic bit into the manager rights it stands for, and keeps the generic bits.
    // SC_MANAGER_CONNECT is always added, so any manager handle can open services. For example,
    // GENERIC_READ alone yields GENERIC_READ|ENUMERATE_SERVICE|QUERY_LOCK_STATUS|CONNECT.
    if (access & GENERIC_READ)
        access |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & GENERIC_WRITE)
        access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & GENERIC_EXECUTE)
        access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (access & GENERIC_ALL)
        access |= SC_MANAGER_ALL_ACCESS;
    return access | SC_MANAGER_CONNECT;
}

// Works like MapManagerAccess for service handles, except that no right is added by default: a
// request of 0 maps to 0.
DWORD MapServiceAccess(DWORD access) {
    if (access & GENERIC_READ)
        access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_WRITE)
        access |= SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        access |=
            SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    if (access & GENERIC_ALL)
        access |= SERVICE_ALL_ACCESS;
    return access;
}

// A manager handle that asks for any of these rights is opened only when CallerMayChange holds.
// Handles without them need no check.
constexpr DWORD kManagerChangeRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK |
                                       SC_MANAGER_MODIFY_BOOT_CONFIG | DELETE | WRITE_DAC |
                                       WRITE_OWNER;
// DELETE is here, so a service handle that DeleteService will accept has passed CallerMayChange
// when it was opened.
constexpr DWORD kServiceChangeRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP |
                                       SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL |
                                       DELETE | WRITE_DAC | WRITE_OWNER;

// Holds the status files and the lock file.
std::string ServicesDirectory() {
    return PlatformDirectory() + "/services";
}

// Whether the caller may change the service database (our stand-in for
// administrator rights).
bool CallerMayChange() {
    // Registry write permission is checked first. The directory is created if missing, and
    // faccessat with AT_EACCESS tests the effective ids for write and search on it.
    if (!TRegistry::CanWrite())
        return false;
    std::string dir = ServicesDirectory();
    if (!EnsureDirectory(dir))
        return false;
    return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Serialises the calls that change the database or start a service, across
// processes.
class TDatabaseLock : public TFileLock {
  public:
    // The lock file sits in the services directory. Callers test Locked() and report
    // ERROR_ACCESS_DENIED when the lock was not obtained.
    TDatabaseLock() : TFileLock(ServicesDirectory() + "/scm.lock") {}
};

// ---------------------------------------------------------------- database

struct TServiceConfig {
    std::string Name;  // as stored
    // Copied from the key's integer "Type". A key without it is not read as a service at all.
    DWORD Type = 0;
    DWORD Start = SERVICE_DEMAND_START;
    DWORD ErrorControl = SERVICE_ERROR_NORMAL;
    std::string ImagePath;
    std::string DisplayName;
    // Set from a nonzero "DeleteFlag", which DeleteService writes for a service that is still
    // running.
    bool MarkedForDelete = false;
};

// Returns def when the value is missing, is not an integer, or the registry throws.
DWORD ReadDword(const TRegistry& reg, const std::string& name, DWORD def) {
    try {
        if (reg.GetDataType(name) == rdInteger)
            return static_cast<DWORD>(reg.ReadInteger(name));
    } catch (const ERegistryException&) {
    }
    return def;
}

// Any registry failure, including a missing value, reads as an empty string.
std::string ReadText(const TRegistry& reg, const std::string& name) {
    try {
        return reg.ReadString(name);
    } catch (const ERegistryException&) {
        return "";
    }
}

// False when there is no service of that name (a key without "Type" is none).
bool ReadServiceConfig(const std::string& name, TServiceConfig& config) {
    // Validated before the key path is built, so a name cannot hold a backslash and reach another
    // key.
    if (!IsValidServiceName(name))
        return false;
    TRegistry reg;
    if (!reg.OpenKeyReadOnly(kServicesKey + "\\" + name))
        return false;
    // CreateService writes "Type" last, so a key that is still being created is never taken for a
    // service.
    if (reg.GetDataType("Type") != rdInteger)
        return false;
    const std::string& path = reg.CurrentPath();
    // The name comes from the part of the opened key's path after its last backslash, not from the
    // caller's argument.
    config.Name = path.substr(path.rfind('\\') + 1);
    config.Type = ReadDword(reg, "Type", 0);
    config.Start = ReadDword(reg, "Start", SERVICE_DEMAND_START);
    config.ErrorControl = ReadDword(reg, "ErrorControl", SERVICE_ERROR_NORMAL);
    config.ImagePath = ReadText(reg, "ImagePath");
    config.DisplayName = ReadText(reg, "DisplayName");
    config.MarkedForDelete = ReadDword(reg, "DeleteFlag", 0) != 0;
    return true;
}

// Starts from stopped, and a missing or stateless status file reads as stopped. A non-stopped
// record is trusted only while its pid is alive and started at the recorded time. Otherwise the
// service reads as stopped with ERROR_PROCESS_ABORTED. The status file itself is never rewritten
// here.
SERVICE_STATUS CurrentStatus(const TServiceConfig& config, int64_t* pid = nullptr) {
    SERVICE_STATUS status;
    // The interactive flag is stored in Type but never reported in the status.
    status.dwServiceType = config.Type & ~SERVICE_INTERACTIVE_PROCESS;
    status.dwCurrentState = SERVICE_STOPPED;
    if (pid)
        *pid = 0;
    TServiceStatusRecord record;
    if (!ReadServiceStatusFile(config.Name, record))
        return status;
    if (record.Status.dwCurrentState == SERVICE_STOPPED) {
        status.dwWin32ExitCode = record.Status.dwWin32ExitCode;
        status.dwServiceSpecificExitCode = record.Status.dwServiceSpecificExitCode;
        return status;
    }
    uint64_t started = ProcessStartTime(record.Pid);
    // A recorded StartTime of 0 means the time was unknown, so only the pid's existence is
    // checked. For example, a record with StartTime 5000 whose pid now belongs to a process
    // started at 7300 is treated as a reused pid, so the service reads as aborted.
    if (started == 0 || (record.StartTime != 0 && started != record.StartTime)) {
        // The process ended without saying so.
        status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        return status;
    }
    // The status is taken from the file, but the type is reset from the registry so the file
    // cannot change it.
    status = record.Status;
    status.dwServiceType = config.Type & ~SERVICE_INTERACTIVE_PROCESS;
    if (pid)
        *pid = record.Pid;
    return status;
}

// The status file goes first: whoever finds the key gone finds no status
// left either (a key without a status file reads as stopped, which a
// service marked for deletion already counts as gone).
void RemoveService(const TServiceConfig& config) {
    unlink(ServiceStatusFileName(config.Name).c_str());
    TRegistry reg;
    reg.DeleteKey(kServicesKey + "\\" + config.Name);
}

// A service that was marked for deletion and has stopped is gone.
bool GoneNow(const TServiceConfig& config) {
    return config.MarkedForDelete && CurrentStatus(config).dwCurrentState == SERVICE_STOPPED;
}

// The same, removing it when we may. Never called with the database lock
// held (flock does not nest across descriptors).
bool ReapIfGone(const TServiceConfig& config) {
    // The first check runs without the lock. Under the lock the config is read again, because the
    // key may have been removed or recreated in between. Returns true even when this caller may
    // not remove the service, so callers hide it either way.
    if (!GoneNow(config))
        return false;
    if (CallerMayChange()) {
        TDatabaseLock lock;
        TServiceConfig again;
        if (lock.Locked() && ReadServiceConfig(config.Name, again) && again.MarkedForDelete &&
            CurrentStatus(again).dwCurrentState == SERVICE_STOPPED)
            RemoveService(again);
    }
    return true;
}

// Looks the service up for a call; sets ERROR_SERVICE_DOES_NOT_EXIST.
bool FindService(const std::string& name, TServiceConfig& config) {
    // A service that is marked for deletion and already stopped is reported as missing, the same
    // as one that does not exist.
    if (!ReadServiceConfig(name, config) || ReapIfGone(config))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return true;
}

// ---------------------------------------------------------------- start

// Keeps a descriptor away from 0, 1 and 2, which the child reuses.
int HighFd(int fd) {
    // Descriptors 3 and up are returned unchanged. Lower ones are duplicated to 3 or higher with
    // close-on-exec, and the original is closed even when the duplicate fails, in which case -1
    // comes back. Without this, a pipe end that landed on 0 would be overwritten when the
    // grandchild points 0 to 2 at /dev/null.
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

bool MakePipe(int fds[2]) {
    // Close-on-exec makes the info write end vanish when execve succeeds. The parent reads that as
    // EOF and takes it as success.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fds[0] = HighFd(fds[0]);
    fds[1] = HighFd(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0)
        return true;
    if (fds[0] >= 0)
        close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
    return false;
}

// Retries on EINTR. Returns false on an error or on EOF before size bytes arrive, and
// SpawnDetached uses that EOF as a signal.
bool ReadFull(int fd, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, static_cast<char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Maps an execve errno to a Windows-style code. For ENOENT, the directory part is stat'ed with its
// trailing slash to tell a missing file from a missing directory. For example, "/opt/x/run" stats
// "/opt/x/", and a path with no slash stats ".". Unlisted errors become ERROR_NOT_ENOUGH_MEMORY.
DWORD ExecErrorCode(int error, const std::string& program) {
    switch (error) {
        case ENOENT: {
            size_t slash = program.rfind('/');
            std::string dir = slash == std::string::npos ? "." : program.substr(0, slash + 1);
            struct stat st {};
            return stat(dir.c_str(), &st) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        }
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOEXEC:
        case EISDIR:
            return ERROR_BAD_EXE_FORMAT;
        default:
            return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// The service runs with "/" as its working directory, so a relative platform directory would point
// elsewhere. If getcwd fails, the relative path is returned as it is.
std::string AbsolutePlatformDirectory() {
    std::string dir = PlatformDirectory();
    if (!dir.empty() && dir[0] == '/')
        return dir;
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr)
        return dir;
    return std::string(buffer) + "/" + dir;
}

// Spawns the program and records it as starting before it may run; false
// with the last error set when it cannot run.
bool SpawnDetached(const TServiceConfig& config) {
    // Uses a double fork with two pipes. "info" carries the grandchild pid, then the errno if
    // execve fails. "go" holds the grandchild back until the parent has written its status record.
    const std::string program = config.ImagePath;
    // Everything the children need is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<std::string> env;
    // The first existing platform-directory variable is replaced by this absolute value, any
    // further copies are dropped, and the variable is appended when it is absent. The 21 in
    // strncmp is the length of the prefix including "=".
    const std::string dirVar = "QUAYLON_PLATFORM_DIR=" + AbsolutePlatformDirectory();
    bool replaced = false;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "QUAYLON_PLATFORM_DIR=", 21) == 0) {
            if (!replaced)
                env.push_back(dirVar);
            replaced = true;
        } else {
            env.emplace_back(*e);
        }
    }
    if (!replaced)
        env.push_back(dirVar);
    // These pointers point into env, which the forked children inherit as a copy of memory. That
    // keeps them valid until execve.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    // The service gets only its program path as argv[0]; no arguments are passed.
    char* argv[] = {arg0.data(), nullptr};

    int info[2], go[2];
    if (!MakePipe(info))
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (!MakePipe(go)) {
        close(info[0]);
        close(info[1]);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }

    pid_t child = fork();
    if (child == 0) {
        // Intermediate: leave the caller's session, fork the service, vanish.
        close(info[0]);
        close(go[1]);
        // The new session takes the grandchild out of the caller's session. The intermediate then
        // exits, so the service is never the caller's child to reap.
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0) {
            // A pid of -1 reaches the parent, which treats any value at or below 0 as a failed
            // start.
            int64_t value = grandchild;  // -1 when fork failed
            WriteAll(info[1], &value, sizeof value);
            _exit(0);
        }
        char byte;
        // Blocks until the parent closes go[1], which gives EOF. That happens after the status
        // record is written, so the service's own status reports come after it.
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // The signal mask and handlers are inherited from the caller, so they are reset to empty
        // and default. Errors for signals that cannot be changed are ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        // A failed chdir is ignored; the service still starts.
        if (chdir("/") != 0) {
        }
        // Leave the service no descriptor of ours but the close-on-exec
        // report pipe.
        if (info[1] > 3)
            close_range(3, static_cast<unsigned>(info[1]) - 1, 0);
        // Together with the previous close_range, this leaves only 0 to 2 and info[1] open, and
        // info[1] closes on exec.
        close_range(static_cast<unsigned>(info[1]) + 1, ~0U, 0);
        execve(program.c_str(), argv, envp.data());
        // errno is read right away, before WriteAll can change it. It is sent as an int, which the
        // parent reads after the pid.
        int error = errno;
        WriteAll(info[1], &error, sizeof error);
        _exit(127);
    }
    // The parent drops its copies of the child-side ends. Otherwise its reads would never see EOF.
    close(info[1]);
    close(go[0]);
    if (child < 0) {
        close(info[0]);
        close(go[1]);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    int wstatus;
    // Reaps the intermediate, which exits right after sending the pid, so this does not wait on
    // the service.
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    int64_t pid = -1;
    if (!ReadFull(info[0], &pid, sizeof pid) || pid <= 0) {
        close(info[0]);
        close(go[1]);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Record the start before the program runs, so its own reports follow.
    TServiceStatusRecord record;
    record.Status.dwServiceType = config.Type & ~SERVICE_INTERACTIVE_PROCESS;
    record.Status.dwCurrentState = SERVICE_START_PENDING;
    // A fixed two-second hint until the service reports one of its own.
    record.Status.dwWaitHint = 2000;
    record.Pid = pid;
    // Read while the grandchild is still blocked on go, so the time belongs to that process.
    // CurrentStatus later compares against it.
    record.StartTime = ProcessStartTime(pid);
    WriteServiceStatusFile(config.Name, record);
    close(go[1]);
    int error = 0;
    // Returns only when execve succeeds (EOF, so failed is false) or fails (the errno arrives, so
    // failed is true).
    bool failed = ReadFull(info[0], &error, sizeof error);
    close(info[0]);
    if (failed) {
        // For example, ENOENT with an existing directory turns the record into stopped with
        // ERROR_FILE_NOT_FOUND.
        record.Status.dwCurrentState = SERVICE_STOPPED;
        record.Status.dwWaitHint = 0;
        record.Status.dwWin32ExitCode = ExecErrorCode(error, program);
        WriteServiceStatusFile(config.Name, record);
        return Fail(record.Status.dwWin32ExitCode);
    }
    return true;
}

// Only bytes below 32 count; 127 is allowed here, though IsValidServiceName rejects it.
bool HasControlChar(const std::string& s) {
    for (unsigned char c : s)
        if (c < 32)
            return true;
    return false;
}

// Maps stop to SIGTERM, pause to SIGUSR1 and continue to SIGUSR2. Every other control gives 0,
// which ControlService rejects.
int ControlSignal(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return SIGTERM;
        case SERVICE_CONTROL_PAUSE:
            return SIGUSR1;
        case SERVICE_CONTROL_CONTINUE:
            return SIGUSR2;
        default:
            return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------- errors

DWORD GetLastError() {
    return tLastError;
}
void SetLastError(DWORD code) {
    tLastError = code;
}

// Unknown codes come back as "Error " followed by the number.
std::string SysErrorMessage(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return "The operation completed successfully.";
        case ERROR_FILE_NOT_FOUND:
            return "The program file cannot be found.";
        case ERROR_PATH_NOT_FOUND:
            return "The path of the program file cannot be found.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_INVALID_HANDLE:
            return "The handle is invalid.";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "Not enough resources to complete the operation.";
        case ERROR_INVALID_PARAMETER:
            return "A parameter is incorrect.";
        case ERROR_INVALID_NAME:
            return "The name is invalid.";
        case ERROR_BAD_EXE_FORMAT:
            return "The program file is not a valid program.";
        case ERROR_MORE_DATA:
            return "More data is available.";
        case ERROR_INVALID_SERVICE_CONTROL:
            return "The service does not accept this control.";
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            return "The service did not respond in time.";
        case ERROR_SERVICE_DATABASE_LOCKED:
            return "The service database is locked.";
        case ERROR_SERVICE_ALREADY_RUNNING:
            return "The service is already running.";
        case ERROR_SERVICE_DISABLED:
            return "The service is disabled.";
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return "The service does not exist.";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
            return "The service cannot accept controls in its current state.";
        case ERROR_SERVICE_NOT_ACTIVE:
            return "The service has not been started.";
        case ERROR_EXCEPTION_IN_SERVICE:
            return "The service failed with an error.";
        case ERROR_DATABASE_DOES_NOT_EXIST:
            return "The service database does not exist.";
        case ERROR_SERVICE_SPECIFIC_ERROR:
            return "The service reported an error of its own.";
        case ERROR_PROCESS_ABORTED:
            return "The service process ended unexpectedly.";
        case ERROR_SERVICE_MARKED_FOR_DELETE:
            return "The service has been marked for deletion.";
        case ERROR_SERVICE_EXISTS:
            return "The service already exists.";
        case RPC_S_SERVER_UNAVAILABLE:
            return "The machine cannot be reached.";
        default:
            return "Error " + IntToStr(code);
    }
}

// ---------------------------------------------------------------- calls

SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName, DWORD desiredAccess) {
    // Only the local machine is served: any non-empty machine name fails. An empty or null
    // database name means the active database.
    if (machineName != nullptr && *machineName != '\0')
        return FailHandle(RPC_S_SERVER_UNAVAILABLE);
    if (databaseName != nullptr && *databaseName != '\0' &&
        !SameText(databaseName, SERVICES_ACTIVE_DATABASE))
        return FailHandle(ERROR_DATABASE_DOES_NOT_EXIST);
    DWORD access = MapManagerAccess(desiredAccess);
    if ((access & kManagerChangeRights) && !CallerMayChange())
        return FailHandle(ERROR_ACCESS_DENIED);
    tLastError = ERROR_SUCCESS;
    return NewHandle(true, access, "");
}

// Rebuilds the full filtered list on every call, then returns the part from *resumeHandle that
// fits in bufSize. The resume value is an index into that rebuilt list. Each entry counts as
// ENUM_SERVICE_STATUS_SIZE plus both names with their terminators. For example, "Svc" and "My
// Service" take ENUM_SERVICE_STATUS_SIZE + 4 + 11 bytes.
bool EnumServicesStatus(SC_HANDLE scManager, DWORD serviceType, DWORD serviceState,
                        std::vector<ENUM_SERVICE_STATUS>& services, DWORD bufSize,
                        DWORD* bytesNeeded, DWORD* servicesReturned, DWORD* resumeHandle) {
    services.clear();
    if (bytesNeeded)
        *bytesNeeded = 0;
    if (servicesReturned)
        *servicesReturned = 0;
    TSCObject manager;
    if (!GetHandle(scManager, true, manager, SC_MANAGER_ENUMERATE_SERVICE))
        return false;
    // The state must lie between SERVICE_ACTIVE and SERVICE_STATE_ALL, and the type must name a
    // win32 or driver bit.
    if (serviceState < SERVICE_ACTIVE || serviceState > SERVICE_STATE_ALL ||
        (serviceType & (SERVICE_WIN32 | SERVICE_DRIVER)) == 0)
        return Fail(ERROR_INVALID_PARAMETER);

    std::vector<ENUM_SERVICE_STATUS> all;
    TRegistry reg;
    if (reg.OpenKeyReadOnly(kServicesKey)) {
        TStringList names;
        reg.GetKeyNames(names);
        for (const auto& name : names) {
            TServiceConfig config;
            if (!ReadServiceConfig(name, config) || ReapIfGone(config))
                continue;
            if ((config.Type & serviceType & (SERVICE_WIN32 | SERVICE_DRIVER)) == 0)
                continue;
            SERVICE_STATUS status = CurrentStatus(config);
            bool active = status.dwCurrentState != SERVICE_STOPPED;
            // Every state but stopped counts as active, including pending and paused.
            if (!(serviceState & (active ? SERVICE_ACTIVE : SERVICE_INACTIVE)))
                continue;
            all.push_back(ENUM_SERVICE_STATUS{config.Name, config.DisplayName, status});
        }
    }
    auto size = [](const ENUM_SERVICE_STATUS& e) {
        return static_cast<DWORD>(ENUM_SERVICE_STATUS_SIZE + e.lpServiceName.size() + 1 +
                                  e.lpDisplayName.size() + 1);
    };
    size_t index = resumeHandle ? *resumeHandle : 0;
    DWORD used = 0;
    for (; index < all.size(); ++index) {
        DWORD need = size(all[index]);
        // Stops at the first entry that does not fit, so order is kept and no later, smaller entry
        // is returned. A buffer too small for the first entry returns none.
        if (used + need > bufSize)
            break;
        used += need;
        services.push_back(all[index]);
    }
    if (servicesReturned)
        *servicesReturned = static_cast<DWORD>(services.size());
    // bytesNeeded counts only the entries that were not returned, starting from index.
    if (index < all.size()) {
        DWORD rest = 0;
        for (size_t i = index; i < all.size(); ++i) rest += size(all[i]);
        if (bytesNeeded)
            *bytesNeeded = rest;
        if (resumeHandle)
            *resumeHandle = static_cast<DWORD>(index);
        return Fail(ERROR_MORE_DATA);
    }
    if (resumeHandle)
        *resumeHandle = 0;
    tLastError = ERROR_SUCCESS;
    return true;
}

SC_HANDLE CreateService(SC_HANDLE scManager, const std::string& serviceName,
                        const std::string& displayName, DWORD desiredAccess, DWORD serviceType,
                        DWORD startType, DWORD errorControl, const std::string& binaryPathName,
                        const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                        const char* serviceStartName, const char* password) {
    (void)password;  // no accounts here: a password is never kept
    TSCObject manager;
    if (!GetHandle(scManager, true, manager, SC_MANAGER_CREATE_SERVICE))
        return nullptr;
    if (!IsValidServiceName(serviceName))
        return FailHandle(ERROR_INVALID_NAME);
    DWORD kind = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
    // Only own-process or shared-process services are created, and the interactive flag is allowed
    // and stored. Tags, load order groups, dependencies, embedded NULs and control characters in
    // the display name are all refused.
    if ((kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS) ||
        startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED ||
        errorControl > SERVICE_ERROR_CRITICAL || binaryPathName.empty() ||
        binaryPathName.find('\0') != std::string::npos || tagId != nullptr ||
        (loadOrderGroup && *loadOrderGroup) || (dependencies && *dependencies) ||
        HasControlChar(displayName))
        return FailHandle(ERROR_INVALID_PARAMETER);

    // The caller's change permission was checked when the manager handle got
    // SC_MANAGER_CREATE_SERVICE. Here the lock keeps two creators from both finding the name free.
    TDatabaseLock lock;
    if (!lock.Locked())
        return FailHandle(ERROR_ACCESS_DENIED);
    TServiceConfig existing;
    // A key that is marked for deletion and stopped is removed and replaced. A live one fails with
    // ERROR_SERVICE_EXISTS, or with ERROR_SERVICE_MARKED_FOR_DELETE when it is only marked.
    if (ReadServiceConfig(serviceName, existing)) {
        if (!GoneNow(existing))
            return FailHandle(existing.MarkedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                       : ERROR_SERVICE_EXISTS);
        RemoveService(existing);
    }
    const std::string key = kServicesKey + "\\" + serviceName;
    TRegistry reg;
    try {
        if (!reg.OpenKey(key, true))
            return FailHandle(ERROR_ACCESS_DENIED);
        reg.WriteString("ImagePath", binaryPathName);
        // An empty display name falls back to the service name.
        reg.WriteString("DisplayName", displayName.empty() ? serviceName : displayName);
        reg.WriteInteger("Start", static_cast<int32_t>(startType));
        reg.WriteInteger("ErrorControl", static_cast<int32_t>(errorControl));
        reg.WriteString("ObjectName",
                        serviceStartName && *serviceStartName ? serviceStartName : "LocalSystem");
        // Written last: a key without it is no service, so a half-made one
        // never shows.
        reg.WriteInteger("Type", static_cast<int32_t>(serviceType));
    } catch (const ERegistryException&) {
        // Any failed write deletes the whole key, so a retry starts clean.
        reg.CloseKey();
        reg.DeleteKey(key);
        return FailHandle(ERROR_ACCESS_DENIED);
    }
    // Removes a status file left by an earlier service of this name, so the new one reads as
    // stopped.
    unlink(ServiceStatusFileName(serviceName).c_str());
    TServiceConfig created;
    // Re-read to pick up the name as stored. If the read fails, the caller's spelling is used.
    ReadServiceConfig(serviceName, created);
    tLastError = ERROR_SUCCESS;
    return NewHandle(false, MapServiceAccess(desiredAccess),
                     created.Name.empty() ? serviceName : created.Name);
}

// The manager handle needs no particular right. FindService also removes a marked, stopped
// service, which then reads as missing.
SC_HANDLE OpenService(SC_HANDLE scManager, const std::string& serviceName, DWORD desiredAccess) {
    TSCObject manager;
    if (!GetHandle(scManager, true, manager))
        return nullptr;
    if (!IsValidServiceName(serviceName))
        return FailHandle(ERROR_INVALID_NAME);
    DWORD access = MapServiceAccess(desiredAccess);
    TServiceConfig config;
    if (!FindService(serviceName, config))
        return nullptr;
    if ((access & kServiceChangeRights) && !CallerMayChange())
        return FailHandle(ERROR_ACCESS_DENIED);
    tLastError = ERROR_SUCCESS;
    return NewHandle(false, access, config.Name);
}

// Start arguments are not supported: a nonzero numArgs fails with ERROR_INVALID_PARAMETER.
bool StartService(SC_HANDLE service, DWORD numArgs, const char** args) {
    (void)args;
    TSCObject handle;
    if (!GetHandle(service, false, handle, SERVICE_START))
        return false;
    if (numArgs != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    // Held from the state check through the spawn, so two starts cannot both see stopped and
    // launch twice.
    TDatabaseLock lock;
    if (!lock.Locked())
        return Fail(ERROR_ACCESS_DENIED);
    TServiceConfig config;
    if (!ReadServiceConfig(handle.ServiceName, config))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (config.MarkedForDelete)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (config.Start == SERVICE_DISABLED)
        return Fail(ERROR_SERVICE_DISABLED);
    // Any state other than stopped, pending ones included, counts as already running.
    if (CurrentStatus(config).dwCurrentState != SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (!SpawnDetached(config))
        return false;
    tLastError = ERROR_SUCCESS;
    return true;
}

// The right needed depends on the control. Shutdown is always refused. Controls 128 to 255 need
// SERVICE_USER_DEFINED_CONTROL, but ControlSignal has no signal for them, so they fail with
// ERROR_INVALID_SERVICE_CONTROL after the state checks.
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    TSCObject handle;
    if (!GetHandle(service, false, handle))
        return false;
    DWORD right = 0;
    switch (control) {
        case SERVICE_CONTROL_STOP:
            right = SERVICE_STOP;
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            right = SERVICE_PAUSE_CONTINUE;
            break;
        case SERVICE_CONTROL_INTERROGATE:
            right = SERVICE_INTERROGATE;
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            return Fail(ERROR_INVALID_SERVICE_CONTROL);
        default:
            if (control >= 128 && control <= 255) {
                right = SERVICE_USER_DEFINED_CONTROL;
                break;
            }
            return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!(handle.Access & right))
        return Fail(ERROR_ACCESS_DENIED);
    TServiceConfig config;
    if (!ReadServiceConfig(handle.ServiceName, config))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    int64_t pid = 0;
    SERVICE_STATUS current = CurrentStatus(config, &pid);
    // Filled before the state checks, so a caller sees the status even when the control fails.
    if (status)
        *status = current;
    if (current.dwCurrentState == SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    if (current.dwCurrentState == SERVICE_START_PENDING ||
        current.dwCurrentState == SERVICE_STOP_PENDING)
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if (control == SERVICE_CONTROL_INTERROGATE) {
        tLastError = ERROR_SUCCESS;
        return true;
    }
    // Stop is allowed only when the service accepts stop. Every other control is allowed only when
    // it accepts pause and continue.
    DWORD accept =
        control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP : SERVICE_ACCEPT_PAUSE_CONTINUE;
    int sig = ControlSignal(control);
    if (sig == 0 || !(current.dwControlsAccepted & accept))
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    // Signals the pid from the status file. EPERM maps to access denied, and any other failure
    // means the process is gone.
    if (kill(static_cast<pid_t>(pid), sig) != 0)
        return Fail(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE);
    // Read right after the signal, so it may still show the state from before the service handled
    // it.
    if (status)
        *status = CurrentStatus(config);
    tLastError = ERROR_SUCCESS;
    return true;
}

// Unlike OpenService and the enumeration, this call does not remove a stopped, marked service; it
// reads as stopped while its key exists.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    TSCObject handle;
    if (!GetHandle(service, false, handle, SERVICE_QUERY_STATUS))
        return false;
    if (status == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    TServiceConfig config;
    if (!ReadServiceConfig(handle.ServiceName, config))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    *status = CurrentStatus(config);
    tLastError = ERROR_SUCCESS;
    return true;
}

// A stopped service is removed at once. A running one only gets DeleteFlag, and is removed once it
// has stopped, by the next lookup, by the enumeration, or by RemoveServiceIfMarked. Calling this
// again on a marked service fails with ERROR_SERVICE_MARKED_FOR_DELETE.
bool DeleteService(SC_HANDLE service) {
    TSCObject handle;
    if (!GetHandle(service, false, handle, DELETE))
        return false;
    TDatabaseLock lock;
    if (!lock.Locked())
        return Fail(ERROR_ACCESS_DENIED);
    TServiceConfig config;
    if (!ReadServiceConfig(handle.ServiceName, config))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (config.MarkedForDelete)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (CurrentStatus(config).dwCurrentState == SERVICE_STOPPED) {
        RemoveService(config);
    } else {
        TRegistry reg;
        try {
            if (!reg.OpenKey(kServicesKey + "\\" + config.Name, false))
                return Fail(ERROR_ACCESS_DENIED);
            reg.WriteInteger("DeleteFlag", 1);
        } catch (const ERegistryException&) {
            return Fail(ERROR_ACCESS_DENIED);
        }
    }
    tLastError = ERROR_SUCCESS;
    return true;
}

// Accepts both handle kinds. Erasing the entry destroys the object, so a second close of the same
// handle fails with ERROR_INVALID_HANDLE.
bool CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    auto it = gHandles.find(handle);
    if (handle == nullptr || it == gHandles.end())
        return Fail(ERROR_INVALID_HANDLE);
    gHandles.erase(it);
    tLastError = ERROR_SUCCESS;
    return true;
}

// Keeps the caller's last error across the close, so the error from the call that produced the new
// handle is not replaced by the close's ERROR_SUCCESS.
void TSCHandle::reset(SC_HANDLE handle) {
    if (handle_ != nullptr) {
        DWORD saved = GetLastError();
        CloseServiceHandle(handle_);
        SetLastError(saved);
    }
    handle_ = handle;
}

// ---------------------------------------------------------------- status file

bool IsValidServiceName(const std::string& name) {
    // Allows 1 to 256 bytes with no control characters, DEL, slash or backslash, and rejects "."
    // and "..". This lets the name serve both as one registry key segment and as one file name.
    if (name.empty() || name.size() > 256 || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c < 32 || c == 127 || c == '/' || c == '\\')
            return false;
    return true;
}

std::string ServiceStatusFileName(const std::string& serviceName) {
    // Lowercased, so names that differ only in case share one status file.
    return ServicesDirectory() + "/" + LowerCase(serviceName) + ".status";
}

std::string ServiceStateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "SERVICE_STOPPED";
        case SERVICE_START_PENDING:
            return "SERVICE_START_PENDING";
        case SERVICE_STOP_PENDING:
            return "SERVICE_STOP_PENDING";
        case SERVICE_RUNNING:
            return "SERVICE_RUNNING";
        case SERVICE_CONTINUE_PENDING:
            return "SERVICE_CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING:
            return "SERVICE_PAUSE_PENDING";
        case SERVICE_PAUSED:
            return "SERVICE_PAUSED";
        default:
            return "SERVICE_STATE_" + IntToStr(state);
    }
}

// Writes one "key=value" line per field. StateName has no matching key in ReadServiceStatusFile,
// so the reader skips it.
bool WriteServiceStatusFile(const std::string& serviceName, const TServiceStatusRecord& record) {
    if (!IsValidServiceName(serviceName) || !EnsureDirectory(ServicesDirectory()))
        return false;
    const SERVICE_STATUS& s = record.Status;
    std::string text;
    text += "State=" + IntToStr(s.dwCurrentState) + "\n";
    text += "StateName=" + ServiceStateName(s.dwCurrentState) + "\n";
    text += "Pid=" + IntToStr(record.Pid) + "\n";
    text += "StartTime=" + std::to_string(record.StartTime) + "\n";
    text += "CheckPoint=" + IntToStr(s.dwCheckPoint) + "\n";
    text += "WaitHint=" + IntToStr(s.dwWaitHint) + "\n";
    text += "ControlsAccepted=" + IntToStr(s.dwControlsAccepted) + "\n";
    text += "ServiceType=" + IntToStr(s.dwServiceType) + "\n";
    text += "Win32ExitCode=" + IntToStr(s.dwWin32ExitCode) + "\n";
    text += "ServiceSpecificExitCode=" + IntToStr(s.dwServiceSpecificExitCode) + "\n";

    // Always a file of the writer's own, mode 0644, whatever the old one was:
    // the manager signals the Pid it holds. Rewritten at every change of
    // state, so not flushed to disk each time.
    TReplaceOptions options;
    options.NewMode = 0644;
    options.KeepAttributes = false;
    options.Durable = false;
    return ReplaceFile(ServiceStatusFileName(serviceName), text, options);
}

// A missing file gives false. Lines without "=", or whose value is not an integer, are skipped,
// unknown keys are ignored, and values are cut to 32 bits for the DWORD fields. Returns true only
// when a State line was read.
bool ReadServiceStatusFile(const std::string& serviceName, TServiceStatusRecord& record) {
    if (!IsValidServiceName(serviceName))
        return false;
    std::ifstream in(ServiceStatusFileName(serviceName), std::ios::binary);
    if (!in)
        return false;
    // Reset first, so fields the file lacks read as zero rather than keeping the caller's values.
    record = TServiceStatusRecord{};
    bool haveState = false;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        int64_t value = 0;
        if (!TryStrToInt64(Trim(line.substr(eq + 1)), value))
            continue;
        DWORD d = static_cast<DWORD>(value);
        if (key == "State") {
            record.Status.dwCurrentState = d;
            haveState = true;
        } else if (key == "Pid") {
            record.Pid = value;
        } else if (key == "StartTime") {
            record.StartTime = static_cast<uint64_t>(value);
        } else if (key == "CheckPoint") {
            record.Status.dwCheckPoint = d;
        } else if (key == "WaitHint") {
            record.Status.dwWaitHint = d;
        } else if (key == "ControlsAccepted") {
            record.Status.dwControlsAccepted = d;
        } else if (key == "ServiceType") {
            record.Status.dwServiceType = d;
        } else if (key == "Win32ExitCode") {
            record.Status.dwWin32ExitCode = d;
        } else if (key == "ServiceSpecificExitCode") {
            record.Status.dwServiceSpecificExitCode = d;
        }
    }
    return haveState;
}

// Returns field 22 of /proc/<pid>/stat, the start time in clock ticks since boot. A zombie, a dead
// or a missing process gives 0, and a real start time of 0 is returned as 1, so 0 always means no
// live process. Pids outside 1 to INT_MAX are rejected before the path is built.
uint64_t ProcessStartTime(int64_t pid) {
    if (pid <= 0 || pid > INT_MAX)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
    if (!in)
        return 0;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields follow the
    // last ")".
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    // After the last ")", the first field is the state, which is field 3 of the file.
    if (state == "Z" || state == "X" || state == "x")
        return 0;
    std::string field;
    // Skips fields 4 through 21, so the next value read is field 22.
    for (int i = 4; i <= 21 && (fields >> field); ++i) {
    }
    uint64_t start = 0;
    if (!(fields >> start))
        return 0;
    return start == 0 ? 1 : start;
}

// The unlocked check keeps unmarked services from ever taking the lock. Under the lock, the
// marking and the stopped state are checked again before removal. Returns true only when this call
// removed the service.
bool RemoveServiceIfMarked(const std::string& serviceName) {
    TServiceConfig config;
    if (!ReadServiceConfig(serviceName, config) || !config.MarkedForDelete)
        return false;
    TDatabaseLock lock;
    if (!lock.Locked() || !ReadServiceConfig(serviceName, config) || !config.MarkedForDelete ||
        CurrentStatus(config).dwCurrentState != SERVICE_STOPPED)
        return false;
    RemoveService(config);
    return true;
}
