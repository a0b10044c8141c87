// Installing, removing, starting, stopping and querying the service through the
// service control manager. Every operation returns a status text: "OK" for
// success (or yes, for the queries); anything else ("KO", an empty text or a
// French diagnostic) is a failure. Callers test only for "OK".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The service that the editor manages.
inline constexpr const char* kServiceName = "quaylon";
// The service program's file, taken from the editor's own folder.
inline constexpr const char* kServiceProgram = "quaylon";

std::string IsServiceRegistered(const std::string& name);
std::string IsServiceRunning(const std::string& name);
// Registers `programFolder`/quaylon (the editor's own folder when empty) to run
// in its own process, started automatically, as the system account.
std::string InstallService(const std::string& name, const std::string& programFolder = "");
std::string RemoveService(const std::string& name);
std::string LaunchService(const std::string& name);

// Pauses between two polls of a service's state, for the given milliseconds;
// false ends the wait at once (the program is quitting). The editor passes
// one that keeps its window answering meanwhile.
using TPollPause = std::function<bool(uint32_t ms)>;
// Sleeps the calling thread; always true.
bool SleepPause(uint32_t ms);

// Longest total wait for a start or a stop, and the bounds of one pause
// between two polls (the service's wait hint, kept within them).
inline constexpr uint32_t kServiceWaitDeadlineMs = 30000;
inline constexpr uint32_t kServicePollMinMs = 50;
inline constexpr uint32_t kServicePollMaxMs = 250;

// Asks the service to stop and waits until it reports stopped; "OK" then, or
// when it was not running. Gives up after `deadlineMs`.
std::string StopServiceWait(const std::string& name, uint32_t deadlineMs = kServiceWaitDeadlineMs,
                            const TPollPause& pause = SleepPause);
// Waits while the service reports that it is starting: "OK" once it runs,
// "KO" when it stopped or still starts after `deadlineMs`, "" when it cannot
// be queried.
std::string WaitServiceStarted(const std::string& name,
                               uint32_t deadlineMs = kServiceWaitDeadlineMs,
                               const TPollPause& pause = SleepPause);

// The program path registered for the service, or empty.
std::string GetServiceImagePath(const std::string& name);

// French diagnostic of a failed operation: kind 1 query, 2 start, 3 register,
// 4 stop; any other kind gives the empty text.
std::string ServiceErrorText(int kind, uint32_t code);
