// Fuzzes the registry file reader (TRegistry over registry.reg).
//
// The input is the content of the registry file. Every key reachable from
// the root is walked (a bounded number) and every value read as its type
// allows. Then one value is written, which rewrites the whole file: every
// key and every value read before must read the same afterwards, and the
// written value must read back.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>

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

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
    fprintf(stderr, "registry: %s %s\n", what, detail.c_str());
    abort();
}

void WriteFile(const std::string& name, std::string_view content) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail("cannot write", name);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            Fail("cannot write", name);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void Walk(const std::string& path, THiveSeen& seen, int& budget) {
    if (--budget < 0)
        return;
    TRegistry reg;
    if (!reg.OpenKeyReadOnly("\\" + path))
        Fail("a listed key cannot be opened", path);
    if (!reg.KeyExists("\\" + path))
        Fail("an open key does not exist", path);
    auto& values = seen[UpperCase(path)];
    TStringList names;
    reg.GetValueNames(names);
    for (const std::string& name : names) {
        TValueSeen v;
        v.Type = reg.GetDataType(name);
        if (v.Type == rdNone || !reg.ValueExists(name))
            Fail("a listed value is missing", name);
        try {
            v.Text = reg.ReadString(name);
            if (v.Type != rdString && v.Type != rdExpandString)
                Fail("a value of another type read as a string", name);
        } catch (const ERegistryException&) {
            if (v.Type == rdString || v.Type == rdExpandString)
                Fail("a string value could not be read", name);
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
            Fail("a sub-key name is not one name", key);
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
    WriteFile(TRegistry::FileName(), std::string_view(reinterpret_cast<const char*>(data), size));
    bool complete = false;
    THiveSeen before = ReadAll(complete);

    {
        TRegistry reg;
        if (!reg.OpenKey("\\Software\\quaylon", true))
            Fail("cannot open the key for writing");
        reg.WriteString("inifilename", "/etc/quaylon.ini");
        if (reg.ReadString("inifilename") != "/etc/quaylon.ini")
            Fail("the written value does not read back");
    }

    bool completeAfter = false;
    THiveSeen after = ReadAll(completeAfter);
    // A walk stops after a number of keys: a complete first walk must find
    // everything again, a partial one is compared where both walks went.
    for (const auto& [key, values] : before) {
        auto it = after.find(key);
        if (it == after.end()) {
            if (complete)
                Fail("a rewrite lost a key", key);
            continue;
        }
        for (const auto& [name, value] : values) {
            if (key == "SOFTWARE\\QUAYLON" && name == "INIFILENAME")
                continue;
            auto v = it->second.find(name);
            if (v == it->second.end() || !(v->second == value))
                Fail("a rewrite changed a value", key + " " + name);
        }
    }
    return 0;
}
