// A tiny service for the platform tests: it records every event of its life
// cycle in $QUAYLON_PLATFORM_DIR/<name>.log and behaves as the file
// $QUAYLON_PLATFORM_DIR/<name>.mode says ("failstart", "abortstart",
// "throwstart", "throwexecute", "refusestop", "failcontinue",
// "refuseinstall"; anything else: a well-behaved service).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "PlatformDir.h"
#include "ProgramPath.h"
#include "RunTime.h"
#include "ServiceFramework.h"

namespace {

// Set in main before any handler runs.
std::string gLogFile;
std::mutex gLogMutex;
// Id of the thread that ran OnStart; Log marks lines written from it with "@service".
std::thread::id gServiceThread;

// The mutex serialises appends from handlers that may run on different threads; the file is
// reopened for each line.
void Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::ofstream out(gLogFile, std::ios::app);
    out << line << (std::this_thread::get_id() == gServiceThread ? "@service" : "") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string exe = ProgramFileName();
    // The executable's file name becomes the service name and the stem of the .log and .mode
    // files.
    exe = exe.substr(exe.rfind('/') + 1);
    TService service;
    try {
        service.SetName(exe);
    } catch (const EComponentError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    service.DisplayName = exe + " test service";
    gLogFile = PlatformDirectory() + "/" + exe + ".log";
    std::string mode;
    // Only the first whitespace-separated word is read; a missing file leaves mode empty, which is
    // the well-behaved case.
    std::ifstream(PlatformDirectory() + "/" + exe + ".mode") >> mode;

    // The start is logged and reported before the mode decides whether to fail, abort or throw.
    service.OnStart = [&](TService& s, bool& started) {
        gServiceThread = std::this_thread::get_id();
        Log("start");
        s.ReportStatus();
        if (mode == "failstart")
            started = false;
        if (mode == "abortstart")
            Abort();
        if (mode == "throwstart")
            throw std::runtime_error("boom at start");
    };
    service.OnExecute = [&](TService& s) {
        Log("execute");
        // The loop checks Terminated every 10 ms and handles pending requests without waiting, so
        // a Terminate from OnStop or OnShutdown ends it.
        while (!s.Terminated()) {
            if (mode == "throwexecute")
                throw std::runtime_error("boom in execute");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            s.ServiceThread().ProcessRequests(false);
        }
        Log("end");
    };
    service.OnStop = [&](TService& s, bool& stopped) {
        Log("stop");
        // Leaving stopped false without terminating keeps the execute loop running.
        if (mode == "refusestop") {
            stopped = false;
            return;
        }
        s.ServiceThread().Terminate();
    };
    service.OnPause = [&](TService&, bool&) { Log("pause"); };
    service.OnContinue = [&](TService& s, bool&) {
        Log("continue");
        if (mode == "failcontinue")
            s.DoShutdown();
    };
    service.OnShutdown = [&](TService& s) {
        Log("shutdown");
        s.ServiceThread().Terminate();
    };
    service.BeforeInstall = [&](TService&) {
        Log("beforeinstall");
        if (mode == "refuseinstall") {
            std::fprintf(stderr, "installation refused\n");
            Abort();
        }
    };
    service.BeforeUninstall = [&](TService&) { Log("beforeuninstall"); };
    return TServiceApplication::Run(service, argc, argv);
}
