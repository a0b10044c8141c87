#include "ParameterSave.h"

#include <algorithm>

#include "BindingRows.h"
#include "IniFile.h"
#include "RunTime.h"

namespace {

// Sections of the file's own; a user of one of these names shares it.
const char* const kFixedSections[] = {"FTP", "TIMER", "USERNAMES", "BINDINGS"};

bool IsFixedSection(const std::string& name) {
    return std::any_of(std::begin(kFixedSections), std::end(kFixedSections),
                       [&](const char* fixed) { return SameText(name, fixed); });
}

bool HasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127;
    });
}

// Text that can stand as a key name, or in "[...]" as a section name, and read
// back as itself: no "=" (ends a key name), no brackets (start or end a
// section line), no leading ";" (a comment), no control character, and no
// blanks around it (they are not part of a name).
bool IsStorableName(const std::string& text) {
    return !text.empty() && Trim(text) == text && text.find_first_of("=[]") == std::string::npos &&
           text.front() != ';' && !HasControlCharacter(text);
}

std::string WithTrailingDelimiter(const std::string& path) {
    if (!path.empty() && path.back() == '/') {
        return path;
    }
    return path + "/";
}

}  // namespace

bool IsStorableUserName(const std::string& name) {
    // A user named after [USERNAMES] or [BINDINGS] would put its PASSWORD and
    // ROOTPATH lines among the user names or the bindings.
    return IsStorableName(name) && !SameText(name, "USERNAMES") && !SameText(name, "BINDINGS");
}

bool IsStorableBindingIP(const std::string& ip) {
    return IsStorableName(ip) && ip.find(':') == std::string::npos;
}

void WriteParameterFile(const std::string& path, const TFTPPARAM& p,
                        const TRemovedEntries& removed) {
    TIniFile ini(path);

    ini.WriteString("FTP", "ACTIF", p.ACTIF);
    ini.WriteString("FTP", "PORT", p.PORT);
    ini.WriteString("FTP", "LOG", p.LOG);
    ini.WriteString("FTP", "TIMEOUT", p.TIMEOUT);
    ini.WriteString("FTP", "ALLOWANONYMOUS", p.ALLOWANONYMOUS);
    ini.WriteString("FTP", "DEFAULTDATAPORT", p.DEFAULTDATAPORT);
    ini.WriteString("FTP", "PASSWORDATTEMPTS", p.PASSWORDATTEMPTS);
    ini.WriteString("FTP", "PERMITCCC", p.PERMITCCC);
    ini.WriteString("FTP", "REQUIREPASVFROMESAMEIP", p.REQUIREPASVFROMESAMEIP);
    ini.WriteString("FTP", "REQUIREPORTFROMESAMEIP", p.REQUIREPORTFROMESAMEIP);
    ini.WriteString("FTP", "MAXCONNECTIONS", p.MAXCONNECTIONS);
    ini.WriteString("FTP", "PASVBOUNDPORTMIN", p.PASVBOUNDPORTMIN);
    ini.WriteString("FTP", "PASVBOUNDPORTMAX", p.PASVBOUNDPORTMAX);

    ini.WriteString("TIMER", "ACTIF", p.TIMERACTIF);
    ini.WriteString("TIMER", "PORT", p.TIMERPORT);

    for (const TFTPUSERPARAM& user : p.USERS) {
        ini.WriteString("USERNAMES", user.USERNAME, "");
        ini.WriteString(user.USERNAME, "PASSWORD", user.PASSWORD);
        ini.WriteString(user.USERNAME, "ROOTPATH", WithTrailingDelimiter(user.ROOTPATH));
    }

    for (const std::string& binding : p.BINDINGS) {
        std::string ip;
        std::string port;
        if (SplitBindingRowText(binding, ip, port) && HasBindingAddress(ip)) {
            ini.WriteString("BINDINGS", ip, port);
        }
    }

    // Entries removed in the window leave the file, or the next read by the
    // editor or the service would bring them back; a name still in use stays.
    for (const std::string& name : removed.UserNames) {
        const bool inUse = std::any_of(p.USERS.begin(), p.USERS.end(), [&](const TFTPUSERPARAM& u) {
            return SameText(u.USERNAME, name);
        });
        if (inUse || name.empty()) {
            continue;
        }
        ini.DeleteKey("USERNAMES", name);
        if (IsFixedSection(name)) {
            ini.DeleteKey(name, "PASSWORD");
            ini.DeleteKey(name, "ROOTPATH");
        } else {
            ini.EraseSection(name);
        }
    }
    for (const std::string& key : removed.BindingKeys) {
        const bool inUse =
            std::any_of(p.BINDINGS.begin(), p.BINDINGS.end(), [&](const std::string& b) {
                std::string ip;
                std::string port;
                return SplitBindingRowText(b, ip, port) && SameText(ip, key);
            });
        if (!inUse) {
            ini.DeleteKey("BINDINGS", key);
        }
    }

    // The writes reach the disk here; a failure is reported, not swallowed.
    ini.UpdateFile();
}
