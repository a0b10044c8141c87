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

// The most folders one look goes up by ("../.." and so on). Each level
// looked at costs the kernel one lookup per step of the walk: trees up to
// this depth are looked at whole at every step, deeper ones in parts.
constexpr size_t kLevelsPerLook = 128;

// Deletes `name` in `parentFd` with everything below it; the first failure
// stops the walk. The levels are kept on the heap and only the folder being
// emptied is open (with one more for a moment), so neither the stack nor the
// open handles grow with the depth of the tree. Links are removed, never
// followed.
//
// The walk follows the folders it holds open wherever they go, so it stays
// inside the tree thus: the tree is recorded as being removed, which keeps
// the service's sessions from moving a folder out of it; and before each
// step that deletes (a file, an emptied folder) or enters a folder, it looks
// whether the folder it stands in still lies, level by level, below the top,
// and the top still in its folder under its name. A move by another program
// of any folder on that chain (of the top too, even within its own folder)
// stops the walk at its next step. What such a move can still cost:
// - the one entry whose deletion had passed its look when the move came (no
//   system call removes a name only while its folder lies in a given place);
// - in a tree more than kLevelsPerLook levels deep, the folders more than
//   kLevelsPerLook levels above the one being emptied are looked at once in
//   every ceil(depth / kLevelsPerLook) steps, so a move of one of them may
//   cost that many entries minus one before the walk sees it.
// A move that keeps a folder inside the tree stops the walk all the same.
class TTreeDeletion {
  public:
    TTreeDeletion(int parentFd, const std::string& name, const TTreeStepObserver& beforeStep)
        : parentFd_(parentFd), name_(name), beforeStep_(beforeStep) {}

