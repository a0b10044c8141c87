#include "FtpPathMapping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FTPListOutput.h"
#include "FTPPathHelpers.h"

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

TDateTime ListingTime(int64_t unixSeconds) {
    int64_t even = unixSeconds - (((unixSeconds % 2) + 2) % 2);
    return UTCToLocal(UnixToDateTime(even));
}

void AddListingItem(TFTPListOutput& listing, const std::string& name, int kind,
                    TDateTime modifiedLocal, int64_t size) {
    TFTPListOutputItem& item = listing.AddListItem();
    item.EntryKind = kind == kListingDirectory ? ekDirectory : ekFile;
    item.SetEntryName(name);
    item.EntrySize = size;
    item.ModifiedLocal = modifiedLocal;
}

bool FillListing(const TLocalPath& dir, TFTPListOutput& listing) {
    TFileHandle root = OpenRootDirectory(dir.Root);
    if (!root)
        return false;
    std::string relative = dir.Relative();
    int fd = OpenBeneathAt(root.Get(), relative, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    DIR* stream = fdopendir(fd);
    if (!stream) {
        close(fd);
        return false;
    }
    const int dirFd = dirfd(stream);
    const std::string prefix = relative == "." ? std::string() : IncludeTrailingSlash(relative);
    while (struct dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        struct stat st;
        // Above the root there is nothing to show: its ".." is the root again.
        const char* statName = (name == ".." && dir.IsRoot()) ? "." : name.c_str();
        if (fstatat(dirFd, statName, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            // Only a target inside the root may show through the link.
            TFileHandle target(OpenBeneathAt(root.Get(), prefix + name, O_PATH));
            struct stat targetSt;
            if (target && fstat(target.Get(), &targetSt) == 0)
                st = targetSt;
        }
        const bool isDir = S_ISDIR(st.st_mode);
        AddListingItem(listing, name, isDir ? kListingDirectory : kListingFile,
                       ListingTime(st.st_mtim.tv_sec),
                       isDir ? 0 : static_cast<int64_t>(st.st_size));
    }
    closedir(stream);
    return true;
}
