// Whole-file reads and writes on descriptors, the rewrite of a file by a
// complete new copy, and the lock file that serialises such rewrites across
// processes: the registry, the service database and the profile files keep
// their state this way.
#pragma once

#include <sys/types.h>

#include <string>

// Appends everything left on `fd` to `text`, going on after EINTR. False on a
// read error (what was read stays in `text`).
bool ReadAll(int fd, std::string& text);

// Writes all `size` bytes at `data`, going on after short writes and EINTR.
// Allocates nothing and makes only async-signal-safe calls, so a child may
// use it between fork and exec.
bool WriteAll(int fd, const void* data, size_t size);

// Writes all of `data`, going on after short writes and EINTR.
bool WriteAll(int fd, const std::string& data);

// The folder part of `path`: "." when it has no slash, "/" for a name right
// under the root.
std::string FolderOf(const std::string& path);

struct TReplaceOptions {
    // Name of the temporary copy, ending in "XXXXXX"; it must be in the
    // target's folder (rename does not cross file systems). Empty: the
    // target's name followed by ".XXXXXX".
    std::string TempTemplate;
    // Mode of the new file when the target did not exist, or always when
    // KeepAttributes is false.
    mode_t NewMode = 0600;
    // A target that existed keeps its mode, and its owner where we may give
    // it back (an owner we cannot keep is no reason to refuse the write).
    bool KeepAttributes = true;
    // The data and the rename reach the disk before we return.
    bool Durable = true;
};

// Replaces `target` by a new file holding `content`, written into a copy and
// renamed over it: a reader sees the old file or the new one whole, and a
// failure leaves the old one as it was (the copy is removed). False when
// anything failed.
bool ReplaceFile(const std::string& target, const std::string& content,
                 const TReplaceOptions& options = {});

// An exclusive flock() on a lock file, held for the object's life. The file
// (mode 0600) and its folder are created when missing; Locked() is false when
// that or the lock failed.
class TFileLock {
  public:
    explicit TFileLock(const std::string& lockFileName);
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;
    bool Locked() const { return locked_; }

  private:
    int fd_ = -1;
    bool locked_ = false;
};
