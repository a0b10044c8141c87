/*
 * Keeps a process-wide table of the streams open on each file, keyed by device and inode, and
 * checks every open against it. Each constructor opens or takes a descriptor under the share mutex
 * and hands it to Adopt. Adopt rejects files that are not regular, tests the new stream's access
 * and share bits against every entry already listed for that file, truncates for fmCreate only
 * after that, and registers the entry. The destructor removes the entry by its id. The delete,
 * rename and query functions take the same mutex and refuse a file that still has entries.
 */
#include "FileStream.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "RunTime.h"

const char* const SSharingViolation =
    "The process cannot access the file because it is being used by another process";

namespace {

const char* const SFOpenErrorEx = "Cannot open file \"%s\". %s";
const char* const SFCreateErrorEx = "Cannot create file \"%s\". %s";

using TFileKey = std::pair<dev_t, ino_t>;

// One open stream: the id ties it back for removal, and the four flags feed the two-way conflict
// test in Adopt.
struct TShareEntry {
    uint64_t id;
    bool read, write;            // what this stream does
    bool shareRead, shareWrite;  // what it lets others do
};

// Every open stream of the process, by file. The mutex is held across an
// open and its registration, and across a delete or rename and its check,
// so neither can slip between the other's two steps.
std::mutex& ShareMutex() {
    static std::mutex m;
    return m;
}
std::map<TFileKey, std::vector<TShareEntry>>& ShareTable() {
    static std::map<TFileKey, std::vector<TShareEntry>> table;
    return table;
}
// Ids start at 1, so 0 in shareId_ means no entry; the counter is only changed under the share
// mutex.
uint64_t nextShareId = 1;

// strerrordesc_np gives the description without the errno name and yields null for an unknown
// number, which gets a numbered text instead.
std::string Reason(int error) {
    const char* text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error " + std::to_string(error);
}

// fmCreate sets the whole high byte, so a mode counts as create only when all of those bits are
// set.
bool IsCreate(uint16_t mode) {
    return (mode & fmCreate) == fmCreate;
}

void ShareBits(uint16_t mode, bool& shareRead, bool& shareWrite) {
    switch (mode & 0x00F0) {
        case fmShareDenyWrite:
            shareRead = true;
            shareWrite = false;
            break;
        case fmShareDenyRead:
            shareRead = false;
            shareWrite = true;
            break;
        case fmShareDenyNone:
            shareRead = true;
            shareWrite = true;
            break;
        default:  // compat, exclusive
            shareRead = false;
            shareWrite = false;
    }
}

// O_NONBLOCK keeps the open of a FIFO from waiting for its other end; Adopt refuses anything that
// is not regular and then clears the flag. There is no O_TRUNC for fmCreate, because the cut is
// done in Adopt after the share check.
int OpenFlags(uint16_t mode) {
    if (IsCreate(mode))
        return O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    switch (mode & 0x0003) {
        case fmOpenWrite:
            return O_WRONLY | O_CLOEXEC | O_NONBLOCK;
        case fmOpenReadWrite:
            return O_RDWR | O_CLOEXEC | O_NONBLOCK;
        default:
            return O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    }
}

bool OpenOnFile(const TFileKey& key) {
    auto it = ShareTable().find(key);
    return it != ShareTable().end() && !it->second.empty();
}

// The link itself is examined, not its target, since unlinkat and rename act on the name.
bool KeyAt(int dirFd, const std::string& name, TFileKey& key) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    key = {st.st_dev, st.st_ino};
    return true;
}

}  // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : fileName_(fileName) {
    std::lock_guard<std::mutex> lock(ShareMutex());
    // The open is done under the lock, so no delete or rename in this process can act on the file
    // before it is registered.
    int fd = ::open(fileName.c_str(), OpenFlags(mode), 0666);
    if (fd < 0) {
        int error = errno;
        const char* pattern = IsCreate(mode) ? SFCreateErrorEx : SFOpenErrorEx;
        std::string message = Format(pattern, {fileName_, Reason(error)});
        if (IsCreate(mode))
            throw EFCreateError(message);
        throw EFOpenError(message);
    }
    Adopt(fd, mode, IsCreate(mode));
}

