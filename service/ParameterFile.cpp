/*
 * Finds the parameter file, reads it into a fresh set of defaults, validates each entry and writes
 * the normalised values back. The registry value is tried first, then the default name beside the
 * program. ReadFlag and ReadNumber leave a field at its default unless the entry passes. An
 * invalid PORT or TIMEOUT turns the FTP server off, and an invalid TIMER PORT turns the timer off.
 * Users and bindings are read only while ACTIF is still "Y", and every value kept is written back
 * before UpdateFile.
 */
#include "ParameterFile.h"

#include <sys/stat.h>

#include <algorithm>

#include "EventLogWriter.h"
#include "IniFile.h"
#include "ProgramPath.h"
#include "Registry.h"
#include "RunTime.h"

const char* const ParameterRegistryKey = "\\Software\\quaylon";
const char* const ParameterRegistryValue = "inifilename";
const char* const DefaultParameterFileName = "quaylon.ini";

namespace {

// An empty path is false without a system call; stat follows links, and anything that is not a
// folder counts, not only a regular file.
bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The reader's entries; the editor's pass writes none.
class TReaderLog {
  public:
    explicit TReaderLog(bool enabled) : enabled_(enabled) {}
    void Write(const std::string& text, uint16_t type) const {
        if (enabled_)
            WriteEventLog(text, type);
    }

  private:
    bool enabled_;
};

// Flag rules: the value must be exactly `setter` to give `setter`.
void ReadFlag(const TIniFile& ini, const char* section, const char* key, const char* readDefault,
              const char* setter, std::string& field) {
    // A missing key reads as `readDefault`, and any text other than `setter` keeps the field. For
    // REQUIREPASVFROMESAMEIP, a missing key reads "Y", which is not "N", so the field stays "Y"; a
    // lowercase "n" also keeps "Y".
    if (ini.ReadString(section, key, readDefault) == setter)
        field = setter;
}

// Number rules: a number of at least `minimum` is stored in decimal; anything
// else keeps the field and tells the caller.
bool ReadNumber(const TIniFile& ini, const char* section, const char* key, int32_t minimum,
                std::string& field) {
    int32_t value;
    // The field's own text is the default for a missing key, so a missing PORT re-reads "21" and
    // passes. The value is stored in decimal, so a hexadecimal entry comes back in decimal when
    // written. A PORT of "0" fails the minimum of 1 and leaves "21".
    if (IsParameterNumber(ini.ReadString(section, key, field), value) && value >= minimum) {
        field = IntToStr(value);
        return true;
    }
    return false;
}

// The profile layer cannot write a NUL byte back into the file: an entry
// holding one is left out like any other invalid entry, so that such a file
// is still read instead of failing at the write-back.
bool HasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

}  // namespace

bool operator==(const TFTPPARAM& a, const TFTPPARAM& b) {
    return a.ACTIF == b.ACTIF && a.PORT == b.PORT && a.TIMEOUT == b.TIMEOUT &&
           a.PASSWORDATTEMPTS == b.PASSWORDATTEMPTS && a.TIMERACTIF == b.TIMERACTIF &&
           a.TIMERPORT == b.TIMERPORT && a.PERMITCCC == b.PERMITCCC &&
           a.REQUIREPASVFROMESAMEIP == b.REQUIREPASVFROMESAMEIP &&
           a.REQUIREPORTFROMESAMEIP == b.REQUIREPORTFROMESAMEIP &&
           a.MAXCONNECTIONS == b.MAXCONNECTIONS && a.PASVBOUNDPORTMIN == b.PASVBOUNDPORTMIN &&
           a.PASVBOUNDPORTMAX == b.PASVBOUNDPORTMAX && a.ALLOWANONYMOUS == b.ALLOWANONYMOUS &&
           a.DEFAULTDATAPORT == b.DEFAULTDATAPORT && a.USERS == b.USERS && a.BINDINGS == b.BINDINGS;
}

int64_t TimeoutMilliseconds(const TFTPPARAM& params) {
    int32_t seconds;
    if (!IsParameterNumber(params.TIMEOUT, seconds))
        return -1;
    // For example, "180" gives 180000. A negative TIMEOUT would give a negative result, but the
    // reader refuses any value below 0.
    return static_cast<int64_t>(seconds) * 1000;
}

bool SplitBinding(const std::string& binding, std::string& ip, std::string& port) {
    const size_t colon = binding.find(':');
    if (colon == std::string::npos)
        return false;
    ip = binding.substr(0, colon);
    port = binding.substr(colon + 1);
    return true;
}

