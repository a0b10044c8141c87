#include "FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "FileStream.h"
#include "MD5Api.h"
#include "TreeRemovals.h"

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

// The names in the folder `dirFd`, "." and ".." left out, read through a
// handle of their own so that `dirFd` stays as it is. False when the folder
// cannot be read.
bool ReadNames(int dirFd, std::vector<std::string>& names) {
    TDirStream dir(TFileHandle(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir)
        return false;
    while (struct dirent* entry = dir.Next()) {
        std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..")
            names.push_back(std::move(entryName));
    }
    return errno == 0;
}

// One folder on the way down a tree: its name in the folder above, its
// status (to know that folder again from above and from below), and the
// names in it still to delete.
struct TTreeLevel {
    std::string Name;
    struct stat Status;
    std::vector<std::string> Pending;
};

// Whether `name` in the folder `dirFd` still names the entry `st`.
bool StillNamed(int dirFd, const std::string& name, const struct stat& st) {
    struct stat now;
    return fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameEntry(now, st);
}

// Deletes `name` in `parentFd` with everything below it; the first failure
// stops the walk. The levels are kept on the heap and only the folder being
// emptied is open, so neither the stack nor the open handles grow with the
// depth of the tree. Links are removed, never followed.
//
// The walk follows the folders it holds open wherever they go, so it stays
// inside the tree thus: the tree is recorded as being removed, which keeps
// the service's sessions from moving a folder out of it; and it stops where
// it sees a folder moved by another program: before each removal, the
// folder it stands in must still lie in the folder it came from, and a
// folder is removed only while the folder above still holds it under its
// name. (A move made between that look and the removal still loses the one
// entry: no system call removes a name only while its folder lies in a
// given place.)
bool DeleteTreeAt(int parentFd, const std::string& name) {
    struct stat st;
    if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return DeleteFileSharedAt(parentFd, name);
    struct stat parentSt;
    if (fstat(parentFd, &parentSt) != 0)
        return false;

    std::vector<TTreeLevel> levels;
    TFileHandle current;
    std::optional<TTreeRemovals::TGuard> removal;
    auto enter = [&](int from, const std::string& folder) {
        TFileHandle dir(
            openat(from, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat dirSt;
        if (!dir || fstat(dir.Get(), &dirSt) != 0)
            return false;
        // The top is recorded before anything in it is read; a move that the
        // record waited for may have taken it away meanwhile.
        if (levels.empty()) {
            removal.emplace(dirSt);
            if (!StillNamed(from, folder, dirSt))
                return false;
        }
        TTreeLevel level{folder, dirSt, {}};
        // Names are read first: the folder is not changed while it is read.
        if (!ReadNames(dir.Get(), level.Pending))
            return false;
        levels.push_back(std::move(level));
        current = std::move(dir);
        return true;
    };
    // The folder the walk stands in still lies in the folder it came from.
    auto inPlace = [&] {
        const struct stat& above = levels.size() == 1 ? parentSt : levels[levels.size() - 2].Status;
        struct stat upSt;
        return fstatat(current.Get(), "..", &upSt, 0) == 0 && SameEntry(upSt, above);
    };
    if (!enter(parentFd, name))
        return false;
    for (;;) {
        TTreeLevel& level = levels.back();
        if (!level.Pending.empty()) {
            const std::string entry = std::move(level.Pending.back());
            level.Pending.pop_back();
            struct stat entrySt;
            if (fstatat(current.Get(), entry.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone meanwhile: nothing left to delete.
                if (errno == ENOENT)
                    continue;
                return false;
            }
            if (!inPlace())
                return false;
            if (S_ISDIR(entrySt.st_mode) ? !enter(current.Get(), entry)
                                         : !DeleteFileSharedAt(current.Get(), entry))
                return false;
            continue;
        }
        // Emptied: remove it from the folder above.
        const std::string emptied = level.Name;
        const struct stat emptiedSt = level.Status;
        if (levels.size() == 1) {
            current.Reset();
            return StillNamed(parentFd, emptied, emptiedSt) &&
                   unlinkat(parentFd, emptied.c_str(), AT_REMOVEDIR) == 0;
        }
        const TTreeLevel& above = levels[levels.size() - 2];
        TFileHandle up(openat(current.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat upSt;
        // A folder moved elsewhere meanwhile has another folder above it:
        // the walk stops rather than delete anything there.
        if (!up || fstat(up.Get(), &upSt) != 0 || !SameEntry(upSt, above.Status))
            return false;
        current = std::move(up);
        levels.pop_back();
        if (!inPlace() || !StillNamed(current.Get(), emptied, emptiedSt) ||
            unlinkat(current.Get(), emptied.c_str(), AT_REMOVEDIR) != 0)
            return false;
    }
}

// Records why a move failed (errno when not given), when the caller asks,
// and returns the failure's text.
std::string Failed(TMoveFailure* failure, const std::string& text, bool atSource,
                   int error = errno) {
    if (failure != nullptr)
        *failure = {error, atSource};
    return text;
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

std::string MoveFileWithDigest(const TLocalPath& source, const TLocalPath& destination,
                               TMoveFailure* failure) {
    const std::string sourceText = source.Text();
    const std::string destinationText = destination.Text();
    const std::string copyError =
        "Erreur lors de la copie de " + sourceText + " vers " + destinationText;

    // A trailing "/" names a folder, which a file copy cannot become.
    if (!destination.FtpPath.empty() && destination.FtpPath.back() == '/')
        return Failed(failure, copyError, false, ENOTDIR);
    TParentEntry target;
    const bool targetFolder = OpenParentEntry(destination, target);
    if (!targetFolder)
        return Failed(
            failure,
            "Impossible car le dossier nommé " + LocalFolderOf(destinationText) + "est introuvable",
            false);
    switch (EntryKind(target)) {
        case TLocalKind::lkFile:
            return Failed(failure,
                          "Impossible car il existe déjà un fichier nommé " + destinationText,
                          false, EEXIST);
        case TLocalKind::lkDirectory:
            return Failed(failure, copyError, false, EISDIR);
        case TLocalKind::lkNone:
            break;
    }

    TParentEntry origin;
    if (!OpenParentEntry(source, origin))
        return Failed(failure, copyError, true);
    struct stat sourceSt;
    int sourceFd = OpenRegularForRead(origin.Dir.Get(), origin.Name, sourceSt);
    if (sourceFd < 0)
        return Failed(failure, copyError, true);
    // Held until the copy is checked: nobody may write the source meanwhile,
    // and an upload still writing it makes the move fail here.
    std::unique_ptr<TFileStream> sourceStream;
    try {
        sourceStream =
            std::make_unique<TFileStream>(sourceFd, fmOpenRead | fmShareDenyWrite, sourceText);
    } catch (const std::exception&) {
        return Failed(failure, copyError, true, EBUSY);
    }

    TMD5Digest sourceDigest;
    if (!MD5FileDescriptor(sourceFd, sourceDigest))
        return Failed(failure, copyError, true);

    TFileHandle copy(openat(target.Dir.Get(), target.Name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            sourceSt.st_mode & 07777));
    if (!copy)
        return Failed(failure, copyError, false);
    // Only the entry that this call created goes, never one that took its
    // name meanwhile.
    auto dropCopy = [&] {
        const int error = errno;
        struct stat copySt;
        if (fstat(copy.Get(), &copySt) == 0 && StillNamed(target.Dir.Get(), target.Name, copySt))
            unlinkat(target.Dir.Get(), target.Name.c_str(), 0);
        copy.Reset();
        errno = error;
    };
    if (!CopyContent(sourceFd, copy.Get()) || fsync(copy.Get()) != 0) {
        dropCopy();
        return Failed(failure, copyError, false);
    }
    struct timespec times[2] = {sourceSt.st_atim, sourceSt.st_mtim};
    futimens(copy.Get(), times);

    TMD5Digest copyDigest;
    if (!MD5FileDescriptor(copy.Get(), copyDigest) ||
        MD5DigestToHex(copyDigest) != MD5DigestToHex(sourceDigest)) {
        dropCopy();
        return Failed(failure,
                      "Annulation : le contrôle Md5 a montrer une erreur lors de la copie de " +
                          sourceText + " vers " + destinationText,
                      false, EIO);
    }

    // The source is deleted only while its name still names the file that
    // was digested. When it cannot be deleted, the copy goes again: the file
    // is never left twice.
    sourceStream.reset();
    const bool sameSource = StillNamed(origin.Dir.Get(), origin.Name, sourceSt);
    if (!sameSource || !DeleteFileSharedAt(origin.Dir.Get(), origin.Name)) {
        // A source replaced meanwhile was in another's hands.
        const int error = sameSource ? errno : EBUSY;
        dropCopy();
        return Failed(failure,
                      "Copie annulée : échec lors de la tentative de suppression de " + sourceText,
                      true, error);
    }
    return std::string();
}

std::string RenameDirSafely(const TLocalPath& source, const TLocalPath& destination,
                            TMoveFailure* failure) {
    const std::string sourceText = source.Text();
    const std::string destinationText = destination.Text();
    if (LocalKind(source) != TLocalKind::lkDirectory)
        return Failed(failure, "Impossible car il n'existe pas de dossier nommé " + sourceText,
                      true, ENOENT);
    if (LocalKind(destination) == TLocalKind::lkDirectory)
        return Failed(failure, "Impossible car il existe déjà un dossier nommé " + destinationText,
                      false, EEXIST);
    const std::string unknown =
        "Erreur inconnue lors de la tentative de renommer " + sourceText + " en " + destinationText;
    TParentEntry from, to;
    if (!OpenParentEntry(source, from))
        // The root itself has no folder above it within the root.
        return Failed(failure, unknown, true, source.IsRoot() ? EBUSY : errno);
    if (!OpenParentEntry(destination, to))
        return Failed(failure, unknown, false);
    // Checked and moved as one step: a tree delete that starts meanwhile
    // waits for the move.
    const TTreeRemovals::TMoveCheck removals;
    if (removals.InsideARemoval(from.Dir.Get(), from.Name)) {
        const std::string text = Failed(
            failure, "Impossible car le dossier " + sourceText + " est en cours de suppression",
            true, EBUSY);
        if (failure != nullptr)
            failure->BeingRemoved = true;
        return text;
    }
    if (renameat2(from.Dir.Get(), from.Name.c_str(), to.Dir.Get(), to.Name.c_str(),
                  RENAME_NOREPLACE) != 0)
        // The system names the side only for a name that is taken.
        return Failed(failure, unknown, errno != EEXIST && errno != ENOTEMPTY);
    return std::string();
}
