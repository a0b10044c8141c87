#include "ServiceStandIn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "ProgramPath.h"
#include "ServiceControl.h"
#include "ServiceControlOps.h"

namespace {

// Plays a pending state for a while, promising to be done much later.
void Pending(DWORD state) {
    // Reports the pending state with checkpoint 1 and a wait hint of 20000 ms, then stays in it
    // for only 400 ms, so a caller that waited out the whole hint would be far too slow.
    RecordServiceStatus(state, 0, kSlowStandInWaitHintMs, 1);
    usleep(kSlowStandInPendingMs * 1000);
}

// Plays the service; never lingers more than a minute whatever happens.
[[noreturn]] void RunStandIn(const std::string& mode) {
    // SIGTERM and SIGINT are blocked so they stay pending for sigtimedwait below instead of ending
    // the process through their default action.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    if (mode == "slow") {
        Pending(SERVICE_START_PENDING);
    }
    RecordServiceStatus(SERVICE_RUNNING, mode == "nostop" ? 0 : SERVICE_ACCEPT_STOP);

    const time_t giveUp = time(nullptr) + 60;
    for (;;) {
        const timespec slice{1, 0};
        // Each wait lasts at most one second, so the deadline is checked even when no signal
        // arrives; a timeout returns -1, which the test below ignores.
        const int signal = sigtimedwait(&stopSignals, nullptr, &slice);
        if (time(nullptr) >= giveUp) {
            break;
        }
        // Only "normal" and "slow" end on a signal; "nostop" and "stubborn" swallow it and keep
        // looping until the deadline.
        if (signal > 0 && (mode == "normal" || mode == "slow")) {
            break;
        }
    }
    if (mode == "slow") {
        Pending(SERVICE_STOP_PENDING);
    }
    RecordServiceStatus(SERVICE_STOPPED, 0);
    // Runs after the stopped state is written, so a service unregistered while it was running also
    // loses its registration once it has stopped.
    RemoveServiceIfMarked(kServiceName);
    _exit(0);
}

// Runs before any test, once every static object of the binary is built.
class TStandInEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (const char* mode = std::getenv(kStandInVariable)) {
            RunStandIn(mode);
        }
    }
};

// Registering during static initialization makes gtest call SetUp before any test; the returned
// pointer is kept only so that the call happens.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TStandInEnvironment);

}  // namespace

void RecordServiceStatus(DWORD state, DWORD accepted, DWORD waitHint, DWORD checkPoint) {
    TServiceStatusRecord record;
    record.Pid = getpid();
    record.StartTime = ProcessStartTime(record.Pid);
    record.Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    record.Status.dwCurrentState = state;
    record.Status.dwControlsAccepted = accepted;
    record.Status.dwWaitHint = waitHint;
    record.Status.dwCheckPoint = checkPoint;
    WriteServiceStatusFile(kServiceName, record);
}

void InstallStandInProgram(const std::string& folder) {
    std::filesystem::create_directories(folder);
    // std::filesystem::create_symlink throws if the link cannot be made, for instance when one
    // already exists in `folder`.
    std::filesystem::create_symlink(ProgramFileName(), folder + "/" + kServiceProgram);
}

void KillRecordedServiceProcess(const std::string& serviceName) {
    TServiceStatusRecord record;
    // A matching start time shows that the pid still belongs to the recorded process and has not
    // been reused by another one.
    if (ReadServiceStatusFile(serviceName, record) && record.Pid > 0 &&
        ProcessStartTime(record.Pid) == record.StartTime) {
        kill(static_cast<pid_t>(record.Pid), SIGKILL);
    }
}