bool HasBindingAddress(const std::string& ip) {
    // SplitBinding cuts at the first ":", so an IPv6 text such as "::1:21" yields an empty ip
    // here.
    return !ip.empty() && ip.front() != ':';
}

bool IsParameterNumber(const std::string& text, int32_t& value) {
    return TryStrToInt(text, value);
}

std::string GetParameterFileName(const std::string& programDirectory) {
    std::string path;
    try {
        TRegistry reg;
        // Opened read-only, so a missing key is not created on this path.
        if (reg.OpenKeyReadOnly(ParameterRegistryKey)) {
            path = reg.ReadString(ParameterRegistryValue);
            reg.CloseKey();
        }
    } catch (const std::exception&) {
        path.clear();  // an unreadable value is no value
    }
    // A recorded path whose file is gone falls back to the default name.
    if (!path.empty() && FileExists(path))
        return path;

    std::string dir = programDirectory.empty() ? ProgramDirectory() : programDirectory;
    // A program folder of "/" gives "/quaylon.ini", not "//quaylon.ini".
    path = (dir == "/" ? dir : dir + "/") + DefaultParameterFileName;
    if (!FileExists(path))
        return "";
    try {
        TRegistry reg;
        // The key is created if needed, and a path is recorded only when the default file exists.
        if (reg.OpenKey(ParameterRegistryKey, true)) {
            reg.WriteString(ParameterRegistryValue, path);
            reg.CloseKey();
        }
    } catch (const std::exception&) {
        // Not recorded; the file is found the same way next time.
    }
    return path;
}

