#include "LocalPath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

void TFileHandle::Reset(int fd) {
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

namespace {

constexpr size_t kDirBatch = 64 * 1024;

// The system's records of a batch are read as the C library's entries.
static_assert(sizeof(dirent::d_ino) == 8 && sizeof(dirent::d_off) == 8,
              "the entries of a batch are 64-bit records");

}  // namespace

TDirStream::TDirStream(TFileHandle dir) {
    struct stat st;
    if (!dir || fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    dir_ = std::move(dir);
    batch_ = std::make_unique_for_overwrite<char[]>(kDirBatch);
}

struct dirent* TDirStream::Next() {
    errno = 0;
    if (!dir_)
        return nullptr;
    if (at_ >= end_) {
        const ssize_t got = getdents64(dir_.Get(), batch_.get(), kDirBatch);
        if (got <= 0)
            return nullptr;
        at_ = 0;
        end_ = static_cast<size_t>(got);
    }
    auto* entry = reinterpret_cast<struct dirent*>(batch_.get() + at_);
    at_ += entry->d_reclen;
    return entry;
}

std::string TLocalPath::Text() const {
    std::string text = Root + FtpPath;
    return text.empty() ? std::string("/") : text;
}

std::string TLocalPath::Relative() const {
    size_t start = 0;
    while (start < FtpPath.size() && FtpPath[start] == '/') ++start;
    std::string relative = FtpPath.substr(start);
    return relative.empty() ? std::string(".") : relative;
}

bool TLocalPath::IsRoot() const {
    return FtpPath.empty() || FtpPath == "/";
}

TFileHandle OpenRootDirectory(const std::string& root) {
    return TFileHandle(open(root.empty() ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

namespace {

// Kernels without openat2: walk the names one by one and refuse every link,
// which is stricter than openat2 but never leaves the root either.
int OpenBeneathByWalk(int rootFd, const std::string& relative, int flags, mode_t mode) {
    TFileHandle dir(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!dir)
        return -1;
    size_t pos = 0;
    for (;;) {
        size_t slash = relative.find('/', pos);
        std::string name =
            relative.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        bool last = slash == std::string::npos ||
                    relative.find_first_not_of('/', slash) == std::string::npos;
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        const char* component = name.empty() ? "." : name.c_str();
        if (last) {
            int extra = slash == std::string::npos ? 0 : O_DIRECTORY;
            return openat(dir.Get(), component, flags | extra | O_NOFOLLOW | O_CLOEXEC, mode);
        }
        int next = openat(dir.Get(), component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return -1;
        dir.Reset(next);
        pos = slash + 1;
    }
}

}  // namespace

int OpenBeneathAt(int rootFd, const std::string& relative, int flags, mode_t mode) {
    struct open_how how = {};
    how.flags = static_cast<__u64>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = relative.empty() ? "." : relative.c_str();
    for (int attempt = 0; attempt < 8; ++attempt) {
        long fd = syscall(SYS_openat2, rootFd, name, &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // The kernel asks for a retry when a rename raced the lookup.
        if (errno == EAGAIN || errno == EINTR)
            continue;
        if (errno == ENOSYS)
            return OpenBeneathByWalk(rootFd, name, flags, mode);
        return -1;
    }
    return -1;
}

bool LeadsOutOfRoot(int rootFd, const std::string& relative) {
    TFileHandle target(OpenBeneathAt(rootFd, relative, O_PATH));
    return !target && errno == EXDEV;
}

TFileHandle OpenBeneath(const TLocalPath& path, int flags, mode_t mode) {
    TFileHandle root = OpenRootDirectory(path.Root);
    if (!root)
        return TFileHandle();
    return TFileHandle(OpenBeneathAt(root.Get(), path.Relative(), flags, mode));
}

TLocalKind LocalKind(const TLocalPath& path, struct stat* st) {
    TFileHandle handle = OpenBeneath(path, O_PATH);
    struct stat local;
    if (!handle || fstat(handle.Get(), &local) != 0)
        return TLocalKind::lkNone;
    if (st)
        *st = local;
    return S_ISDIR(local.st_mode) ? TLocalKind::lkDirectory : TLocalKind::lkFile;
}

bool OpenParentEntry(const TLocalPath& path, TParentEntry& entry) {
    std::string relative = path.Relative();
    while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
    if (path.IsRoot() || relative == ".") {
        errno = EBUSY;
        return false;
    }
    size_t slash = relative.rfind('/');
    std::string parent = slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
    entry.Name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    entry.Root = OpenRootDirectory(path.Root);
    if (!entry.Root)
        return false;
    entry.Dir = TFileHandle(OpenBeneathAt(entry.Root.Get(), parent, O_PATH | O_DIRECTORY));
    return static_cast<bool>(entry.Dir);
}

TLocalKind EntryKind(const TParentEntry& entry, struct stat* st) {
    struct stat local;
    if (fstatat(entry.Dir.Get(), entry.Name.c_str(), &local, AT_SYMLINK_NOFOLLOW) != 0)
        return TLocalKind::lkNone;
    if (st)
        *st = local;
    return S_ISDIR(local.st_mode) ? TLocalKind::lkDirectory : TLocalKind::lkFile;
}

namespace {

constexpr uint64_t kEachByte = 0x0101010101010101ULL;

// The high bit of a byte set where `word` may hold a byte below `limit` (at
// most 128), and nowhere when it holds none: such a byte borrows and keeps
// its high bit clear in `word`.
constexpr uint64_t BytesBelow(uint64_t word, uint8_t limit) {
    return (word - kEachByte * limit) & ~word & (kEachByte * 0x80);
}

constexpr bool HasControlByte(uint64_t word) {
    return (BytesBelow(word, 32) | BytesBelow(word ^ (kEachByte * 127), 1)) != 0;
}

}  // namespace

bool HasControlCharacters(std::string_view text) {
    // Eight bytes at a time, as a listing tests every name it reads. A text
    // shorter than a word is padded with a letter; a longer one ends with a
    // word that overlaps the one before it.
    const size_t size = text.size();
    uint64_t word = kEachByte * 'A';
    if (size < sizeof word) {
        if (size != 0)
            std::memcpy(&word, text.data(), size);
        return HasControlByte(word);
    }
    for (size_t at = 0; at + sizeof word < size; at += sizeof word) {
        std::memcpy(&word, text.data() + at, sizeof word);
        if (HasControlByte(word))
            return true;
    }
    std::memcpy(&word, text.data() + size - sizeof word, sizeof word);
    return HasControlByte(word);
}
