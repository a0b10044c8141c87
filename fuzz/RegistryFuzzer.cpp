// Fuzzes the registry file reader (TRegistry over registry.reg).
//
// The input is the content of the registry file. Every key reachable from
// the root is walked (a bounded number) and every value read as its type
// allows. Then one value is written, which rewrites the whole file: every
// key and every value read before must read the same afterwards, and the
// written value must read back.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "FuzzSupport.h"
#include "FuzzTempDir.h"
#include "Registry.h"

namespace {

struct TValueSeen {
    TRegDataType Type = rdNone;
    std::string Text;  // string values
    int32_t Number = 0;
    bool operator==(const TValueSeen&) const = default;
};

// Upper-cased "key path" -> (upper-cased value name -> what it read as).
using THiveSeen = std::map<std::string, std::map<std::string, TValueSeen>>;

constexpr char kFuzzer[] = "registry";

void Walk(const std::string& path, THiveSeen& seen, int& budget) {
    if (--budget < 0)
        return;
    TRegistry reg;
    if (!reg.OpenKeyReadOnly("\\" + path))
        FuzzFail(kFuzzer, "a listed key cannot be opened", path);
    if (!reg.KeyExists("\\" + path))
        FuzzFail(kFuzzer, "an open key does not exist", path);
    auto& values = seen[UpperCase(path)];
    TStringList names;
    reg.GetValueNames(names);
    for (const std::string& name : names) {
        TValueSeen v;
        v.Type = reg.GetDataType(name);
        if (v.Type == rdNone || !reg.ValueExists(name))
            FuzzFail(kFuzzer, "a listed value is missing", name);
        try {
            v.Text = reg.ReadString(name);
            if (v.Type != rdString && v.Type != rdExpandString)
                FuzzFail(kFuzzer, "a value of another type read as a string", name);
        } catch (const ERegistryException&) {
            if (v.Type == rdString || v.Type == rdExpandString)
                FuzzFail(kFuzzer, "a string value could not be read", name);
        }
        try {
            v.Number = reg.ReadInteger(name);
        } catch (const ERegistryException&) {
            v.Number = -1;
        }
        values.emplace(UpperCase(name), v);
    }
    TStringList keys;
    reg.GetKeyNames(keys);
    for (const std::string& key : keys) {
        if (key.empty() || key.find('\\') != std::string::npos)
            FuzzFail(kFuzzer, "a sub-key name is not one name", key);
        Walk(path.empty() ? key : path + "\\" + key, seen, budget);
    }
}

// Every key when `complete` comes back true, else the first keys walked.
THiveSeen ReadAll(bool& complete) {
    THiveSeen seen;
    int budget = 256;
    Walk("", seen, budget);
    complete = budget >= 4;
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = MakeFuzzTempDir("registry");
    setenv("QUAYLON_PLATFORM_DIR", dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteFile(TRegistry::FileName(), std::string(reinterpret_cast<const char*>(data), size));
    bool complete = false;
    THiveSeen before = ReadAll(complete);

    {
        TRegistry reg;
        if (!reg.OpenKey("\\Software\\quaylon", true))
            FuzzFail(kFuzzer, "cannot open the key for writing");
        reg.WriteString("inifilename", "/etc/quaylon.ini");
        if (reg.ReadString("inifilename") != "/etc/quaylon.ini")
            FuzzFail(kFuzzer, "the written value does not read back");
    }

    bool completeAfter = false;
    THiveSeen after = ReadAll(completeAfter);
    // A walk stops after a number of keys: a complete first walk must find
    // everything again, a partial one is compared where both walks went.
    for (const auto& [key, values] : before) {
        auto it = after.find(key);
        if (it == after.end()) {
            if (complete)
                FuzzFail(kFuzzer, "a rewrite lost a key", key);
            continue;
        }
        for (const auto& [name, value] : values) {
            if (key == "SOFTWARE\\QUAYLON" && name == "INIFILENAME")
                continue;
            auto v = it->second.find(name);
            if (v == it->second.end() || !(v->second == value))
                FuzzFail(kFuzzer, "a rewrite changed a value", key + " " + name);
        }
    }
    return 0;
}
