// The service framework in this very process: command-line switches, names,
// and the control requests as the service thread sees them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Eventually.h"
#include "ServiceFramework.h"
#include "TempDir.h"

namespace {

// Each case gives the arguments and the expected Install, Uninstall and Silent flags. A switch is
// recognized after a single '/' or '-', in any letter case, and only as the whole word. When both
// install and uninstall are given, Install is set and Uninstall is cleared.
TEST(ServiceCommandLineTest, Switches) {
    struct Case {
        std::vector<std::string> args;
        bool install, uninstall, silent;
    } cases[] = {
        {{}, false, false, false},
        {{"INSTALL"}, false, false, false},  // no switch character
        {{"/INSTALL"}, true, false, false},
        {{"-install"}, true, false, false},
        {{"/Install", "/silent"}, true, false, true},
        {{"--install"}, false, false, false},
        {{"/INSTALLX"}, false, false, false},
        {{"/"}, false, false, false},
        {{"-UNINSTALL"}, false, true, false},
        {{"/uninstall", "-SILENT"}, false, true, true},
        {{"-uninstall", "-install"}, true, false, false},  // INSTALL wins
        {{"-SILENT"}, false, false, true},
        {{"+install"}, false, false, false},
    };
    for (const Case& c : cases) {
        TServiceCommandLine line = ParseServiceCommandLine(c.args);
        // Only the first argument labels a failure, and it is enough to tell the cases apart.
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(line.Install, c.install) << what;
        EXPECT_EQ(line.Uninstall, c.uninstall) << what;
        EXPECT_EQ(line.Silent, c.silent) << what;
    }
}

// A valid name starts with a letter or underscore and goes on with letters, digits or underscores.
// A name that is empty, starts with a digit, holds a punctuation mark or a non-ASCII byte is
// refused.
TEST(ServiceNameTest, OnlyIdentifiersAreNames) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {{"quaylon", true},    {"_svc2", true},     {"Quay_lon9", true},    {"", false},
                 {"2quaylon", false},  {"quay-lon", false}, {"quaylon.exe", false}, {"../x", false},
                 {"qu\xc3\xa9", false}};
    for (const Case& c : cases) {
        // A fresh service for each case, so a refused name is checked against the default name
        // "Service1" and not against a name an earlier case set.
        TService service;
        if (c.valid) {
            EXPECT_NO_THROW(service.SetName(c.name)) << c.name;
            EXPECT_EQ(service.Name(), c.name);
        } else {
            // A refused name throws EComponentError and leaves the name as it was.
            EXPECT_THROW(service.SetName(c.name), EComponentError) << c.name;
            EXPECT_EQ(service.Name(), "Service1");
        }
    }
}

