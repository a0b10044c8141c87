// The parameter file: where it is, the parameter set it holds, and the reader
// that validates it and writes the normalised values back. Shared by the
// service and the editor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One FTP user.
struct TFTPUSERPARAM {
    std::string USERNAME;
    std::string PASSWORD;  // in clear: the accounts compare it exactly
    std::string ROOTPATH;  // local folder seen as "/", with or without a final "/"

    bool operator==(const TFTPUSERPARAM&) const = default;
};

// One complete parameter set. Every setting is held as text: flags "Y"/"N",
// numbers in decimal. The defaults are those of a set read from no file.
struct TFTPPARAM {
    bool FILEFOUND = false;
    std::string ACTIF = "N";
    std::string PORT = "21";
    std::string PASSWORDATTEMPTS = "3";
    std::string PERMITCCC = "N";
    std::string REQUIREPASVFROMESAMEIP = "Y";
    std::string REQUIREPORTFROMESAMEIP = "Y";
    std::string MAXCONNECTIONS = "5";
    std::string PASVBOUNDPORTMIN = "0";
    std::string PASVBOUNDPORTMAX = "0";
    std::string TIMEOUT = "180";
    std::string TIMERACTIF = "N";
    std::string TIMERPORT = "37";
    std::string LOG = "N";
    std::string ALLOWANONYMOUS = "N";
    std::string DEFAULTDATAPORT = "20";
    std::vector<TFTPUSERPARAM> USERS;
    std::vector<std::string> BINDINGS;  // "ip:port"

    // Whether the service must restart its servers: every value is compared
    // as exact text (users and bindings in order) except FILEFOUND and LOG,
    // so a change of the LOG flag alone is not a change of the set.
    friend bool operator==(const TFTPPARAM& a, const TFTPPARAM& b);
};

// TIMEOUT in milliseconds, computed in 64 bits (every TIMEOUT the reader
// accepts fits); -1 when TIMEOUT is not a number.
int64_t TimeoutMilliseconds(const TFTPPARAM& params);

// The bindings rule of the service: a binding text ("ip:port") is split at
// its first ":"; false when it holds none.
bool SplitBinding(const std::string& binding, std::string& ip, std::string& port);
// Whether a binding that begins with `ip` gives the service an address, that
// is something before its first ":": an empty IP or one that begins with ":"
// (an IPv6 address) gives none. Such a binding is neither used nor written
// back; it lives only in its own line of the file.
bool HasBindingAddress(const std::string& ip);

// One line of the [BINDINGS] section: its key and its value.
struct TBindingLine {
    std::string Key;
    std::string Value;

    bool operator==(const TBindingLine&) const = default;
};

// The registry key and value that name the parameter file, and the default
// file name beside the program.
extern const char* const ParameterRegistryKey;      // "\Software\quaylon"
extern const char* const ParameterRegistryValue;    // "inifilename"
extern const char* const DefaultParameterFileName;  // "quaylon.ini"

// The full path of the parameter file, or "" when there is none: the file
// named by the registry value when it exists, else "quaylon.ini" in the
// program's folder when it exists (its path is then recorded in the registry
// when the registry can be written). `programDirectory` empty means the
// running program's folder.
std::string GetParameterFileName(const std::string& programDirectory = "");

// Reads, validates and normalises the parameter set, and writes the
// normalised values back into the file when it exists. With `writeEventLog`
// the service's entries are written to the event log (passwords shown as
// "****"); the editor passes false and no entry is written. Raises
// EIniFileException "Impossible d'écrire dans <file>" when the write-back
// fails; `set` then holds what was read. `bindingLines`, when given,
// receives the line that each binding of `set` was read from, in the same
// order (the default binding, which no line gave, has none), also when the
// write-back fails.
void ReadParameters(TFTPPARAM& set, bool writeEventLog = true,
                    const std::string& programDirectory = "",
                    std::vector<TBindingLine>* bindingLines = nullptr);

// The number rule of the parameter file: a 32-bit integer as the strict
// integer conversion reads it (blanks before, sign, decimal or "$"/"0x"
// hexadecimal, nothing after). True with its value when it is one.
bool IsParameterNumber(const std::string& text, int32_t& value);
