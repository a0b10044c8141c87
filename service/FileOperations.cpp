#include "FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "FileStream.h"
#include "MD5Api.h"

namespace {

// Opens a regular file for reading without blocking on a FIFO or device.
int OpenRegularForRead(int dirFd, const std::string& name, struct stat& st) {
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool WriteAll(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Copies the whole content of `from` into the empty `to`, in the kernel when
// it can.
bool CopyContent(int from, int to) {
    loff_t inOffset = 0, outOffset = 0;
    for (;;) {
        ssize_t n = copy_file_range(from, &inOffset, to, &outOffset, 1 << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break;
    }
    std::unique_ptr<char[]> buffer(new char[256 * 1024]);
    for (;;) {
        ssize_t n = pread(from, buffer.get(), 256 * 1024, inOffset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        if (!WriteAll(to, buffer.get(), static_cast<size_t>(n), outOffset))
            return false;
        inOffset += n;
        outOffset += n;
    }
}

bool SameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Deletes everything in the open directory `dirFd` and then `name` itself
// from `parentFd`; the first failure stops the walk.
bool DeleteTreeAt(int parentFd, const std::string& name) {
    struct stat st;
    if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return DeleteFileSharedAt(parentFd, name);

    int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = true;
    if (fd >= 0) {
        // Names are read first: the directory is not changed while it is read.
        std::vector<std::string> names;
        DIR* dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            return false;
        }
        while (struct dirent* entry = readdir(dir)) {
            std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..")
                names.push_back(entryName);
        }
        int dirFd = dirfd(dir);
        for (const std::string& entryName : names) {
            struct stat entrySt;
            if (fstatat(dirFd, entryName.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone meanwhile: nothing left to delete.
                if (errno == ENOENT)
                    continue;
                ok = false;
                break;
            }
            ok = S_ISDIR(entrySt.st_mode) ? DeleteTreeAt(dirFd, entryName)
                                          : DeleteFileSharedAt(dirFd, entryName);
            if (!ok)
                break;
        }
        closedir(dir);
    }
    if (!ok)
        return false;
    return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::string LocalFolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool DeleteLocalFile(const TLocalPath& path) {
    // A trailing "/" names a directory; no file answers to it.
    if (!path.FtpPath.empty() && path.FtpPath.back() == '/')
        return false;
    TParentEntry entry;
    if (!OpenParentEntry(path, entry))
        return false;
    if (EntryKind(entry) != TLocalKind::lkFile)
        return false;
    return DeleteFileSharedAt(entry.Dir.Get(), entry.Name);
}

bool DeleteDirTree(const TLocalPath& dir) {
    TParentEntry entry;
    if (!OpenParentEntry(dir, entry))
        return false;
    struct stat st;
    TLocalKind kind = EntryKind(entry, &st);
    if (kind == TLocalKind::lkNone)
        return false;
    if (S_ISLNK(st.st_mode))
        return DeleteFileSharedAt(entry.Dir.Get(), entry.Name);
    if (kind != TLocalKind::lkDirectory)
        return false;
    return DeleteTreeAt(entry.Dir.Get(), entry.Name);
}

std::string MoveFileWithDigest(const TLocalPath& source, const TLocalPath& destination) {
    const std::string sourceText = source.Text();
    const std::string destinationText = destination.Text();
    const std::string copyError =
        "Erreur lors de la copie de " + sourceText + " vers " + destinationText;

    // A trailing "/" names a folder, which a file copy cannot become.
    if (!destination.FtpPath.empty() && destination.FtpPath.back() == '/')
        return copyError;
    TParentEntry target;
    bool targetFolder = OpenParentEntry(destination, target);
    if (targetFolder && EntryKind(target) == TLocalKind::lkFile)
        return "Impossible car il existe déjà un fichier nommé " + destinationText;
    if (!targetFolder)
        return "Impossible car le dossier nommé " + LocalFolderOf(destinationText) +
               "est introuvable";

    TParentEntry origin;
    if (!OpenParentEntry(source, origin))
        return copyError;
    struct stat sourceSt;
    int sourceFd = OpenRegularForRead(origin.Dir.Get(), origin.Name, sourceSt);
    if (sourceFd < 0)
        return copyError;
    // Held until the copy is checked: nobody may write the source meanwhile,
    // and an upload still writing it makes the move fail here.
    std::unique_ptr<TFileStream> sourceStream;
    try {
        sourceStream =
            std::make_unique<TFileStream>(sourceFd, fmOpenRead | fmShareDenyWrite, sourceText);
    } catch (const std::exception&) {
        return copyError;
    }

    TMD5Digest sourceDigest;
    if (!MD5FileDescriptor(sourceFd, sourceDigest))
        return copyError;

    TFileHandle copy(openat(target.Dir.Get(), target.Name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            sourceSt.st_mode & 07777));
    if (!copy)
        return copyError;
    auto dropCopy = [&] {
        copy.Reset();
        unlinkat(target.Dir.Get(), target.Name.c_str(), 0);
    };
    if (!CopyContent(sourceFd, copy.Get()) || fsync(copy.Get()) != 0) {
        dropCopy();
        return copyError;
    }
    struct timespec times[2] = {sourceSt.st_atim, sourceSt.st_mtim};
    futimens(copy.Get(), times);

    TMD5Digest copyDigest;
    if (!MD5FileDescriptor(copy.Get(), copyDigest) ||
        MD5DigestToHex(copyDigest) != MD5DigestToHex(sourceDigest)) {
        dropCopy();
        return "Annulation : le contrôle Md5 a montrer une erreur lors de la copie de " +
               sourceText + " vers " + destinationText;
    }
    copy.Reset();

    // The source is deleted only while its name still names the file that
    // was digested.
    sourceStream.reset();
    struct stat nowSt;
    if (fstatat(origin.Dir.Get(), origin.Name.c_str(), &nowSt, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameEntry(nowSt, sourceSt) || !DeleteFileSharedAt(origin.Dir.Get(), origin.Name))
        return "Copie réussi mais échec lors de la tentative de suppression de " + sourceText;
    return std::string();
}

std::string RenameDirSafely(const TLocalPath& source, const TLocalPath& destination) {
    const std::string sourceText = source.Text();
    const std::string destinationText = destination.Text();
    if (LocalKind(source) != TLocalKind::lkDirectory)
        return "Impossible car il n'existe pas de dossier nommé " + sourceText;
    if (LocalKind(destination) == TLocalKind::lkDirectory)
        return "Impossible car il existe déjà un dossier nommé " + destinationText;
    TParentEntry from, to;
    if (!OpenParentEntry(source, from) || !OpenParentEntry(destination, to) ||
        renameat2(from.Dir.Get(), from.Name.c_str(), to.Dir.Get(), to.Name.c_str(),
                  RENAME_NOREPLACE) != 0)
        return "Erreur inconnue lors de la tentative de renommer " + sourceText + " en " +
               destinationText;
    return std::string();
}
