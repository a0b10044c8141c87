// The service's event-log writer and the registration of its message file.
#pragma once

#include <cstdint>
#include <string>

// The one event source of the system, whatever name the service runs under.
extern const char* const EventSourceName;  // "quaylon"
// Registry key of the event source under the machine hive.
extern const char* const EventSourceKey;
// Entry types of the service's lines.
constexpr uint16_t EventLogSuccess = 0;
constexpr uint16_t EventLogError = 1;

// Writes one entry (category 0, id 0, `text` as its one string) under the
// source "quaylon". Never fails towards the caller: an entry that cannot be
// written is lost.
void WriteEventLog(const std::string& text, uint16_t type);

// The folder that stands for the system folder: $QUAYLON_PLATFORM_DIR/system.
std::string SystemDirectory();

// Finds the message file (in this order: "veltrane_msg.dll" in the system
// folder, then beside the program, then "quaylon_event_msg.dll" in the
// system folder, then beside the program) and names it in the event source's
// registry key ("EventMessageFile", and "TypesSupported" = 7 as 4 bytes),
// unless the key already names an existing file. False when no message file
// is found or the key cannot be opened for writing. `programDirectory` empty
// means the running program's folder. A failing value write raises the
// registry's error.
bool RegisterEventMessageFile(const std::string& programDirectory = "");
