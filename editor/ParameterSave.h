// Writing the editor's parameter set into the parameter file.
#pragma once

#include <string>
#include <vector>

#include "ParameterFile.h"

// Users and bindings taken out of the grids since the last save: their lines
// must leave the file, or the next read would bring them back.
struct TRemovedEntries {
    std::vector<std::string> UserNames;
    std::vector<std::string> BindingKeys;  // the IP of each removed row
    bool Empty() const { return UserNames.empty() && BindingKeys.empty(); }
};

// Whether a text can be stored as a user name, that is as a key of [USERNAMES]
// and as a section name, without changing how the rest of the file reads.
bool IsStorableUserName(const std::string& name);
// Whether a text can be stored as the IP key of a [BINDINGS] line.
bool IsStorableBindingIP(const std::string& ip);

// Writes `p` into the profile file at `path`: [FTP], [TIMER], every user and
// every binding, in that order; then removes the keys and sections of the
// removed entries that no remaining user or binding uses. The bindings are
// texts of grid rows (BindingRowText); one without an address for the service
// is not written, so that its own line stays as it stands. Raises the profile
// layer's EIniFileException when the file cannot be written.
void WriteParameterFile(const std::string& path, const TFTPPARAM& p,
                        const TRemovedEntries& removed);
