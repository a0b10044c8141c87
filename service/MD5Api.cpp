#include "MD5Api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

// Large enough to keep the system-call count negligible, small enough to stay
// in the processor's caches between the read and the digest.
constexpr size_t kBlockSize = 256 * 1024;

}  // namespace

bool MD5FileDescriptor(int fd, TMD5Digest& digest) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The hole probes move the descriptor's offset; callers keep theirs.
    const off_t callerOffset = lseek(fd, 0, SEEK_CUR);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]);
    static const unsigned char kZeros[kBlockSize] = {};
    MD5Context context;
    MD5Init(context);
    off_t offset = 0;
    // A hole of a sparse file reads as zeros: they are digested from memory
    // instead of being copied out of the kernel.
    off_t nextData = lseek(fd, 0, SEEK_DATA);
    if (nextData < 0)
        nextData = errno == ENXIO ? lseek(fd, 0, SEEK_END) : 0;
    if (nextData < 0)
        nextData = 0;
    for (;;) {
        if (offset < nextData) {
            size_t n = static_cast<size_t>(std::min<off_t>(nextData - offset, kBlockSize));
            MD5Update(context, kZeros, n);
            offset += static_cast<off_t>(n);
            continue;
        }
        ssize_t n = pread(fd, buffer.get(), kBlockSize, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            MD5Final(context, digest);
            return false;
        }
        if (n == 0)
            break;
        MD5Update(context, buffer.get(), static_cast<size_t>(n));
        offset += n;
        if (static_cast<size_t>(n) == kBlockSize) {
            off_t hole = lseek(fd, offset, SEEK_HOLE);
            if (hole == offset) {
                off_t data = lseek(fd, offset, SEEK_DATA);
                // No data after the hole: it runs to the end of the file.
                if (data < 0 && errno == ENXIO)
                    data = lseek(fd, 0, SEEK_END);
                if (data > offset)
                    nextData = data;
            }
        }
    }
    MD5Final(context, digest);
    if (callerOffset >= 0)
        lseek(fd, callerOffset, SEEK_SET);
    return true;
}

bool MD5File(const std::string& path, TMD5Digest& digest) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && MD5FileDescriptor(fd, digest);
    close(fd);
    return ok;
}

std::string MD5FileHex(const std::string& path) {
    TMD5Digest digest;
    if (!MD5File(path, digest))
        return std::string();
    return MD5DigestToHex(digest);
}
