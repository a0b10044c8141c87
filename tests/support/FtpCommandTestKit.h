// Helpers for wire tests of single FTP commands against the test host:
// server configurations like the service's (and the FEAT reply they give),
// and a passive data connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FTPServer.h"
#include "FtpTestHost.h"
#include "LoopbackClient.h"

// The events the service assigns (each doing nothing here) and none other;
// Unix listings, no optional MLSx facts, the host's own "MD5" item placed
// ahead of the command table. Call before the first Start().
void ConfigureLikeTheService(TFTPServer& server);

// The FEAT reply of a server configured like the service.
inline const std::vector<std::string> kServiceFeatReply = {
    "211-Extensions supported:",
    " EPRT",
    " EPSV",
    " LIST -laT",
    " MLSD",
    " MLST size*;Type*;Modify*;",
    " REST STREAM",
    " SITE ZONE",
    " SIZE",
    " SPSV",
    " STAT -laT",
    " TVFS",
    " Compliance Level: 20020901 (IETF mlst-16)",
    "211 End of extentions."};

// Clears every event that HELP, FEAT or the SITE and checksum commands look at.
void ClearOptionalEvents(TFTPServer& server);

// Sends `line` and returns the reply's wire lines.
std::vector<std::string> Ask(TLoopbackClient& client, const std::string& line);

// PASV on `control`, then a connection to the port it names.
std::unique_ptr<TLoopbackClient> OpenPassiveData(TLoopbackClient& control);
