// The real quaylon program installed, started, paused, continued, stopped
// and deleted through the service control layer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "EventLog.h"
#include "Eventually.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "TempDir.h"

namespace {

const std::string kProgram = std::string(QUAYLON_BIN_DIR) + "/quaylon";

int RunProgram(const std::string& program, const std::string& argument) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), argument.c_str(), "/SILENT",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls the service's state until it is `state` (bounded: a service that
// never gets there fails the test, it does not hang it).
bool WaitForState(SC_HANDLE service, DWORD state) {
    return Eventually([&] {
        SERVICE_STATUS status;
        return QueryServiceStatus(service, &status) && status.dwCurrentState == state;
    });
}

int Count(const std::string& text) {
    int count = 0;
    for (const auto& entry : ReadEventLog())
        if (entry.Text == text)
            ++count;
    return count;
}

TEST(QuaylonProgram, InstallStartPauseContinueStopDelete) {
    TTempDir folder;
    TPlatformDirScope platformDir(folder / "platform");
    ASSERT_EQ(mkdir((folder / "platform").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder / "root").c_str(), 0700), 0);
    WriteFileText(folder / "quaylon.ini",
                  "[FTP]\nACTIF=Y\nLOG=Y\n[USERNAMES]\nu=\n[u]\nPASSWORD=p\n"
                  "ROOTPATH=" +
                      (folder / "root") + "\n[BINDINGS]\n127.0.0.1=0\n");
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("\\Software\\quaylon", true));
        registry.WriteString("inifilename", folder / "quaylon.ini");
    }

    ASSERT_EQ(RunProgram(kProgram, "/INSTALL"), 0);
    {
        TRegistry registry;
        EXPECT_TRUE(registry.KeyExists("\\SYSTEM\\CurrentControlSet\\Services\\quaylon"));
        ASSERT_TRUE(registry.OpenKeyReadOnly(
            "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\quaylon"));
        EXPECT_EQ(registry.ReadString("EventMessageFile"),
                  std::string(QUAYLON_BIN_DIR) + "/quaylon_event_msg.dll");
    }

    TSCHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    TSCHandle service(OpenService(manager.get(), "quaylon", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service);
    ASSERT_TRUE(StartService(service.get(), 0, nullptr));
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_PAUSE, &status));
    EXPECT_TRUE(WaitForState(service.get(), SERVICE_PAUSED));
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_CONTINUE, &status));
    EXPECT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
    EXPECT_TRUE(DeleteService(service.get()));
    service.reset();
    EXPECT_FALSE(TSCHandle(OpenService(manager.get(), "quaylon", SERVICE_ALL_ACCESS)));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // The start, the pause (FTP stopped), the continue (servers started
    // again) and the stop each left their lines.
    EXPECT_EQ(Count("quaylon Démarrage du service "), 1);
    EXPECT_EQ(Count("quaylon Démarrage "), 2);
    EXPECT_EQ(Count("quaylon Arrêt du service "), 1);
    EXPECT_GE(Count("quaylon Service FTP Arrêté"), 2);
}

TEST(QuaylonProgram, InstallRefusedWithoutMessageFile) {
    // A copy of the program in a folder without the message file, and no
    // message file in the system folder either.
    TTempDir folder;
    TPlatformDirScope platformDir(folder / "platform");
    ASSERT_EQ(mkdir((folder / "platform").c_str(), 0700), 0);
    const std::string copy = folder / "quaylon";
    WriteFileText(copy, ReadFileText(kProgram));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    EXPECT_NE(RunProgram(copy, "/INSTALL"), 0);
    TRegistry registry;
    EXPECT_FALSE(registry.KeyExists("\\SYSTEM\\CurrentControlSet\\Services\\quaylon"));
}

}  // namespace
