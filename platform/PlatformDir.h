// Where the platform layers keep their state (registry, service database,
// event log): $QUAYLON_PLATFORM_DIR, or /var/lib/quaylon when it is unset.
#pragma once

#include <string>

// Read afresh on every call so that tests can point it elsewhere.
std::string PlatformDirectory();

// Creates the folder and its parents when missing (mode 0755 for new ones);
// returns false when that fails.
bool EnsureDirectory(const std::string& path);
