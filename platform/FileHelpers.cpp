/*
 * POSIX helpers: read and write loops over a descriptor, the rewrite of a file through a temporary
 * copy that is renamed over it, and an exclusive flock held by an object. ReplaceFile writes
 * through WriteAll and finds the folder to sync with FolderOf.
 */
#include "FileHelpers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "PlatformDir.h"

bool ReadAll(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // For "/etc/x" this gives "/etc", and for "/x" it gives "/" rather than an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, static_cast<const char*>(data) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is taken as a failure rather than retried.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& data) {
    return WriteAll(fd, data.data(), data.size());
}

bool ReplaceFile(const std::string& target, const std::string& content,
                 const TReplaceOptions& options) {
    struct stat st {};
    // Attributes are copied only from a target that exists now; otherwise NewMode applies.
    const bool keep = options.KeepAttributes && stat(target.c_str(), &st) == 0;
    std::string name = options.TempTemplate.empty() ? target + ".XXXXXX" : options.TempTemplate;
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type held
    // in st_mode.
    bool ok = fchmod(fd, keep ? st.st_mode & 07777 : options.NewMode) == 0;
    if (ok && keep && (st.st_uid != geteuid() || st.st_gid != getegid())) {
        [[maybe_unused]] int ignored = fchown(fd, st.st_uid, st.st_gid);
    }
    ok = ok && WriteAll(fd, content) && (!options.Durable || fsync(fd) == 0);
    // The descriptor is closed even after a failed write, and a close error also fails the call.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(name.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(name.c_str());
        return false;
    }
    // The rename reaches the disk only once the folder is synced; a failure there is ignored, as
    // the new file is already in place.
    if (options.Durable) {
        int dirFd = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            fsync(dirFd);
            close(dirFd);
        }
    }
    return true;
}

TFileLock::TFileLock(const std::string& lockFileName) {
    if (!EnsureDirectory(FolderOf(lockFileName)))
        return;
    fd_ = open(lockFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return;
    int rc;
    do {
        rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    // A lock interrupted by a signal is tried again; any other failure leaves Locked() false, and
    // the file stays open until destruction.
    locked_ = rc == 0;
}

TFileLock::~TFileLock() {
    if (fd_ >= 0)
        close(fd_);  // releases the lock
}
