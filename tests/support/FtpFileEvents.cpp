/*
 * Maps FTP paths onto a local root folder and installs server events that act on those local
 * files. NormalFtpPath resolves "." and ".." purely as text, and LocalPathOf appends the result to
 * the root. Each installed event captures the root by value and turns a failed system call into an
 * ENetException whose text starts with the FTP path as the client gave it.
 */
#include "FtpFileEvents.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "FTPServer.h"
#include "FileStream.h"

namespace {

[[noreturn]] void Refuse(const std::string& ftpPath) {
    // The text is the same whatever the real cause; RefuseWithError uses the errno text instead.
    throw ENetException(ftpPath + ": No such file or directory");
}

[[noreturn]] void RefuseWithError(const std::string& ftpPath, int error) {
    throw ENetException(ftpPath + ": " + std::strerror(error));
}

struct stat StatOf(const std::string& root, const std::string& ftpPath) {
    struct stat st {};
    // stat follows symbolic links, so a link is judged by what it points to.
    if (::stat(LocalPathOf(root, ftpPath).c_str(), &st) != 0) {
        Refuse(ftpPath);
    }
    return st;
}

}  // namespace

std::string NormalFtpPath(const std::string& ftpPath) {
    std::vector<std::string> parts;
    std::string segment;
    auto flush = [&] {
        // A ".." at the top is dropped instead of climbing, which keeps every result inside the
        // root.
        if (segment == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            parts.push_back(segment);
        }
        segment.clear();
    };
    for (char c : ftpPath) {
        if (c == '/') {
            flush();
        } else {
            segment.push_back(c);
        }
    }
    // Flushes the segment after the last slash. Empty segments from repeated slashes are skipped.
    // Example: "a//./b/../../../c" yields "/c".
    flush();
    std::string out;
    for (const std::string& p : parts) {
        out += "/" + p;
    }
    return out.empty() ? "/" : out;
}

std::string LocalPathOf(const std::string& root, const std::string& ftpPath) {
    // A NUL would cut the name short at the system call: another file.
    if (ftpPath.find('\0') != std::string::npos) {
        Refuse(ftpPath);
    }
    const std::string normal = NormalFtpPath(ftpPath);
    // Example: root "/tmp/r" and "x/../y" give "/tmp/r/y". The FTP root maps to the root folder
    // itself.
    return normal == "/" ? root : root + normal;
}

void InstallFileEvents(TFTPServer& server, const std::string& root) {
    server.OnChangeDirectory = [root](TFTPServerContext&, std::string& directory) {
        if (!S_ISDIR(StatOf(root, directory).st_mode)) {
            Refuse(directory);
        }
        // The server gets the normalized form back through the reference.
        directory = NormalFtpPath(directory);
    };
    server.OnMakeDirectory = [root](TFTPServerContext&, std::string& directory) {
        if (::mkdir(LocalPathOf(root, directory).c_str(), 0755) != 0) {
            RefuseWithError(directory, errno);
        }
    };
    server.OnRemoveDirectory = [root](TFTPServerContext&, std::string& directory) {
        // Removing the root itself is refused before any system call is made.
        if (NormalFtpPath(directory) == "/" || ::rmdir(LocalPathOf(root, directory).c_str()) != 0) {
            RefuseWithError(directory, errno);
        }
    };
    server.OnDeleteFile = [root](TFTPServerContext&, const std::string& path) {
        if (::unlink(LocalPathOf(root, path).c_str()) != 0) {
            Refuse(path);
        }
    };
    server.OnRenameFile = [root](TFTPServerContext&, const std::string& from,
                                 const std::string& to) {
        if (::rename(LocalPathOf(root, from).c_str(), LocalPathOf(root, to).c_str()) != 0) {
            Refuse(from);
        }
    };
    server.OnGetFileSize = [root](TFTPServerContext&, const std::string& path, int64_t& size) {
        struct stat st = StatOf(root, path);
        // For anything but a regular file, the size is left as the caller set it.
        if (S_ISREG(st.st_mode)) {
            size = st.st_size;
        }
    };
    server.OnGetFileDate = [root](TFTPServerContext&, const std::string& path, TDateTime& date) {
        struct stat st = StatOf(root, path);
        // Modification time in milliseconds: tv_sec 1 and tv_nsec 500000000 give 1500.
        date = UnixMsToDateTime(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 +
                                st.st_mtim.tv_nsec / 1000000);
    };
    server.OnSetModifiedTime = [root](TFTPServerContext&, const std::string& path,
                                      TDateTime& date) {
        const int64_t ms = DateTimeToUnixMs(date);
        timespec times[2];
        times[0].tv_sec = 0;
        // UTIME_OMIT keeps the access time, so only the modification time is set; e.g. 1500 ms
        // becomes 1 s and 500000000 ns.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(ms / 1000);
        times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        if (::utimensat(AT_FDCWD, LocalPathOf(root, path).c_str(), times, 0) != 0) {
            Refuse(path);
        }
    };
    server.OnRetrieveFile = [root](TFTPServerContext&, const std::string& path,
                                   std::unique_ptr<TStream>& stream) {
        // Checked first so that a directory or a missing path gets the standard refusal text.
        if (!S_ISREG(StatOf(root, path).st_mode)) {
            Refuse(path);
        }
        stream =
            std::make_unique<TFileStream>(LocalPathOf(root, path), fmOpenRead | fmShareDenyWrite);
    };
    server.OnStoreFile = [root](TFTPServerContext&, const std::string& path, bool append,
                                std::unique_ptr<TStream>& stream) {
        const std::string local = LocalPathOf(root, path);
        if (!append) {
            stream = std::make_unique<TFileStream>(local, fmCreate | fmShareDenyWrite);
            return;
        }
        // No O_TRUNC here, so existing content stays for appending; a missing file is created.
        int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            RefuseWithError(path, errno);
        }
        stream = std::make_unique<TFileStream>(fd, fmOpenReadWrite | fmShareDenyWrite, local);
    };
    server.OnCreateUniqueFile = [root](TFTPServerContext&, const std::string& path,
                                       std::unique_ptr<TStream>& stream, bool& exists) {
        const std::string local = LocalPathOf(root, path);
        // O_EXCL makes creation fail when the name exists. That case is reported through exists,
        // with stream left unset; any other error throws.
        int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) {
                exists = true;
                return;
            }
            RefuseWithError(path, errno);
        }
        stream = std::make_unique<TFileStream>(fd, fmOpenReadWrite | fmShareDenyWrite, local);
    };
}