    bool Run() {
        struct stat st;
        if (fstatat(parentFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!S_ISDIR(st.st_mode))
            return DeleteFileSharedAt(parentFd_, name_);
        if (!Enter(parentFd_, name_))
            return false;
        for (;;) {
            if (beforeStep_)
                beforeStep_();
            TTreeLevel& level = levels_.back();
            if (!level.Pending.empty()) {
                const std::string entry = std::move(level.Pending.back());
                level.Pending.pop_back();
                struct stat entrySt;
                if (fstatat(current_.Get(), entry.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0) {
                    // Gone meanwhile: nothing left to delete.
                    if (errno == ENOENT)
                        continue;
                    return false;
                }
                if (!InTree())
                    return false;
                if (S_ISDIR(entrySt.st_mode) ? !Enter(current_.Get(), entry)
                                             : !DeleteFileSharedAt(current_.Get(), entry))
                    return false;
                continue;
            }
            // Emptied: remove it from the folder above.
            const std::string emptied = level.Name;
            const struct stat emptiedSt = level.Status;
            if (levels_.size() == 1) {
                current_.Reset();
                return StillNamed(parentFd_, emptied, emptiedSt) &&
                       unlinkat(parentFd_, emptied.c_str(), AT_REMOVEDIR) == 0;
            }
            TFileHandle up(openat(current_.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat upSt;
            // A folder moved elsewhere meanwhile has another folder above
            // it: the walk stops rather than delete anything there.
            if (!up || fstat(up.Get(), &upSt) != 0 ||
                !SameEntry(upSt, levels_[levels_.size() - 2].Status))
                return false;
            current_ = std::move(up);
            levels_.pop_back();
            if (!InTree() || !StillNamed(current_.Get(), emptied, emptiedSt) ||
                unlinkat(current_.Get(), emptied.c_str(), AT_REMOVEDIR) != 0)
                return false;
        }
    }

  private:
    bool Enter(int from, const std::string& folder) {
        TFileHandle dir(
            openat(from, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat dirSt;
        if (!dir || fstat(dir.Get(), &dirSt) != 0)
            return false;
        // The top is recorded before anything in it is read; a move that the
        // record waited for may have taken it away meanwhile.
        if (levels_.empty()) {
            removal_.emplace(dirSt);
            if (!StillNamed(from, folder, dirSt))
                return false;
        }
        TTreeLevel level{folder, dirSt, {}};
        // Names are read first: the folder is not changed while it is read.
        if (!ReadNames(dir.Get(), level.Pending))
            return false;
        levels_.push_back(std::move(level));
        current_ = std::move(dir);
        return true;
    }

    // "..", "../.." and so on, `levels` times ("." for none).
    const char* UpPath(size_t levels) {
        static const std::string kUp = [] {
            std::string up = "..";
            for (size_t i = 1; i < kLevelsPerLook; ++i) up += "/..";
            return up;
        }();
        if (levels == 0)
            return ".";
        path_.assign(kUp, 0, 3 * levels - 1);
        return path_.c_str();
    }

    // Whether the folder `levels` up from `fd` is (still) `expected`.
    bool Above(int fd, size_t levels, const struct stat& expected) {
        struct stat now;
        return fstatat(fd, UpPath(levels), &now, 0) == 0 && SameEntry(now, expected);
    }

    // Whether every folder from the one the walk stands in up to the top
    // still lies in the one above it, and the top in its folder under its
    // name.
    bool InTree() {
        const struct stat& top = levels_.front().Status;
        if (!StillNamed(parentFd_, name_, top))
            return false;
        size_t depth = levels_.size() - 1;
        if (depth <= kLevelsPerLook)
            return Above(current_.Get(), depth, top);
        // Deep down: the nearest levels at every step, the whole chain once
        // in so many steps that each step costs about the same.
        if (++stepsSinceWholeChain_ < (depth + kLevelsPerLook - 1) / kLevelsPerLook)
            return Above(current_.Get(), kLevelsPerLook, levels_[depth - kLevelsPerLook].Status);
        stepsSinceWholeChain_ = 0;
        TFileHandle held;
        int from = current_.Get();
        while (depth > kLevelsPerLook) {
            depth -= kLevelsPerLook;
            TFileHandle up(openat(from, UpPath(kLevelsPerLook), O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat upSt;
            if (!up || fstat(up.Get(), &upSt) != 0 || !SameEntry(upSt, levels_[depth].Status))
                return false;
            held = std::move(up);
            from = held.Get();
        }
        return Above(from, depth, top);
    }

    const int parentFd_;
    const std::string name_;
    const TTreeStepObserver& beforeStep_;
    std::vector<TTreeLevel> levels_;
    TFileHandle current_;
    std::optional<TTreeRemovals::TGuard> removal_;
    std::string path_;
    size_t stepsSinceWholeChain_ = 0;
};

// Records why a move failed, when the caller asks, and returns the
// failure's text. The reason is taken by the caller right after the call
// that failed, before any text is built.
std::string Failed(TMoveFailure* failure, const std::string& text, bool atSource, int error) {
    if (failure != nullptr) {
        failure->Error = error;
        failure->AtSource = atSource;
    }
    return text;
}

// Whether a failed rename concerns its target: the system does not say
// which side a reason belongs to.
bool AtTarget(int error, const TParentEntry& to) {
    switch (error) {
        case EEXIST:
        case ENOTEMPTY:
        case ENAMETOOLONG:  // the source's name exists, so it is not too long
        case EXDEV:
        case ENOSPC:
        case EDQUOT:
        case EMLINK:
            return true;
        case EACCES:
        case EPERM:
            return faccessat(to.Dir.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0;
        default:
            return false;
    }
}

bool IsSpecialFile(mode_t mode) {
    return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

// A path that leads through a link out of the root names nothing the user
// may see: it counts as missing.
int ResolutionError(int error) {
    return error == EXDEV ? ENOENT : error;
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
    struct stat st;
    if (EntryKind(entry, &st) != TLocalKind::lkFile)
        return false;
    if (S_ISLNK(st.st_mode) && LeadsOutOfRoot(entry.Root.Get(), path.Relative()))
        return false;
    return DeleteFileSharedAt(entry.Dir.Get(), entry.Name);
}

bool DeleteDirTree(const TLocalPath& dir, const TTreeStepObserver& beforeStep) {
    TParentEntry entry;
    if (!OpenParentEntry(dir, entry))
        return false;
    struct stat st;
    TLocalKind kind = EntryKind(entry, &st);
    if (kind == TLocalKind::lkNone)
        return false;
    if (S_ISLNK(st.st_mode))
        return !LeadsOutOfRoot(entry.Root.Get(), dir.Relative()) &&
               DeleteFileSharedAt(entry.Dir.Get(), entry.Name);
    if (kind != TLocalKind::lkDirectory)
        return false;
    return TTreeDeletion(entry.Dir.Get(), entry.Name, beforeStep).Run();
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
    if (!OpenParentEntry(destination, target)) {
        const int error = ResolutionError(errno);
        return Failed(
            failure,
            "Impossible car le dossier nommé " + LocalFolderOf(destinationText) + "est introuvable",
            false, error);
    }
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
    if (!OpenParentEntry(source, origin)) {
        const int error = ResolutionError(errno);
        return Failed(failure, copyError, true, error);
    }
    struct stat sourceSt;
    // A FIFO, a device or a socket has no content to copy.
    if (EntryKind(origin, &sourceSt) == TLocalKind::lkFile && IsSpecialFile(sourceSt.st_mode)) {
        if (failure != nullptr)
            failure->SpecialFile = true;
        return Failed(failure, copyError, true, EPERM);
    }
    int sourceFd = OpenRegularForRead(origin.Dir.Get(), origin.Name, sourceSt);
    if (sourceFd < 0) {
        const int error = errno;
        return Failed(failure, copyError, true, error);
    }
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
    if (!MD5FileDescriptor(sourceFd, sourceDigest)) {
        const int error = errno;
        return Failed(failure, copyError, true, error);
    }

    TFileHandle copy(openat(target.Dir.Get(), target.Name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            sourceSt.st_mode & 07777));
    if (!copy) {
        const int error = errno;
        return Failed(failure, copyError, false, error);
    }
    // Only the entry that this call created goes, never one that took its
    // name meanwhile.
    auto dropCopy = [&] {
        struct stat copySt;
        if (fstat(copy.Get(), &copySt) == 0 && StillNamed(target.Dir.Get(), target.Name, copySt))
            unlinkat(target.Dir.Get(), target.Name.c_str(), 0);
        copy.Reset();
    };
    if (!CopyContent(sourceFd, copy.Get()) || fsync(copy.Get()) != 0) {
        const int error = errno;
        dropCopy();
        return Failed(failure, copyError, false, error);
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
    // The root itself has no folder above it within the root (EBUSY).
    if (!OpenParentEntry(source, from)) {
        const int error = ResolutionError(errno);
        return Failed(failure, unknown, true, error);
    }
    if (!OpenParentEntry(destination, to)) {
        const int error = ResolutionError(errno);
        return Failed(failure, unknown, false, error);
    }
    // Checked and moved under the shared gate: a tree delete that starts
    // meanwhile waits for the move, other moves do not.
    const TTreeRemovals::TMoveCheck removals;
    int error = 0;
    switch (removals.PlaceOf(from.Dir.Get(), from.Name, error)) {
        case TTreeRemovals::TPlace::Free:
            break;
        case TTreeRemovals::TPlace::BeingRemoved: {
            const std::string text = Failed(
                failure, "Impossible car le dossier " + sourceText + " est en cours de suppression",
                true, EBUSY);
            if (failure != nullptr)
                failure->BeingRemoved = true;
            return text;
        }
        case TTreeRemovals::TPlace::Unknown:
            return Failed(failure, unknown, true, error);
    }
    if (renameat2(from.Dir.Get(), from.Name.c_str(), to.Dir.Get(), to.Name.c_str(),
                  RENAME_NOREPLACE) != 0) {
        error = errno;
        return Failed(failure, unknown, !AtTarget(error, to), error);
    }
    return std::string();
}
