// The test host's listing: fills the listing collection from the local
// folder behind an FTP path, the way the service does (every entry of the
// folder, "." and ".." included, with its kind, size and local time).
#pragma once

#include <string>

#include "FTPListOutput.h"
#include "FtpTestHost.h"

// Appends the entries of the folder `localPath`, or the entry of the file
// `localPath`; raises EFTPServerException "<ftpPath>: No such file or
// directory" when there is neither.
void FillListingFromFolder(const std::string& localPath, const std::string& ftpPath,
                           TFTPListOutput& listing);

// Assigns the host's OnListDirectory to the fill above.
void InstallListingEvent(TFtpTestHost& host);
