// A stand-in for the service program: these tests register a link named after
// the service program that points at this test binary, and start it through the
// service control layer with PELLMORE_STANDIN in its environment; the binary
// then plays the service instead of running tests.
#pragma once

#include <string>

#include "ServiceControl.h"

// Environment variable that turns this binary into the stand-in, with its mode:
// "normal" runs until asked to stop, "nostop" accepts no stop request,
// "stubborn" accepts stop requests but never stops, "slow" starts and stops as
// "normal" but stays in each pending state for kSlowStandInPendingMs while it
// reports a wait hint of kSlowStandInWaitHintMs.
inline constexpr const char* kStandInVariable = "PELLMORE_STANDIN";
inline constexpr unsigned kSlowStandInPendingMs = 400;
inline constexpr unsigned kSlowStandInWaitHintMs = 20000;

// Writes the service's status file as this process, the service's.
void RecordServiceStatus(DWORD state, DWORD accepted, DWORD waitHint = 0, DWORD checkPoint = 0);

// Makes `folder`/quaylon a link to this test binary.
void InstallStandInProgram(const std::string& folder);

// Ends the process that the service's status file names (kill -9), if any.
void KillRecordedServiceProcess(const std::string& serviceName);