void ReadParameters(TFTPPARAM& set, bool writeEventLog, const std::string& programDirectory,
                    std::vector<TBindingLine>* bindingLines) {
    TReaderLog log(writeEventLog);
    // Starting from a default set means nothing of a previous read survives into this one.
    set = TFTPPARAM{};
    if (bindingLines)
        bindingLines->clear();

    std::string path = GetParameterFileName(programDirectory);
    // An empty path also gives false. The return comes before any write, so no file is created.
    set.FILEFOUND = FileExists(path);
    if (!set.FILEFOUND) {
        log.Write("Fichier " + path + " manquant", EventLogError);
        return;
    }

    TIniFile ini(path);
    ReadFlag(ini, "FTP", "LOG", "N", "Y", set.LOG);
    ReadFlag(ini, "FTP", "ACTIF", "N", "Y", set.ACTIF);
    ReadFlag(ini, "FTP", "PERMITCCC", "N", "Y", set.PERMITCCC);
    ReadFlag(ini, "FTP", "ALLOWANONYMOUS", "N", "Y", set.ALLOWANONYMOUS);
    ReadFlag(ini, "FTP", "REQUIREPASVFROMESAMEIP", "Y", "N", set.REQUIREPASVFROMESAMEIP);
    ReadFlag(ini, "FTP", "REQUIREPORTFROMESAMEIP", "Y", "N", set.REQUIREPORTFROMESAMEIP);
    // A failed PORT keeps "21", so the write-back replaces the invalid entry with "21" while the
    // server stays off.
    if (!ReadNumber(ini, "FTP", "PORT", 1, set.PORT))
        set.ACTIF = "N";
    ReadNumber(ini, "FTP", "DEFAULTDATAPORT", 1, set.DEFAULTDATAPORT);
    ReadNumber(ini, "FTP", "PASSWORDATTEMPTS", 1, set.PASSWORDATTEMPTS);
    ReadNumber(ini, "FTP", "MAXCONNECTIONS", 1, set.MAXCONNECTIONS);
    ReadNumber(ini, "FTP", "PASVBOUNDPORTMIN", 1, set.PASVBOUNDPORTMIN);
    ReadNumber(ini, "FTP", "PASVBOUNDPORTMAX", 1, set.PASVBOUNDPORTMAX);
    if (!ReadNumber(ini, "FTP", "TIMEOUT", 0, set.TIMEOUT))
        set.ACTIF = "N";
    ReadFlag(ini, "TIMER", "ACTIF", "N", "Y", set.TIMERACTIF);
    // The minimum here is 0, and ToPort in the service accepts port 0.
    if (!ReadNumber(ini, "TIMER", "PORT", 0, set.TIMERPORT))
        set.TIMERACTIF = "N";

    const bool detailed = set.LOG == "Y";
    if (set.ACTIF == "Y") {
        TStringList names;
        ini.ReadSection("USERNAMES", names);
        if (detailed) {
            std::string text = "FTP USERNAMES:\r";
            for (const std::string& name : names) text += name + "\r\n";
            log.Write(text, EventLogSuccess);
        }
        for (const std::string& name : names) {
            // Each name listed in [USERNAMES] is read as its own section.
            std::string password = ini.ReadString(name, "PASSWORD", "");
            // The password itself never reaches the log.
            if (detailed) {
                log.Write("FTP PASSWORD (" + name + ") : " + (password.empty() ? "" : "****"),
                          EventLogSuccess);
            }
            // A user without a password is skipped before its root is read or logged.
            if (password.empty() || HasNul(name) || HasNul(password))
                continue;
            std::string root = ini.ReadString(name, "ROOTPATH", "");
            if (detailed)
                log.Write("FTP ROOTPATH (" + name + ") : " + root, EventLogSuccess);
            // The root must be an existing folder at the time of reading, or the user is dropped.
            if (!HasNul(root) && DirectoryExists(root))
                set.USERS.push_back(TFTPUSERPARAM{name, password, root});
        }
        // Without a single usable user, the FTP server is turned off.
        if (set.USERS.empty())
            set.ACTIF = "N";
    }

    if (set.ACTIF == "Y") {
        TStringList lines;
        ini.ReadSectionValues("BINDINGS", lines);
        for (int i = 0; i < lines.Count(); ++i) {
            if (lines[i].empty() || HasNul(lines[i]))
                continue;
            // "key=value" becomes "key:value", every "=" of the value too.
            std::string binding = lines[i];
            std::replace(binding.begin(), binding.end(), '=', ':');
            set.BINDINGS.push_back(binding);
            // Pushed at the same step as BINDINGS, so the indices of both lists match.
            if (bindingLines)
                bindingLines->push_back({lines.Names(i), lines.ValueFromIndex(i)});
        }
    }
    if (set.BINDINGS.empty())
        set.BINDINGS.push_back("0.0.0.0:" + set.PORT);

    ini.WriteString("FTP", "ACTIF", set.ACTIF);
    ini.WriteString("FTP", "PORT", set.PORT);
    ini.WriteString("FTP", "TIMEOUT", set.TIMEOUT);
    ini.WriteString("FTP", "LOG", set.LOG);
    ini.WriteString("FTP", "ALLOWANONYMOUS", set.ALLOWANONYMOUS);
    ini.WriteString("FTP", "DEFAULTDATAPORT", set.DEFAULTDATAPORT);
    ini.WriteString("FTP", "PASSWORDATTEMPTS", set.PASSWORDATTEMPTS);
    ini.WriteString("FTP", "PERMITCCC", set.PERMITCCC);
    ini.WriteString("FTP", "REQUIREPASVFROMESAMEIP", set.REQUIREPASVFROMESAMEIP);
    ini.WriteString("FTP", "REQUIREPORTFROMESAMEIP", set.REQUIREPORTFROMESAMEIP);
    ini.WriteString("FTP", "MAXCONNECTIONS", set.MAXCONNECTIONS);
    ini.WriteString("FTP", "PASVBOUNDPORTMIN", set.PASVBOUNDPORTMIN);
    ini.WriteString("FTP", "PASVBOUNDPORTMAX", set.PASVBOUNDPORTMAX);
    ini.WriteString("TIMER", "ACTIF", set.TIMERACTIF);
    ini.WriteString("TIMER", "PORT", set.TIMERPORT);
    // Only the users that were kept are written; nothing here erases the entries of users that
    // were skipped.
    for (const TFTPUSERPARAM& user : set.USERS) {
        ini.WriteString("USERNAMES", user.USERNAME, "");
        ini.WriteString(user.USERNAME, "PASSWORD", user.PASSWORD);
        ini.WriteString(user.USERNAME, "ROOTPATH", user.ROOTPATH);
    }
    // A binding without an address (an IPv6 line such as "::1=21") cannot be
    // written back as it was read: its own line stays in the file and
    // nothing is added for it.
    for (const std::string& binding : set.BINDINGS) {
        std::string ip, port;
        if (SplitBinding(binding, ip, port) && HasBindingAddress(ip))
            ini.WriteString("BINDINGS", ip, port);
    }
    // None of the writes above reach the file before this call.
    ini.UpdateFile();
}
