// The application event log: register a source, report events under it,
// deregister it.
//
// Each entry is appended as one JSON object on one line to
// $QUAYLON_PLATFORM_DIR/eventlog/Application.jsonl:
//   {"time":"2024-03-07T08:05:03.007Z","source":"quaylon","type":0,
//    "category":0,"id":0,"text":"..."}
// (time in UTC). The text may span several lines; it stays one entry. Text is
// written as it is where it is valid UTF-8; a byte that is not part of a valid
// UTF-8 sequence is written as "\u00XX" (its value), which ReadEventLog turns
// back into that byte. Each entry is also sent to syslog under the source's
// name. All calls are thread-safe and never throw.
//
// The file stays open between entries (a registration finds it open) and
// each entry is appended with one write, so entries of many threads and
// processes stay whole and those of one thread keep their order; no lock is
// held while an entry is written. A registration opens the file anew when
// its path no longer names the file kept open (removed, rotated, replaced).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Entry types, numbered as the system's EVENTLOG_* codes.
constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

// A registered event source; 0 is no handle.
using HEVENTSOURCE = uint64_t;

// Registers `sourceName` on the local machine (`uncServerName` must be empty:
// there is no remote log). Returns 0 when the log cannot be opened (its
// folder cannot be created or the file cannot be opened for appending).
HEVENTSOURCE RegisterEventSource(const std::string& uncServerName, const std::string& sourceName);
// Appends one entry with one insertion string. False for an unknown handle
// or a failed write.
bool ReportEvent(HEVENTSOURCE eventLog, uint16_t type, uint16_t category, uint32_t eventID,
                 const std::string& text);
// Ends the registration; false for an unknown handle.
bool DeregisterEventSource(HEVENTSOURCE eventLog);

// $QUAYLON_PLATFORM_DIR/eventlog/Application.jsonl
std::string EventLogFileName();

// One entry as read back.
struct TEventLogEntry {
    std::string Time;
    std::string Source;
    uint16_t Type = 0;
    uint16_t Category = 0;
    uint32_t EventID = 0;
    std::string Text;
};

// The entries of the log file in order (of EventLogFileName() when `fileName`
// is empty); lines that are not entries are skipped.
std::vector<TEventLogEntry> ReadEventLog(const std::string& fileName = "");
