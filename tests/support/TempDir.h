// Temporary folders for tests, a private platform folder
// ($QUAYLON_PLATFORM_DIR), whole-file texts and file modes.
#pragma once

#include <sys/types.h>

#include <string>

#include "EnvironmentScope.h"

// A fresh folder under the system's temporary folder, removed with all its
// content (read-only entries included) when the object goes. Throws
// std::runtime_error when it cannot be made.
class TTempDir {
  public:
    explicit TTempDir(const std::string& prefix = "quaylon-test");
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Points QUAYLON_PLATFORM_DIR at `dir` for the object's life, then puts back
// what was there before.
class TPlatformDirScope {
  public:
    explicit TPlatformDirScope(const std::string& dir) : variable_("QUAYLON_PLATFORM_DIR", dir) {}

  private:
    TEnvironmentScope variable_;
};

// A fresh temporary folder that is the platform folder while the object
// lives.
class TPlatformScope {
  public:
    explicit TPlatformScope(const std::string& prefix = "quaylon-platform")
        : dir_(prefix), scope_(dir_.Path()) {}

    const std::string& Path() const { return dir_.Path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

  private:
    TTempDir dir_;
    TPlatformDirScope scope_;
};

// The whole file ("" when it cannot be read).
std::string ReadFileText(const std::string& path);
// Creates or truncates the file with exactly `text`.
void WriteFileText(const std::string& path, const std::string& text);
// Something (a link included, even a dangling one) is at `path`.
bool PathExists(const std::string& path);
// The permission bits of the file (0 when there is none).
mode_t FileMode(const std::string& path);
