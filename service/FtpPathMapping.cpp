#include "FtpPathMapping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FTPListOutput.h"
#include "FTPPathHelpers.h"
#include "FTPServer.h"

std::string NormalizeFtpPath(const std::string& path) {
    return ResolvePath("/", path);
}

std::string IncludeTrailingSlash(const std::string& path) {
    if (path.empty())
        return "/";
    if (path.back() == '/')
        return path;
    return path + "/";
}

std::string ResolveFtpPath(const std::string& base, const std::string& path) {
    return ResolvePath(base, path);
}

TLocalPath FtpPathToLocalPath(const std::string& root, const std::string& currentDir,
                              const std::string& path) {
    TLocalPath local;
    local.Root = root;
    if (!local.Root.empty() && local.Root.back() == '/')
        local.Root.pop_back();
    local.FtpPath = ResolveFtpPath(currentDir, path);
    return local;
}

std::string FtpPathToLocal(const std::string& root, const std::string& currentDir,
                           const std::string& path) {
    return FtpPathToLocalPath(root, currentDir, path).Text();
}

TDateTime ListingTimeUtc(int64_t unixSeconds) {
    return UnixToDateTime(unixSeconds - (((unixSeconds % 2) + 2) % 2));
}

void AddListingItem(TFTPListOutput& listing, std::string_view name, int kind,
                    TDateTime modifiedLocal, int64_t size, TDateTime modifiedUtc, int32_t mode) {
    listing.AddEntry({name, kind == kListingDirectory ? ekDirectory : ekFile, size, modifiedLocal,
                      modifiedUtc, mode});
}

namespace {

// One entry from its status. The UTC time goes along with the local one, so
// that the facts need no conversion back from local time (which a change of
// season would get wrong by an hour). The permissions are the entry's own,
// so that a copy made from the listing can be used as the original can.
void AddStatusEntry(TFTPListOutput& listing, std::string_view name, const struct stat& st) {
    const bool isDir = S_ISDIR(st.st_mode);
    const TDateTime utc = ListingTimeUtc(st.st_mtim.tv_sec);
    AddListingItem(listing, name, isDir ? kListingDirectory : kListingFile, UTCToLocal(utc),
                   isDir ? 0 : static_cast<int64_t>(st.st_size), utc,
                   static_cast<int32_t>(st.st_mode & 07777));
}

// Opens beneath the root what the entry at `relative` shows in a listing:
// a link is followed as long as its target stays beneath the root. False
// when the path leads out of the root (EXDEV, an absolute link included):
// every command finds nothing there, so no listing shows it. Otherwise
// `target` stays empty (errno set) where nothing can be opened, as for a
// link whose target is missing.
bool OpenShownTarget(int rootFd, const std::string& relative, TFileHandle& target) {
    const int fd = OpenBeneathAt(rootFd, relative, O_PATH);
    const int error = errno;
    target.Reset(fd);
    errno = error;
    return fd >= 0 || error != EXDEV;
}

// IsReachableName, inlined where a listing tests every name.
inline bool NameReached(const TFTPServer& server, std::string_view name) {
    return !HasControlCharacters(name) && server.ReachesEntryName(name);
}

}  // namespace

bool IsReachableName(const TFTPServer& server, std::string_view name) {
    return NameReached(server, name);
}

bool FillListing(const TLocalPath& dir, const TFTPServer& server, TFTPListOutput& listing) {
    TFileHandle root = OpenRootDirectory(dir.Root);
    if (!root)
        return false;
    std::string relative = dir.Relative();
    TDirStream stream(TFileHandle(OpenBeneathAt(root.Get(), relative, O_RDONLY | O_DIRECTORY)));
    if (!stream)
        return false;
    const int dirFd = stream.Fd();
    const std::string prefix = relative == "." ? std::string() : IncludeTrailingSlash(relative);
    TFileHandle target;
    while (struct dirent* entry = stream.Next()) {
        const std::string_view name = entry->d_name;
        if (!NameReached(server, name))
            continue;
        // A listing of names alone needs no entry's status: the folder's read
        // tells a folder from anything else, and only a link is opened, to
        // learn where it leads.
        if (listing.NamesOnly && entry->d_type != DT_UNKNOWN) {
            if (entry->d_type == DT_LNK &&
                !OpenShownTarget(root.Get(), prefix + std::string(name), target))
                continue;
            AddListingItem(listing, name,
                           entry->d_type == DT_DIR ? kListingDirectory : kListingFile, 0, 0);
            continue;
        }
        struct stat st;
        // Above the root there is nothing to show: its ".." is the root again.
        const char* statName = (name == ".." && dir.IsRoot()) ? "." : entry->d_name;
        if (fstatat(dirFd, statName, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            if (!OpenShownTarget(root.Get(), prefix + std::string(name), target))
                continue;
            struct stat targetSt;
            if (target && fstat(target.Get(), &targetSt) == 0)
                st = targetSt;
        }
        AddStatusEntry(listing, name, st);
    }
    return true;
}

bool AddObjectItem(const TLocalPath& path, const std::string& name, TFTPListOutput& listing) {
    TFileHandle root = OpenRootDirectory(path.Root);
    TFileHandle target;
    if (!root || !OpenShownTarget(root.Get(), path.Relative(), target))
        return false;
    struct stat st;
    if (target) {
        if (fstat(target.Get(), &st) != 0)
            return false;
    } else {
        // As in a listing, a link whose target is missing is shown as the
        // link itself; a trailing "/" names a directory only.
        TParentEntry entry;
        if (path.FtpPath.back() == '/' || !OpenParentEntry(path, entry) ||
            EntryKind(entry, &st) == TLocalKind::lkNone)
            return false;
    }
    AddStatusEntry(listing, name, st);
    return true;
}
