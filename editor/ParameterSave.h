// Writing the editor's parameter set into the parameter file.
#pragma once

#include <string>
#include <vector>

#include "ParameterFile.h"

// Users and bindings taken out of the grids since the last save: their lines
// must leave the file, or the next read would bring them back.
struct TRemovedEntries {
    std::vector<std::string> UserNames;
    std::vector<std::string> BindingKeys;
    bool Empty() const { return UserNames.empty() && BindingKeys.empty(); }
};

// Splits a binding text at its first ":", else at its first "="; false when it
// holds neither.
bool SplitBinding(const std::string& binding, std::string& ip, std::string& port);

// The [BINDINGS] key under which a binding text is written.
std::string BindingKey(const std::string& binding);

// Whether a text can be stored as a user name, that is as a key of [USERNAMES]
// and as a section name, without changing how the rest of the file reads.
bool IsStorableUserName(const std::string& name);
// Whether a text can be stored as the IP key of a [BINDINGS] line.
bool IsStorableBindingIP(const std::string& ip);

// Writes `p` into the profile file at `path`: [FTP], [TIMER], every user and
// every binding, in that order; then removes the keys and sections of the
// removed entries that no remaining user or binding uses. Raises the profile
// layer's EIniFileException when the file cannot be written.
void WriteParameterFile(const std::string& path, const TFTPPARAM& p,
                        const TRemovedEntries& removed);
