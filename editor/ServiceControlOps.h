// Installing, removing, starting, stopping and querying the service through the
// service control manager. Every operation returns a status text: "OK" for
// success (or yes, for the queries); anything else ("KO", an empty text or a
// French diagnostic) is a failure. Callers test only for "OK".
#pragma once

#include <cstdint>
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

// Longest total wait for a stop, and the bounds of one pause between polls.
inline constexpr uint32_t kStopWaitDeadlineMs = 30000;
inline constexpr uint32_t kStopPollMinMs = 100;
inline constexpr uint32_t kStopPollMaxMs = 10000;
// Asks the service to stop and waits until it reports stopped; "OK" then, or
// when it was not running. Gives up after `deadlineMs`.
std::string StopServiceWait(const std::string& name, uint32_t deadlineMs = kStopWaitDeadlineMs);

// The program path registered for the service, or empty.
std::string GetServiceImagePath(const std::string& name);

// French diagnostic of a failed operation: kind 1 query, 2 start, 3 register,
// 4 stop; any other kind gives the empty text.
std::string ServiceErrorText(int kind, uint32_t code);