TFileStream::TFileStream(int fd, uint16_t mode, const std::string& fileName) : fileName_(fileName) {
    std::lock_guard<std::mutex> lock(ShareMutex());
    Adopt(fd, mode, IsCreate(mode));
}

TFileStream::TFileStream(int dirFd, const std::string& relativePath, uint16_t mode,
                         uint64_t resolve)
    : fileName_(relativePath) {
    std::lock_guard<std::mutex> lock(ShareMutex());
    struct open_how how {};
    how.flags = static_cast<uint64_t>(OpenFlags(mode));
    how.mode = IsCreate(mode) ? 0666 : 0;
    how.resolve = resolve;
    // openat2 is called through syscall, and an open interrupted by a signal is retried.
    long fd;
    do {
        fd = syscall(SYS_openat2, dirFd, relativePath.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int error = errno;
        const char* pattern = IsCreate(mode) ? SFCreateErrorEx : SFOpenErrorEx;
        std::string message = Format(pattern, {fileName_, Reason(error)});
        if (IsCreate(mode))
            throw EFCreateError(message);
        throw EFOpenError(message);
    }
    Adopt(static_cast<int>(fd), mode, IsCreate(mode));
}

// Called with the share table locked; owns `fd` from the first line on.
void TFileStream::Adopt(int fd, uint16_t mode, bool createError) {
    // Every failure closes the descriptor before it throws, so the stream owns it even on failure;
    // error 0 stands for a share conflict and gives SSharingViolation.
    auto fail = [&](int error) {
        ::close(fd);
        const char* pattern = createError ? SFCreateErrorEx : SFOpenErrorEx;
        std::string reason = error == 0 ? SSharingViolation : Reason(error);
        std::string message = Format(pattern, {fileName_, reason});
        if (createError)
            throw EFCreateError(message);
        throw EFOpenError(message);
    };
    struct stat st {};
    if (fstat(fd, &st) != 0)
        fail(errno);
    if (S_ISDIR(st.st_mode))
        fail(EISDIR);
    if (!S_ISREG(st.st_mode))
        fail(EINVAL);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        fail(errno);
    // The file is regular: blocking I/O from here on.
    if ((flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(errno);

    TShareEntry entry{};
    // Access comes from the descriptor's own flags, not from `mode`, so an adopted descriptor is
    // judged by how it was opened.
    entry.read = (flags & O_ACCMODE) != O_WRONLY;
    entry.write = (flags & O_ACCMODE) != O_RDONLY;
    ShareBits(mode, entry.shareRead, entry.shareWrite);

    TFileKey key{st.st_dev, st.st_ino};
    auto found = ShareTable().find(key);
    if (found != ShareTable().end()) {
        for (const TShareEntry& other : found->second) {
            // Both directions are checked. For example, an open stream with fmOpenRead |
            // fmShareDenyWrite reads, does not write, shares reading and does not share writing. A
            // new fmOpenReadWrite | fmShareDenyNone open wants to write, which the other stream
            // does not share, so it fails.
            bool conflict = (entry.read && !other.shareRead) ||
                            (entry.write && !other.shareWrite) ||
                            (other.read && !entry.shareRead) || (other.write && !entry.shareWrite);
            if (conflict)
                fail(0);
        }
    }
    if (IsCreate(mode)) {
        // fmCreate on an adopted read-only descriptor cannot empty the file and is refused with
        // EBADF.
        if (!entry.write)
            fail(EBADF);
        // Only a file with bytes is cut: cutting an empty one changes
        // nothing, yet some file systems then take it for a rewritten file
        // and push all its data to the disk when it is closed.
        if (st.st_size != 0 && ftruncate(fd, 0) != 0)
            fail(errno);
    }
    // Registration is the last step, so a failed open leaves no entry behind.
    entry.id = nextShareId++;
    ShareTable()[key].push_back(entry);
    fd_ = fd;
    shareId_ = entry.id;
}

TFileStream::~TFileStream() {
    if (fd_ < 0)
        return;
    std::lock_guard<std::mutex> lock(ShareMutex());
    struct stat st {};
    // The key is read again from the descriptor. Removal is by id, so the other streams on the
    // same file stay listed, and a list left empty is erased.
    if (fstat(fd_, &st) == 0) {
        auto it = ShareTable().find(TFileKey{st.st_dev, st.st_ino});
        if (it != ShareTable().end()) {
            auto& open = it->second;
            open.erase(std::remove_if(open.begin(), open.end(),
                                      [&](const TShareEntry& e) { return e.id == shareId_; }),
                       open.end());
            if (open.empty())
                ShareTable().erase(it);
        }
    }
    ::close(fd_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    if (count <= 0)
        return 0;
    // One call moves at most 1 GiB (1 << 30): asking for 3 GiB reads up to 1 GiB and returns that
    // count.
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 30));
    for (;;) {
        ssize_t n = ::read(fd_, buffer, chunk);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            throw EReadError();
    }
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0)
        return 0;
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 30));
    for (;;) {
        ssize_t n = ::write(fd_, buffer, chunk);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            throw EWriteError();
    }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                 : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                    : SEEK_END;
    off_t result = lseek(fd_, static_cast<off_t>(offset), whence);
    if (result < 0)
        throw EStreamError("Stream seek error: " + Reason(errno));
    return static_cast<int64_t>(result);
}

