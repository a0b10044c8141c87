// Fuzzes the profile (INI) file layer (TIniFile) and the parameter-file
// reader on top of it (ReadParameters).
//
// The input is the content of a profile file. A read pass must give keys
// and values without line breaks and without the blanks around them; a
// write of one key must read back, must leave every other value of the
// sections read as it was, and must keep every other line of the file; the
// parameter reader must read and write back any content without failing.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "FuzzTempDir.h"
#include "IniFile.h"
#include "ParameterFile.h"

namespace {

std::string gDir;
std::string gFile;  // the parameter file of the program folder gDir

constexpr char kFuzzer[] = "ini file";

// A key or value as the reader must give it: one line, no blanks around.
bool Clean(const std::string& s) {
    return s.find_first_of("\r\n") == std::string::npos && s == Trim(s);
}

// Line texts by the profile layer's line ends (CR LF, LF, lone CR).
std::vector<std::string> LineTexts(const std::string& content) {
    TStringList lines;
    lines.SetText(content);
    return lines.Lines();
}

using TValues = std::map<std::pair<std::string, std::string>, std::string>;

// Every key of the parameter file's sections and of the user sections named
// in [USERNAMES] (a few), with its value.
TValues ReadAll(const TIniFile& ini) {
    std::vector<std::string> sections = {"FTP", "TIMER", "USERNAMES", "BINDINGS"};
    TStringList users;
    ini.ReadSection("USERNAMES", users);
    for (int i = 0; i < users.Count() && i < 8; ++i) sections.push_back(users[i]);
    TValues values;
    for (const std::string& section : sections) {
        TStringList keys;
        ini.ReadSection(section, keys);
        TStringList lines;
        ini.ReadSectionValues(section, lines);
        if (lines.Count() != keys.Count())
            FuzzFail(kFuzzer, "section values and key names differ in number", section);
        for (int i = 0; i < keys.Count(); ++i) {
            const std::string& key = keys[i];
            const std::string value = ini.ReadString(section, key, "\x01missing");
            if (value == "\x01missing")
                FuzzFail(kFuzzer, "a listed key cannot be read", key);
            if (!Clean(key) || !Clean(value) || key.find('=') != std::string::npos)
                FuzzFail(kFuzzer, "key or value not clean", key + "=" + value);
            if (lines[i] != key + "=" + value)
                FuzzFail(kFuzzer, "section value line differs from the key read", lines[i]);
            values.emplace(std::make_pair(UpperCase(section), UpperCase(key)), value);
        }
    }
    return values;
}

// One key written: either its line changed in place, or one key line was
// inserted, or a section line and a key line were added at the end; every
// other line is kept as it was.
bool LinesKept(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    if (after.size() == before.size()) {
        size_t changed = 0;
        for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
        return changed <= 1;
    }
    if (after.size() == before.size() + 1) {
        size_t i = 0;
        while (i < before.size() && before[i] == after[i]) ++i;
        for (; i < before.size(); ++i)
            if (before[i] != after[i + 1])
                return false;
        return true;
    }
    if (after.size() == before.size() + 2)
        return std::equal(before.begin(), before.end(), after.begin());
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gDir = MakeFuzzTempDir("ini");
    // The registry that locates the parameter file lives here too.
    setenv("QUAYLON_PLATFORM_DIR", (gDir + "/platform").c_str(), 1);
    gFile = gDir + "/quaylon.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    WriteFile(gFile, content);

    TValues before;
    {
        TIniFile ini(gFile);
        before = ReadAll(ini);
        ini.WriteString("FTP", "PORT", "2121");
        ini.UpdateFile();
    }
    const std::string written = ReadFile(gFile);
    if (!LinesKept(LineTexts(content), LineTexts(written)))
        FuzzFail(kFuzzer, "a write lost or changed other lines");
    {
        TIniFile ini(gFile);
        if (ini.ReadString("FTP", "PORT", "") != "2121")
            FuzzFail(kFuzzer, "the written key does not read back");
        TValues after = ReadAll(ini);
        before.erase(std::make_pair(std::string("FTP"), std::string("PORT")));
        after.erase(std::make_pair(std::string("FTP"), std::string("PORT")));
        // The write may add [FTP] at the end, which changes nothing else.
        for (const auto& [key, value] : before) {
            auto it = after.find(key);
            if (it == after.end() || it->second != value)
                FuzzFail(kFuzzer, "a write changed another value", key.first + "/" + key.second);
        }
    }

    // The parameter reader on the same content: it reads and writes back
    // whatever the file holds; only a file it cannot write may fail it.
    WriteFile(gFile, content);
    try {
        TFTPPARAM set;
        ReadParameters(set, false, gDir);
        if (!set.FILEFOUND || set.BINDINGS.empty())
            FuzzFail(kFuzzer, "parameter set without file or binding");
        TFTPPARAM again;
        ReadParameters(again, false, gDir);
    } catch (const std::exception& e) {
        FuzzFail(kFuzzer, "the parameter reader failed:", e.what());
    }
    return 0;
}
