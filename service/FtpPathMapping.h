// FTP paths as the engine hands them to the host, mapped onto the user's
// root folder so that no mapped path leaves it; and the fill of a listing
// from a local directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "LocalPath.h"
#include "RunTime.h"

class TFTPListOutput;
class TFTPServer;

// `path` alone resolved by the engine's rule (ResolvePath): never above
// "/", never empty; a trailing "/" stays.
std::string NormalizeFtpPath(const std::string& path);

// "/" for an empty path; the path when it ends with "/"; else path + "/".
std::string IncludeTrailingSlash(const std::string& path);

// `path` made absolute against `base` and normalised: the engine's
// resolution itself, so that host and engine can never disagree on which
// file a path names.
std::string ResolveFtpPath(const std::string& base, const std::string& path);

// The local path beneath `root` (with or without a trailing "/") that
// `path`, resolved against `currentDir`, names.
TLocalPath FtpPathToLocalPath(const std::string& root, const std::string& currentDir,
                              const std::string& path);
// Its text.
std::string FtpPathToLocal(const std::string& root, const std::string& currentDir,
                           const std::string& path);

// Entry kinds of AddListingItem.
constexpr int kListingDirectory = 0;
constexpr int kListingFile = 1;

// Appends one entry to a listing, compactly; `modifiedUtc`, when not 0, is
// the same moment in UTC; `mode`, when not -1, its permission bits.
void AddListingItem(TFTPListOutput& listing, std::string_view name, int kind,
                    TDateTime modifiedLocal, int64_t size, TDateTime modifiedUtc = 0,
                    int32_t mode = -1);

// Whether the client paths of `server` can name an entry called `name`:
// its path processing keeps the name whole, and the name holds no control
// character, which the host refuses in every path. A listing shows no other
// name, so that each name it shows leads a command to that same entry.
bool IsReachableName(const TFTPServer& server, std::string_view name);

// Appends one item per entry of the directory `dir` (which must exist), in
// the order the system reports them, "." and ".." included, leaving out
// every name that the client paths of `server` cannot reach. A link whose
// target stays beneath the root is shown as its target; a link that leads
// out of the root is left out, as every command finds nothing there; a
// link whose target is missing is shown as the link itself. False when the
// directory cannot be read.
bool FillListing(const TLocalPath& dir, const TFTPServer& server, TFTPListOutput& listing);

// Appends the one item of the file or directory that `path` names, under
// `name`, by the same rules as a listing. False when nothing is there.
bool AddObjectItem(const TLocalPath& path, const std::string& name, TFTPListOutput& listing);

// Modification time (UTC) as the listing shows it: in whole steps of two
// seconds.
TDateTime ListingTimeUtc(int64_t unixSeconds);
