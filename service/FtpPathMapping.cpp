#include "FtpPathMapping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "FTPListOutput.h"
#include "FTPPathHelpers.h"
#include "FTPServer.h"
#include "HugeBlock.h"
#include "KeySort.h"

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

// One entry's values from its status. The UTC time goes along with the
// local one, so that the facts need no conversion back from local time
// (which a change of season would get wrong by an hour). The permissions are
// the entry's own, so that a copy made from the listing can be used as the
// original can.
TFTPListEntry StatusEntry(uint32_t mode, int64_t size, int64_t modified) {
    const bool isDir = S_ISDIR(mode);
    const TDateTime utc = ListingTimeUtc(modified);
    return {{},  isDir ? ekDirectory : ekFile,      isDir ? 0 : size, UTCToLocal(utc),
            utc, static_cast<int32_t>(mode & 07777)};
}

void AddStatusEntry(TFTPListOutput& listing, std::string_view name, const struct stat& st) {
    const TFTPListEntry entry = StatusEntry(st.st_mode, st.st_size, st.st_mtim.tv_sec);
    AddListingItem(listing, name, entry.Kind == ekDirectory ? kListingDirectory : kListingFile,
                   entry.ModifiedLocal, entry.Size, entry.ModifiedUtc, entry.Mode);
}

// An entry whose status is to be read: its inode number from the folder's
// read, its name as the listing keeps it, and its place there.
struct TUnread {
    uint64_t Inode;
    const char* Name;
    uint32_t Length;  // of the name
    uint32_t Place;
};

// What the status of the entry at Place says.
struct TStatusRead {
    int64_t Size;
    int64_t Modified;  // seconds since 1970
    uint32_t Place;
    uint16_t Mode;  // type and permissions
    // Not shown: the entry went while the folder was read, or it leads out
    // of the root.
    bool Gone;
};
static_assert((S_IFMT | 07777) <= UINT16_MAX, "a file's type and permissions fit its Mode");

// How many records of an array that is read once make a huge page: the
// step at which the pages read are given back.
template <class Record>
constexpr size_t ReleaseStep() {
    return THugeBlock::kSize / sizeof(Record);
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
    // Every entry is added as the folder gives it; the status of those that
    // need one is read afterwards in the order of their inode numbers, the
    // order the file system keeps them in: in a large folder far faster than
    // the folder's own order, which scatters the reads.
    TKeySortSpare<TUnread> unread;
    TFileHandle target;
    while (struct dirent* entry = stream.Next()) {
        const std::string_view name = entry->d_name;
        if (!NameReached(server, name))
            continue;
        // A link is opened, even for names alone, to learn where it leads.
        if (listing.NamesOnly && entry->d_type == DT_LNK &&
            !OpenShownTarget(root.Get(), prefix + std::string(name), target))
            continue;
        const int place = listing.Count();
        AddListingItem(listing, name, entry->d_type == DT_DIR ? kListingDirectory : kListingFile, 0,
                       0);
        // A listing of names alone needs no entry's status: the folder's read
        // tells a folder from anything else.
        if (!listing.NamesOnly || entry->d_type == DT_UNKNOWN) {
            const std::string_view kept = listing.NameAt(place);
            unread.push_back({entry->d_ino, kept.data(), static_cast<uint32_t>(kept.size()),
                              static_cast<uint32_t>(place)});
        }
    }
    if (unread.empty())
        return true;
    {
        TKeySortSpare<TUnread> spare;
        SortByKey(
            unread.data(), unread.data() + unread.size(),
            [](const TUnread& entry) { return entry.Inode; }, false, spare);
    }
    // Each status goes to an array of its own while the pages of the
    // entries read are given back: the two together take about the room of
    // one. The names are asked for a few reads ahead.
    TKeySortSpare<TStatusRead> statuses;
    statuses.reserve(unread.size());
    constexpr size_t kAhead = 8;
    char statName[NAME_MAX + 1];
    for (size_t k = 0; k < unread.size(); ++k) {
        if (k + kAhead < unread.size())
            __builtin_prefetch(unread[k + kAhead].Name);
        if (k % ReleaseStep<TUnread>() == 0)
            ReleasePages(unread.data(), unread.data() + k);
        const TUnread& entry = unread[k];
        const std::string_view name(entry.Name, entry.Length);
        // Above the root there is nothing to show: its ".." is the root again.
        const std::string_view shown = name == ".." && dir.IsRoot() ? "." : name;
        std::memcpy(statName, shown.data(), shown.size());
        statName[shown.size()] = '\0';
        struct stat st;
        bool leftOut = fstatat(dirFd, statName, &st, AT_SYMLINK_NOFOLLOW) != 0;
        if (!leftOut && S_ISLNK(st.st_mode)) {
            // Out of the root: shown nowhere.
            leftOut = !OpenShownTarget(root.Get(), prefix + std::string(name), target);
            struct stat targetSt;
            if (!leftOut && target && fstat(target.Get(), &targetSt) == 0)
                st = targetSt;
        }
        statuses.push_back(leftOut
                               ? TStatusRead{0, 0, entry.Place, 0, true}
                               : TStatusRead{static_cast<int64_t>(st.st_size),
                                             static_cast<int64_t>(st.st_mtim.tv_sec), entry.Place,
                                             static_cast<uint16_t>(st.st_mode), false});
    }
    unread = TKeySortSpare<TUnread>();
    // The results go to the entries in the folder's order, from its end, the
    // results giving back their memory as the entries' values take theirs.
    TKeySortSpare<TStatusRead> spare;
    SortByKey(
        statuses.data(), statuses.data() + statuses.size(),
        [](const TStatusRead& status) { return uint64_t{status.Place}; }, false, spare);
    std::vector<uint32_t> gone;
    for (size_t k = statuses.size(); k-- > 0;) {
        const TStatusRead& status = statuses[k];
        if (status.Gone)
            gone.push_back(status.Place);
        else
            listing.SetEntryValues(static_cast<int>(status.Place),
                                   StatusEntry(status.Mode, status.Size, status.Modified));
        if (k % ReleaseStep<TStatusRead>() == 0)
            ReleasePages(statuses.data() + k, statuses.data() + statuses.size());
    }
    std::reverse(gone.begin(), gone.end());
    listing.DropEntries(gone);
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
