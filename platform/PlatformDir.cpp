/*
 * Resolves the platform state folder from the environment and creates folders recursively, parents
 * first, stopping at the first failure.
 */
#include "PlatformDir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

std::string PlatformDirectory() {
    const char* dir = std::getenv("QUAYLON_PLATFORM_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return "/var/lib/quaylon";
}

bool EnsureDirectory(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!EnsureDirectory(path.substr(0, slash))) return false;
    }
    // A folder made by someone else after the stat still counts as success.
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}
