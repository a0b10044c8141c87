/*
 * Writes entries to the system event log under one fixed source name, and records in that source's
 * registry key the message library that formats them. WriteEventLog opens the source for each
 * entry and closes it after reporting. RegisterEventMessageFile searches four candidate paths in a
 * fixed order and keeps any earlier registration whose file still exists. Otherwise it writes the
 * path it found, plus the supported types, under the key.
 */
#include "EventLogWriter.h"

#include <sys/stat.h>

#include <cstdint>

#include "EventLog.h"
#include "PlatformDir.h"
#include "ProgramPath.h"
#include "Registry.h"

const char* const EventSourceName = "quaylon";
const char* const EventSourceKey =
    "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\quaylon";

namespace {

bool FileExists(const std::string& path) {
    struct stat st {};
    // An empty path is rejected before stat, and a directory does not count, so a folder that
    // carries the library's name is skipped.
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    // An empty folder gives an empty path, which FileExists rejects, so that candidate drops out
    // rather than being searched relative to the working folder.
    if (dir.empty())
        return "";
    // "a/" with "x" gives "a/x", and "a" with "x" also gives "a/x".
    return (dir.back() == '/' ? dir : dir + "/") + name;
}

}  // namespace

void WriteEventLog(const std::string& text, uint16_t type) {
    // A registration per entry, as the log needs no state between calls.
    HEVENTSOURCE source = RegisterEventSource("", EventSourceName);
    // When the source cannot be opened, the entry is dropped without telling the caller.
    if (source == 0)
        return;
    ReportEvent(source, type, 0, 0, text);
    DeregisterEventSource(source);
}

std::string SystemDirectory() {
    return PlatformDirectory() + "/system";
}

bool RegisterEventMessageFile(const std::string& programDirectory) {
    std::string system = SystemDirectory();
    if (system.empty())
        return false;
    std::string program = programDirectory.empty() ? ProgramDirectory() : programDirectory;
    const std::string candidates[] = {
        JoinPath(system, "veltrane_msg.dll"),
        JoinPath(program, "veltrane_msg.dll"),
        JoinPath(system, "quaylon_event_msg.dll"),
        JoinPath(program, "quaylon_event_msg.dll"),
    };
    std::string library;
    for (const std::string& candidate : candidates) {
        if (FileExists(candidate)) {
            library = candidate;
            break;
        }
    }
    if (library.empty())
        return false;

    TRegistry reg;
    std::string registered;
    try {
        // The key is only read here, so an existing registration can be checked before any write.
        if (reg.OpenKeyReadOnly(EventSourceKey)) {
            registered = reg.ReadString("EventMessageFile");
            reg.CloseKey();
        }
    } catch (const ERegistryException&) {
        registered.clear();  // a value of another type names no file
    }
    // An earlier registration that still names a file stands.
    if (FileExists(registered))
        return true;

    // The second argument lets OpenKey create the key when it is missing.
    if (!reg.OpenKey(EventSourceKey, true))
        return false;
    reg.WriteString("EventMessageFile", library);
    const uint8_t typesSupported[4] = {7, 0, 0, 0};  // error, warning, information
    reg.WriteBinaryData("TypesSupported", typesSupported, sizeof typesSupported);
    reg.CloseKey();
    return true;
}