class ServiceFrameworkTest : public ::testing::Test {
  protected:
    void SetUp() override { service_.SetName("fwtest"); }
    // Returns 0 when the status file cannot be read. No SERVICE_* state is 0, so an Eventually
    // waiting on a state keeps waiting.
    DWORD FileState() {
        TServiceStatusRecord record;
        return ReadServiceStatusFile("fwtest", record) ? record.Status.dwCurrentState : 0;
    }
    // Runs the service on this thread while `drive` runs on another.
    int RunWith(const std::function<void()>& drive) {
        // The driver captures by reference. This is sound because the service thread's RunService
        // call and the join below both finish before RunWith returns.
        std::thread driver([&] {
            drive();
            // Whatever happened, let the service end: until it is told to, as
            // a stop that its handler refuses leaves it running.
            while (service_.Status() != csStopped && !service_.Terminated()) {
                // Sent to the whole process and repeated every 20 ms. This also ends the service
                // when drive returned early after a failed wait, which would otherwise leave
                // RunService, and the test, hanging.
                kill(getpid(), SIGTERM);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // Blocks until the service ends. The driver is joined only afterwards, once its loop has
        // seen the stop.
        int code = service_.RunService();
        driver.join();
        return code;
    }

    TPlatformScope platform_{"svcfw"};
    TService service_;
};

// In these tests SIGUSR1 pauses the service, SIGUSR2 continues it and SIGTERM stops it. The pause
// is expected to hold the service thread inside ProcessRequests, so OnExecute runs no pass while
// paused.
TEST_F(ServiceFrameworkTest, PauseHoldsTheServiceThreadUntilContinue) {
    std::atomic<int> passes{0};
    std::atomic<bool> pausedOnServiceThread{false};
    std::thread::id serviceThread;
    // OnStart records the service thread's id, so OnPause can check that it runs on that same
    // thread.
    service_.OnStart = [&](TService&, bool&) { serviceThread = std::this_thread::get_id(); };
    service_.OnExecute = [&](TService& s) {
        while (!s.Terminated()) {
            ++passes;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            s.ServiceThread().ProcessRequests(false);
        }
    };
    service_.OnPause = [&](TService&, bool&) {
        pausedOnServiceThread = std::this_thread::get_id() == serviceThread;
    };
    // Without Terminate the OnExecute loop would never end after a stop.
    service_.OnStop = [&](TService& s, bool&) { s.ServiceThread().Terminate(); };

    int heldPasses = -1, laterPasses = -1;
    int code = RunWith([&] {
        // Waiting for a first pass makes heldPasses at least 1, proving the loop ran before the
        // pause.
        if (!Eventually([&] { return FileState() == SERVICE_RUNNING && passes > 0; }))
            return;
        kill(getpid(), SIGUSR1);
        if (!Eventually([&] { return FileState() == SERVICE_PAUSED; }))
            return;
        // Two reads 50 ms apart. If they are equal, no pass ran in between.
        heldPasses = passes;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        laterPasses = passes;
        kill(getpid(), SIGUSR2);
        // More than two new passes shows the loop really resumed, not just one pass that was
        // already under way.
        if (!Eventually([&] { return passes > laterPasses + 2; }))
            return;
        kill(getpid(), SIGTERM);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(pausedOnServiceThread);
    EXPECT_GE(heldPasses, 1);
    EXPECT_EQ(laterPasses, heldPasses);  // no pass ran while paused
    EXPECT_EQ(FileState(), SERVICE_STOPPED);
}

TEST_F(ServiceFrameworkTest, RefusedStopAndFailingContinueKeepTheState) {
    std::atomic<int> stops{0};
    service_.OnExecute = [&](TService& s) {
        while (!s.Terminated()) s.ServiceThread().ProcessRequests(true);
    };
    // The first stop gives ++stops = 1, and 1 > 1 is false, so it is refused. The second gives 2 >
    // 1, so it is accepted.
    service_.OnStop = [&](TService&, bool& stopped) { stopped = ++stops > 1; };
    service_.OnContinue = [&](TService&, bool&) { throw std::runtime_error("cannot continue"); };
    DWORD afterRefusedStop = 0, afterFailedContinue = 0;
    int code = RunWith([&] {
        if (!Eventually([&] { return FileState() == SERVICE_RUNNING; }))
            return;
        kill(getpid(), SIGTERM);
        // Only the refusal is awaited here: the state must still be running once OnStop has run
        // once.
        if (!Eventually([&] { return stops == 1 && FileState() == SERVICE_RUNNING; }))
            return;
        afterRefusedStop = FileState();
        kill(getpid(), SIGUSR1);
        if (!Eventually([&] { return FileState() == SERVICE_PAUSED; }))
            return;
        kill(getpid(), SIGUSR2);
        // The failure is logged before the state is set back: the state is
        // read once the continue request is no longer pending.
        if (!Eventually([&] {
                return ReadEventLog().size() == 1 && FileState() != SERVICE_CONTINUE_PENDING;
            }))
            return;
        afterFailedContinue = FileState();
        // This second stop is the one OnStop accepts.
        kill(getpid(), SIGTERM);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(afterRefusedStop, SERVICE_RUNNING);
    EXPECT_EQ(afterFailedContinue, SERVICE_PAUSED);
    // Exactly one entry: the refused stop logs nothing, only the thrown continue failure does,
    // under the service's name.
    auto entries = ReadEventLog();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Source, "fwtest");
    EXPECT_EQ(entries[0].Type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[0].Text, "The continue request failed: cannot continue");
}

TEST_F(ServiceFrameworkTest, ControlSignalsTakenByAnotherThreadReachTheService) {
    // A signal sent to the process lands on any thread that does not block
    // it, such as this driver, which was there before the service ran. Sent
    // to the driver itself, each one is taken there, at once.
    bool paused = false, continued = false, stopped = false;
    int code = RunWith([&] {
        if (!Eventually([&] { return FileState() == SERVICE_RUNNING; }))
            return;
        // pthread_kill aims the signal at this driver thread rather than at the process.
        pthread_kill(pthread_self(), SIGUSR1);
        paused = Eventually([&] { return FileState() == SERVICE_PAUSED; });
        if (!paused)
            return;
        pthread_kill(pthread_self(), SIGUSR2);
        continued = Eventually([&] { return FileState() == SERVICE_RUNNING; });
        if (!continued)
            return;
        pthread_kill(pthread_self(), SIGTERM);
        stopped = Eventually([&] { return service_.Terminated(); });
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(paused);
    EXPECT_TRUE(continued);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(FileState(), SERVICE_STOPPED);
}

// The expected 2, 3, 4 mean the checkpoint already stood at 1 when OnStart began, and each
// ReportStatus adds one while the wait hint stays 5000.
TEST_F(ServiceFrameworkTest, CheckpointsCountUpWhileStarting) {
    std::vector<DWORD> checkpoints;
    service_.OnStart = [&](TService& s, bool&) {
        for (int i = 0; i < 3; ++i) {
            s.ReportStatus();
            TServiceStatusRecord record;
            ReadServiceStatusFile("fwtest", record);
            EXPECT_EQ(record.Status.dwCurrentState, SERVICE_START_PENDING);
            EXPECT_EQ(record.Status.dwWaitHint, 5000u);
            EXPECT_EQ(record.Pid, getpid());
            checkpoints.push_back(record.Status.dwCheckPoint);
        }
    };
    // Ends the service at once, so RunService returns without any signal.
    service_.OnExecute = [&](TService& s) { s.ServiceThread().Terminate(); };
    EXPECT_EQ(service_.RunService(), 0);
    EXPECT_EQ(checkpoints, (std::vector<DWORD>{2, 3, 4}));
}

TEST_F(ServiceFrameworkTest, ASecondInstanceDoesNotRunBesideALiveOne) {
    // The parent process stands for an instance that is running.
    TServiceStatusRecord record;
    record.Status.dwCurrentState = SERVICE_RUNNING;
    // The parent pid is used because that process is surely alive while the test runs.
    record.Pid = getppid();
    // The start time is stored with the pid, as a running instance's own record would be.
    record.StartTime = ProcessStartTime(record.Pid);
    ASSERT_TRUE(WriteServiceStatusFile("fwtest", record));
    bool started = false;
    service_.OnStart = [&](TService&, bool&) { started = true; };
    // A refused second instance returns 1 and never reaches OnStart.
    EXPECT_EQ(service_.RunService(), 1);
    EXPECT_FALSE(started);
    EXPECT_EQ(FileState(), SERVICE_RUNNING);  // left as the other one wrote it
}

}  // namespace
