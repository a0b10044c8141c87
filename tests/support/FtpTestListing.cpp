/*
 * Fills a TFTPListOutput from the local file system. FillListingFromFolder stats the path. For a
 * non-folder it adds one entry named after the last path part; for a folder it adds one entry per
 * readdir result. InstallListingEvent hooks it into the host's OnListDirectory, which first maps
 * each FTP path to its local path.
 */
#include "FtpTestListing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "FTPPathHelpers.h"

namespace {

// A folder's size is always reported as 0 whatever st_size says, and the modification time goes
// from Unix seconds to a date-time and then to local time.
void AddEntry(TFTPListOutput& listing, const std::string& name, const struct stat& info) {
    TFTPListOutputItem& item = listing.AddListItem();
    const bool directory = S_ISDIR(info.st_mode);
    item.EntryKind = directory ? ekDirectory : ekFile;
    item.SetEntryName(name);
    item.EntrySize = directory ? 0 : static_cast<int64_t>(info.st_size);
    item.ModifiedLocal = UTCToLocal(UnixToDateTime(static_cast<int64_t>(info.st_mtime)));
}

}  // namespace

void FillListingFromFolder(const std::string& localPath, const std::string& ftpPath,
                           TFTPListOutput& listing) {
    struct stat info {};
    if (stat(localPath.c_str(), &info) != 0) {
        // The message names the FTP path the client asked for, never the local path it maps to.
        throw EFTPServerException(Format("%s: No such file or directory", {ftpPath}));
    }
    if (!S_ISDIR(info.st_mode)) {
        // Trailing slashes are dropped so PathNamePart sees the last name, e.g. "/tmp/a.txt//"
        // becomes "/tmp/a.txt"; the size check keeps a lone "/" intact.
        std::string trimmed = localPath;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        AddEntry(listing, PathNamePart(trimmed), info);
        return;
    }
    // closedir runs as the deleter whenever the function leaves with an open handle, including
    // when a later call throws.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(localPath.c_str()), closedir);
    if (!folder) {
        throw EFTPServerException(Format("%s: No such file or directory", {ftpPath}));
    }
    std::string base = localPath;
    // The separator is added only when missing, so each entry name can be appended directly.
    if (base.empty() || base.back() != '/')
        base += "/";
    while (dirent* entry = readdir(folder.get())) {
        struct stat entryInfo {};
        // lstat describes a link itself rather than its target, so a symbolic link is listed as a
        // file with the link's own size; an entry that cannot be stated, e.g. one removed after
        // readdir, is skipped.
        if (lstat((base + entry->d_name).c_str(), &entryInfo) != 0)
            continue;
        AddEntry(listing, entry->d_name, entryInfo);
    }
}

void InstallListingEvent(TFtpTestHost& host) {
    host.Server.OnListDirectory = [](TFTPServerContext& context, const std::string& path,
                                     TFTPListOutput& listing, const std::string&,
                                     const std::string&) {
        // The last two string parameters are ignored; the listing is labelled for errors with the
        // FTP path while the folder read is the local one.
        FillListingFromFolder(TFtpTestHost::LocalPath(context, path), path, listing);
    };
}