void TFileStream::SetSize(int64_t size) {
    if (size < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        // A negative size is reported as EINVAL without calling ftruncate.
        throw EStreamError("Stream size error: " + Reason(size < 0 ? EINVAL : errno));
    }
    // A position past the new end is pulled back to it: at position 100, SetSize(40) leaves the
    // position at 40.
    if (Position() > size)
        Seek(size, TSeekOrigin::soBeginning);
}

// Measured with fstat on each call, so writes through other descriptors are counted.
int64_t TFileStream::Size() {
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        throw EStreamError("Stream size error: " + Reason(errno));
    return static_cast<int64_t>(st.st_size);
}

bool DeleteFileSharedAt(int dirFd, const std::string& name) {
    std::lock_guard<std::mutex> lock(ShareMutex());
    TFileKey key;
    // A name that cannot be examined is not refused here; unlinkat then sets its own errno.
    if (KeyAt(dirFd, name, key) && OpenOnFile(key)) {
        errno = EBUSY;
        return false;
    }
    return unlinkat(dirFd, name.c_str(), 0) == 0;
}

bool DeleteFileShared(const std::string& path) {
    return DeleteFileSharedAt(AT_FDCWD, path);
}

bool RenameFileSharedAt(int fromDirFd, const std::string& from, int toDirFd,
                        const std::string& to) {
    std::lock_guard<std::mutex> lock(ShareMutex());
    TFileKey key;
    if (!KeyAt(fromDirFd, from, key))
        return false;
    if (OpenOnFile(key)) {
        errno = EBUSY;
        return false;
    }
    // RENAME_NOREPLACE makes the test for an existing target and the rename one step.
    if (renameat2(fromDirFd, from.c_str(), toDirFd, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only an unsupported flag falls back; any other error, EEXIST included, is returned as it is.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace rename: test, then rename (the
    // share lock keeps our own streams out of the gap).
    TFileKey existing;
    if (KeyAt(toDirFd, to, existing)) {
        errno = EEXIST;
        return false;
    }
    return renameat(fromDirFd, from.c_str(), toDirFd, to.c_str()) == 0;
}

bool RenameFileShared(const std::string& from, const std::string& to) {
    return RenameFileSharedAt(AT_FDCWD, from, AT_FDCWD, to);
}

bool IsFileOpenShared(const std::string& path) {
    std::lock_guard<std::mutex> lock(ShareMutex());
    struct stat st {};
    // Unlike KeyAt, stat follows links, so a link that names an open file reports it open.
    if (stat(path.c_str(), &st) != 0)
        return false;
    return OpenOnFile(TFileKey{st.st_dev, st.st_ino});
}
