// Local paths beneath a user's root folder, and the only way the host opens
// them: relative to an open handle of the root, resolved by the kernel so
// that neither ".." nor a symbolic link can lead out of the root.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

// An owned file descriptor, closed when the handle goes.
class TFileHandle {
  public:
    TFileHandle() = default;
    explicit TFileHandle(int fd) : fd_(fd) {}
    ~TFileHandle() { Reset(); }
    TFileHandle(TFileHandle&& other) noexcept : fd_(other.Release()) {}
    TFileHandle& operator=(TFileHandle&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// An open directory stream, closed (with its folder handle) when it goes.
// It reads the folder's entries in large batches: a folder of a million
// entries is read in a few hundred calls of the system.
class TDirStream {
  public:
    // Reads the folder that `dir` holds open and takes the handle over; the
    // stream is empty (false) when `dir` is empty or no folder.
    explicit TDirStream(TFileHandle dir);
    TDirStream(const TDirStream&) = delete;
    TDirStream& operator=(const TDirStream&) = delete;

    explicit operator bool() const { return static_cast<bool>(dir_); }
    // The folder's handle, for calls relative to it (fstatat).
    int Fd() const { return dir_.Get(); }
    // The next entry, or nullptr at the end (errno 0) or on an error (errno
    // set). It stays valid until the next call.
    struct dirent* Next();

  private:
    TFileHandle dir_;
    std::unique_ptr<char[]> batch_;
    size_t at_ = 0;
    size_t end_ = 0;
};

// A local path: the user's root folder and a normalised FTP path beneath it.
struct TLocalPath {
    // The root folder as configured, without one trailing "/".
    std::string Root;
    // Beginning with "/" ("/" alone is the root itself), without "." or
    // ".." segments and without doubled "/"; a trailing "/" is kept.
    std::string FtpPath;

    // The local path as logs and messages show it.
    std::string Text() const;
    // The path relative to the root handle ("." for the root itself).
    std::string Relative() const;
    // Whether the path names the root folder itself.
    bool IsRoot() const;
};

enum class TLocalKind { lkNone, lkFile, lkDirectory };

// Opens the root folder for path resolution. A link in the configured root
// itself is followed: the administrator chose it.
TFileHandle OpenRootDirectory(const std::string& root);

// openat2(RESOLVE_BENEATH) of `relative` below `rootFd`: "..", absolute
// links and links that lead out of the root fail with EXDEV, magic links
// are refused. -1 with errno on failure.
int OpenBeneathAt(int rootFd, const std::string& relative, int flags, mode_t mode = 0);

// Whether `relative` leads out of the root below `rootFd` (by "..", or by
// a link, an absolute one included): the user sees nothing there, so every
// command takes it for missing, also where it would act on the link itself.
bool LeadsOutOfRoot(int rootFd, const std::string& relative);

// The same from a local path (opens the root for the call).
TFileHandle OpenBeneath(const TLocalPath& path, int flags, mode_t mode = 0);

// What the path names, links inside the root followed; a link leading out
// of the root, or any failure, is lkNone. `st` receives the entry's status.
TLocalKind LocalKind(const TLocalPath& path, struct stat* st = nullptr);

// The folder that holds an entry, opened beneath the root, with the entry's
// own name: for operations on the entry itself (remove, create, rename),
// which never follow a link in the last name.
struct TParentEntry {
    TFileHandle Root;
    TFileHandle Dir;
    std::string Name;
};
// False (errno set) for the root itself, a missing folder, or a folder that
// cannot be opened beneath the root.
bool OpenParentEntry(const TLocalPath& path, TParentEntry& entry);

// The entry's own kind, a link not followed (a link is a file here).
TLocalKind EntryKind(const TParentEntry& entry, struct stat* st = nullptr);

// Whether a path or name holds a control character (codes 0 to 31 and 127),
// which no local name may carry into the file system.
bool HasControlCharacters(std::string_view text);
