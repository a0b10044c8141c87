/*
 * Holds the hive as an in-memory THive parsed from the REGEDIT4 text file, and every TRegistry
 * method that looks at keys or values loads it afresh, so nothing outlives a call but the open
 * key's path and its two flags. Reads go through LoadHive and then a THive lookup. Writes go
 * through Mutate, which takes the lock file, loads the hive, applies a change callback and saves a
 * whole new copy. Keys sit in a flat vector indexed by upper-cased path, and each key's values are
 * indexed the same way by name, so lookups ignore letter case while the stored spelling survives.
 * TRegistry resolves relative paths against currentPath_, and its write methods need an OpenKey
 * call to have set writable_.
 */
#include "Registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FileHelpers.h"
#include "PlatformDir.h"

namespace {

// Only sections under this root are read; the root itself is the node whose Path is empty.
constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";

// Type keeps whatever code the file gave, which may have no TRegDataType name; an integer is kept
// as 4 little-endian bytes.
struct TRegValue {
    std::string Name;
    uint32_t Type = rdNone;
    std::string Data;  // text of a string value, raw bytes otherwise
};

struct TRegKeyNode {
    std::string Path;  // from the root, "" for the root itself
    std::vector<TRegValue> Values;
    // Upper-cased name -> position in Values: a file with a great many values
    // must not take quadratic time to read.
    std::unordered_map<std::string, size_t> ValueIndex;

    // The returned pointer points into Values and is valid only until Values grows or shrinks.
    TRegValue* FindValue(std::string_view name) {
        auto it = ValueIndex.find(UpperCase(name));
        return it == ValueIndex.end() ? nullptr : &Values[it->second];
    }
    // Replaces the value of that name, or appends it.
    void SetValue(TRegValue value) {
        // Replacing keeps the name's first spelling and its place in file order.
        if (TRegValue* old = FindValue(value.Name)) {
            old->Type = value.Type;
            old->Data = std::move(value.Data);
            return;
        }
        ValueIndex.emplace(UpperCase(value.Name), Values.size());
        Values.push_back(std::move(value));
    }
    bool RemoveValue(std::string_view name) {
        auto it = ValueIndex.find(UpperCase(name));
        if (it == ValueIndex.end())
            return false;
        // Erasing shifts every later position down by one, so the index is rebuilt from scratch
        // rather than patched.
        Values.erase(Values.begin() + static_cast<std::ptrdiff_t>(it->second));
        ValueIndex.clear();
        for (size_t i = 0; i < Values.size(); ++i) ValueIndex.emplace(UpperCase(Values[i].Name), i);
        return true;
    }
};

// Bytes below 32, including tab, CR, LF and NUL, cannot sit inside one line of the text file, so
// names and paths holding them are refused.
bool HasControlChar(std::string_view s) {
    for (unsigned char c : s)
        if (c < 32)
            return true;
    return false;
}

// Whether `path` lies strictly below `parent`.
bool IsBelow(std::string_view path, std::string_view parent) {
    // Every non-root path lies below the root. Example: parent "A", path "a\B": size 3 > 2,
    // path[1] is '\' and "a" matches "A", so true; for "AB" the size test fails.
    if (parent.empty())
        return !path.empty();
    return path.size() > parent.size() + 1 && path[parent.size()] == '\\' &&
           SameText(path.substr(0, parent.size()), parent);
}

// Every component non-empty and free of control characters, within the
// system's limits (255 bytes a name, 512 levels), which also bounds the
// recursion of THive::Ensure whatever the file holds.
bool ValidPath(std::string_view path) {
    if (path.empty())
        return true;
    size_t start = 0;
    // Each pass checks one component: "A\B" gives "A" then "B"; "A\" yields an empty last part and
    // fails, as does a leading or doubled backslash. A path with 513 components ends the loop and
    // is refused.
    for (int level = 1; level <= 512; ++level) {
        size_t end = path.find('\\', start);
        std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part.size() > 255 || HasControlChar(part))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
    return false;
}

// Returns -1 for anything that is not a hex digit; callers treat that as the end of a number or as
// an error.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a quoted text starting at s[pos] == '"', undoing \\ and \" escapes.
// Leaves pos after the closing quote; false when it is not closed.
bool ReadQuoted(std::string_view s, size_t& pos, std::string& out) {
    out.clear();
    ++pos;
    while (pos < s.size()) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
            out += s[pos + 1];
            pos += 2;
            continue;
        }
        out += c;
        ++pos;
    }
    return false;
}

// "aa,bb , cc" -> bytes; false on anything else.
bool ReadHexBytes(std::string_view s, std::string& out) {
    out.clear();
    std::string t = Trim(s);
    // Blank data is an empty value, not an error, for instance "hex:" with nothing after it.
    if (t.empty())
        return true;
    size_t pos = 0;
    while (true) {
        while (pos < t.size() && static_cast<unsigned char>(t[pos]) <= 32) ++pos;
        int value = 0, digits = 0;
        // Taking up to three digits lets a run such as "abc" be caught and rejected instead of
        // being split into two bytes; "1f, 2" gives the bytes 0x1f and 0x02.
        while (pos < t.size() && digits < 3 && HexDigit(t[pos]) >= 0) {
            value = value * 16 + HexDigit(t[pos]);
            ++digits;
            ++pos;
        }
        if (digits == 0 || digits > 2)
            return false;
        out += static_cast<char>(value);
        while (pos < t.size() && static_cast<unsigned char>(t[pos]) <= 32) ++pos;
        if (pos == t.size())
            return true;
        // A trailing comma fails too: for "aa," the loop restarts after the comma, reads zero
        // digits and returns false.
        if (t[pos] != ',')
            return false;
        ++pos;
    }
}

// The value data after "=": true and the value filled, false when malformed.
bool ReadData(std::string_view data, TRegValue& value) {
    std::string d = Trim(data);
    if (!d.empty() && d[0] == '"') {
        size_t pos = 0;
        if (!ReadQuoted(d, pos, value.Data))
            return false;
        value.Type = rdString;
        return true;
    }
    if (StartsText("dword:", d)) {
        std::string digits = Trim(std::string_view(d).substr(6));
        // At most eight hex digits, so the value fits 32 bits without overflow; "dword:0000002a"
        // gives 42.
        if (digits.empty() || digits.size() > 8)
            return false;
        uint32_t v = 0;
        for (char c : digits) {
            int h = HexDigit(c);
            if (h < 0)
                return false;
            v = v * 16 + static_cast<uint32_t>(h);
        }
        value.Type = rdInteger;
        // Stored little-endian, so 42 becomes the bytes 2a 00 00 00, the layout that ReadInteger
        // and Serialize decode.
        value.Data.assign(4, '\0');
        for (int i = 0; i < 4; ++i) value.Data[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return true;
    }
    if (StartsText("hex:", d)) {
        value.Type = rdBinary;
        return ReadHexBytes(std::string_view(d).substr(4), value.Data);
    }
    if (StartsText("hex(", d)) {
        size_t close = d.find("):");
        // close == 4 means "hex():" with no type digits; close > 12 means more than eight digits,
        // which would not fit 32 bits.
        if (close == std::string::npos || close == 4 || close > 12)
            return false;
        uint32_t type = 0;
        for (size_t i = 4; i < close; ++i) {
            int h = HexDigit(d[i]);
            if (h < 0)
                return false;
            type = type * 16 + static_cast<uint32_t>(h);
        }
        if (!ReadHexBytes(std::string_view(d).substr(close + 2), value.Data))
            return false;
        // Any code is accepted, so a type without a TRegDataType name, such as hex(7), survives a
        // load and a save with its bytes unchanged.
        value.Type = type;
        // Strings written in hex form carry their terminating NUL.
        if ((type == rdString || type == rdExpandString) && !value.Data.empty() &&
            value.Data.back() == '\0')
            value.Data.pop_back();
        return true;
    }
    return false;
}

// lineStart is where the current output line begins, so the fold limit counts the "name"= prefix
// too; after a fold it points at the two-space indent of the new line.
void AppendHex(std::string& out, size_t lineStart, const std::string& bytes, bool terminate) {
    std::string all = bytes;
    // String types written as hex get back the NUL that ReadData strips, so a load and a save keep
    // the bytes equal.
    if (terminate)
        all += '\0';
    static const char* digits = "0123456789abcdef";
    for (size_t i = 0; i < all.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(all[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
        if (i + 1 < all.size()) {
            out += ',';
            // Long data is folded like regedit does, to keep lines short.
            if (out.size() - lineStart > 76) {
                out += "\\\r\n  ";
                lineStart = out.size() - 2;
            }
        }
    }
}

// The inverse of ReadQuoted: only backslash and quote are escaped, so control characters must not
// reach it; Serialize writes such string data in hex instead.
std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// The whole hive in memory.
class THive {
  public:
    // The root node is created first with an empty Path and Remove refuses the empty path, so
    // Find("") and SubKeyNames("") work even on an empty hive.
    THive() { Add(TRegKeyNode{}); }

    TRegKeyNode* Find(std::string_view path) {
        size_t i = IndexOf(path);
        // The pointer points into keys_ and becomes invalid after any Add, which can reallocate
        // the vector.
        return i == npos ? nullptr : &keys_[i];
    }

    // The key at `path`, created with its missing parents.
    TRegKeyNode& Ensure(const std::string& path) {
        if (TRegKeyNode* k = Find(path))
            return *k;
        // Existing parents keep the case they were created in.
        std::string stored = path;
        size_t slash = path.rfind('\\');
        if (slash != std::string::npos)
            stored = Ensure(path.substr(0, slash)).Path + path.substr(slash);
        TRegKeyNode node;
        node.Path = stored;
        Add(std::move(node));
        // back() is the node just added; no reference from the recursive call is held across this
        // Add.
        return keys_.back();
    }

    // Removes `path` and everything below it; false when it is missing.
    bool Remove(std::string_view path) {
        if (path.empty() || Find(path) == nullptr)
            return false;
        // Matching ignores case, so removing "soft" also removes "Soft\App"; rebuilding both
        // containers keeps the surviving keys in order and their positions consistent.
        std::vector<TRegKeyNode> kept;
        for (auto& k : keys_)
            if (!SameText(k.Path, path) && !IsBelow(k.Path, path))
                kept.push_back(std::move(k));
        keys_.clear();
        index_.clear();
        for (auto& k : kept) Add(std::move(k));
        return true;
    }

    // Keeps only keys exactly one level down: for parent "A", "A\B" yields "B" while "A\B\C" is
    // skipped. Names come in keys_ order.
    std::vector<std::string> SubKeyNames(std::string_view parent) const {
        std::vector<std::string> names;
        for (const auto& k : keys_) {
            if (!IsBelow(k.Path, parent))
                continue;
            std::string_view rest =
                std::string_view(k.Path).substr(parent.empty() ? 0 : parent.size() + 1);
            if (rest.find('\\') == std::string_view::npos)
                names.emplace_back(rest);
        }
        return names;
    }

    // Lenient reader: a line it cannot understand is skipped, never fatal.
    void Parse(std::string_view text) {
        std::vector<std::string_view> lines;
        size_t start = 0;
        // Using <= takes a final line that has no newline; a text ending in '\n' gives one extra
        // empty line, which is skipped later.
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines.push_back(line);
            start = end + 1;
        }
        // An index, not a pointer: Ensure may grow the vector.
        size_t current = npos;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Only leading space is cut here; trailing space stays in the line and is removed by
            // the Trim inside ReadData.
            std::string line = TrimLeft(lines[i]);
            if (line.empty() || line[0] == ';')
                continue;
            if (line[0] == '[') {
                // Any section header, even one skipped below, ends the previous key, so the values
                // that follow are not attached to the wrong key.
                current = npos;
                // With rfind a key name may itself contain ']'; text after the last ']' is
                // ignored.
                size_t close = line.rfind(']');
                if (close == std::string::npos)
                    continue;
                std::string_view inner = std::string_view(line).substr(1, close - 1);
                if (!StartsText(kRootName, inner))
                    continue;  // other hives and "[-key]"
                std::string_view rest = inner.substr(kRootName.size());
                // Rejects headers that merely share the root's prefix, such as
                // "HKEY_LOCAL_MACHINEX".
                if (!rest.empty() && rest[0] != '\\')
                    continue;
                if (!rest.empty())
                    rest.remove_prefix(1);
                std::string path(rest);
                while (!path.empty() && path.back() == '\\') path.pop_back();
                if (!ValidPath(path))
                    continue;
                Ensure(path);
                current = IndexOf(path);
                continue;
            }
            if (current == npos)
                continue;
            TRegValue value;
            size_t pos = 0;
            // "@" names the default value, which is stored with an empty Name.
            if (line[0] == '@') {
                pos = 1;
            } else if (line[0] == '"') {
                if (!ReadQuoted(line, pos, value.Name))
                    continue;
            } else {
                continue;
            }
            while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
            if (pos >= line.size() || line[pos] != '=')
                continue;
            std::string data = line.substr(pos + 1);
            // Folded hex data continues on the following lines.
            if (StartsText("hex", TrimLeft(data))) {
                while (true) {
                    std::string t = TrimRight(data);
                    if (t.empty() || t.back() != '\\' || i + 1 >= lines.size())
                        break;
                    t.pop_back();
                    data = t + TrimLeft(lines[++i]);
                }
            }
            // A malformed value is dropped; a name repeated later in the same key replaces the
            // earlier value through SetValue.
            if (HasControlChar(value.Name) || !ReadData(data, value))
                continue;
            keys_[current].SetValue(std::move(value));
        }
    }

    // The root is written only when it holds values; every other key is written even when empty,
    // so empty keys survive a save.
    std::string Serialize() const {
        std::string out = "REGEDIT4\r\n";
        for (const auto& k : keys_) {
            if (k.Path.empty() && k.Values.empty())
                continue;
            out += "\r\n[";
            out += kRootName;
            if (!k.Path.empty())
                out += "\\" + k.Path;
            out += "]\r\n";
            for (const auto& v : k.Values) {
                size_t lineStart = out.size();
                out += v.Name.empty() ? "@=" : "\"" + Escape(v.Name) + "\"=";
                // String data holding control characters cannot be quoted, so it falls to the
                // hex(1) branch below, which adds the NUL terminator.
                if (v.Type == rdString && !HasControlChar(v.Data)) {
                    out += "\"" + Escape(v.Data) + "\"";
                } else if (v.Type == rdInteger && v.Data.size() == 4) {
                    uint32_t n = 0;
                    for (int i = 3; i >= 0; --i)
                        n = n * 256 + static_cast<unsigned char>(v.Data[i]);
                    out += "dword:" + LowerCase(IntToHex(n, 8));
                } else if (v.Type == rdBinary) {
                    out += "hex:";
                    AppendHex(out, lineStart, v.Data, false);
                } else {
                    out += "hex(" + LowerCase(IntToHex(v.Type, 1)) + "):";
                    AppendHex(out, lineStart, v.Data,
                              v.Type == rdString || v.Type == rdExpandString);
                }
                out += "\r\n";
            }
        }
        return out;
    }

  private:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // Keys are matched through the upper-cased index, so "SOFT" finds "Soft".
    size_t IndexOf(std::string_view path) const {
        auto it = index_.find(UpperCase(path));
        return it == index_.end() ? npos : it->second;
    }

    // No check for an existing entry is made: emplace would keep the old position and leave the
    // new node unreachable, so callers Find first.
    void Add(TRegKeyNode node) {
        index_.emplace(UpperCase(node.Path), keys_.size());
        keys_.push_back(std::move(node));
    }

    std::vector<TRegKeyNode> keys_;
    // Upper-cased path -> position in keys_.
    std::unordered_map<std::string, size_t> index_;
};

// Locking a separate file keeps the lock on one file while registry.reg itself is replaced on
// every save.
std::string LockFileName() {
    return TRegistry::FileName() + ".lock";
}

// Reads the hive; a missing file is an empty hive. False when the file
// exists but cannot be read.
bool LoadHive(THive& hive) {
    int fd = open(TRegistry::FileName().c_str(), O_RDONLY | O_CLOEXEC);
    // ENOENT means there is no hive yet, which reads as an empty hive; any other open error fails
    // the call.
    if (fd < 0)
        return errno == ENOENT;
    std::string text;
    bool ok = ReadAll(fd, text);
    close(fd);
    // A failed read leaves the hive as it was.
    if (ok)
        hive.Parse(text);
    return ok;
}

// Replaces the file by a complete new copy; the old one stays whole when
// anything fails.
bool SaveHive(const THive& hive) {
    return ReplaceFile(TRegistry::FileName(), hive.Serialize());
}

// Runs `change` on the current hive under the lock and saves the result when
// it returns true. False when the lock, the read or the save failed, or when
// `change` declined.
bool Mutate(const std::function<bool(THive&)>& change) {
    // Exclusive over one read-modify-write of the hive.
    TFileLock lock(LockFileName());
    if (!lock.Locked())
        return false;
    // The hive is read only after the lock is held, so another writer's finished save is included
    // before change runs.
    THive hive;
    if (!LoadHive(hive))
        return false;
    // A declined change skips the save, leaving the file untouched.
    if (!change(hive))
        return false;
    return SaveHive(hive);
}

bool WritableByUs(const std::string& path, bool mustExist) {
    // AT_EACCESS checks with the effective user and group, which is what applies when the process
    // opens the file.
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0)
        return true;
    // A missing file counts as writable unless mustExist is set.
    return !mustExist && errno == ENOENT;
}

}  // namespace

std::string TRegistry::FileName() {
    return PlatformDirectory() + "/registry.reg";
}

// Creating files in the folder needs write and search permission on it; the registry and lock
// files must also be writable when they exist.
bool TRegistry::CanWrite() {
    std::string dir = PlatformDirectory();
    // May create the platform folder as a side effect, even for a caller that ends up writing
    // nothing.
    if (!EnsureDirectory(dir))
        return false;
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    return WritableByUs(FileName(), false) && WritableByUs(LockFileName(), false);
}

// Example with "Soft" open: "App" gives "Soft\App", "\App" gives "App" and "" gives "Soft"; with
// no key or the root open, "App" is taken from the root.
bool TRegistry::Resolve(const std::string& key, std::string& path) const {
    std::string_view k = key;
    if (!k.empty() && k[0] == '\\') {
        k.remove_prefix(1);
        path.assign(k);
    } else if (open_ && !currentPath_.empty()) {
        path = k.empty() ? currentPath_ : currentPath_ + "\\" + std::string(k);
    } else {
        path.assign(k);
    }
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return ValidPath(path);
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    std::string path;
    // Write access is checked first, so even an existing key cannot be opened this way without it.
    if (!Resolve(key, path) || !CanWrite())
        return false;
    THive hive;
    // This check runs without the lock; Mutate reloads the hive under the lock before creating the
    // key.
    bool exists = LoadHive(hive) && hive.Find(path) != nullptr;
    if (!exists) {
        if (!canCreate)
            return false;
        bool ok = Mutate([&](THive& h) {
            if (h.Find(path) == nullptr)
                h.Ensure(path);
            // Returning true when the key already exists still saves the hive, unchanged.
            return true;
        });
        if (!ok)
            return false;
    }
    // Keep the case in which the key is stored.
    THive now;
    // The result of this load is not checked; when it fails or the key is gone, the resolved path
    // is kept as given.
    LoadHive(now);
    TRegKeyNode* node = now.Find(path);
    currentPath_ = node ? node->Path : path;
    open_ = true;
    writable_ = true;
    return true;
}

// Needs no write access and never creates anything; the key's stored spelling becomes
// currentPath_.
bool TRegistry::OpenKeyReadOnly(const std::string& key) {
    std::string path;
    if (!Resolve(key, path))
        return false;
    THive hive;
    if (!LoadHive(hive))
        return false;
    TRegKeyNode* node = hive.Find(path);
    if (node == nullptr)
        return false;
    currentPath_ = node->Path;
    open_ = true;
    writable_ = false;
    return true;
}

void TRegistry::CloseKey() {
    currentPath_.clear();
    open_ = false;
    writable_ = false;
}

bool TRegistry::KeyExists(const std::string& key) const {
    std::string path;
    if (!Resolve(key, path))
        return false;
    THive hive;
    // An unreadable file gives false, the same as a missing key.
    return LoadHive(hive) && hive.Find(path) != nullptr;
}

bool TRegistry::ValueExists(const std::string& name) const {
    // Works because GetDataType never returns rdNone for a value that is present.
    return GetDataType(name) != rdNone;
}

TRegDataType TRegistry::GetDataType(const std::string& name) const {
    if (!open_)
        return rdNone;
    THive hive;
    if (!LoadHive(hive))
        return rdNone;
    // The open key may have been deleted by another process since it was opened; it then reads as
    // having no values.
    TRegKeyNode* node = hive.Find(currentPath_);
    TRegValue* value = node ? node->FindValue(name) : nullptr;
    if (value == nullptr)
        return rdNone;
    // A type this layer has no name for still counts as present.
    return value->Type == rdNone ? rdBinary : static_cast<TRegDataType>(value->Type);
}

std::string TRegistry::ReadString(const std::string& name) const {
    if (!open_)
        return "";
    THive hive;
    if (!LoadHive(hive))
        return "";
    TRegKeyNode* node = hive.Find(currentPath_);
    TRegValue* value = node ? node->FindValue(name) : nullptr;
    // A missing value and a vanished key both give "", whereas a present value of another type
    // throws below.
    if (value == nullptr)
        return "";
    if (value->Type != rdString && value->Type != rdExpandString)
        throw ERegistryException(Format("Invalid data type for '%s'", {name}));
    return value->Data;
}

int32_t TRegistry::ReadInteger(const std::string& name) const {
    THive hive;
    // No open key, an unreadable file and a vanished key all leave node null and end in the
    // exception below.
    TRegKeyNode* node = open_ && LoadHive(hive) ? hive.Find(currentPath_) : nullptr;
    TRegValue* value = node ? node->FindValue(name) : nullptr;
    if (value == nullptr || value->Type != rdInteger || value->Data.size() != 4)
        throw ERegistryException(Format("Invalid data type for '%s'", {name}));
    uint32_t n = 0;
    // Decoded from the last byte down: bytes 2a 00 00 00 give 42, and ff ff ff ff gives -1 after
    // the cast.
    for (int i = 3; i >= 0; --i) n = n * 256 + static_cast<unsigned char>(value->Data[i]);
    return static_cast<int32_t>(n);
}

void TRegistry::RequireWritable(const std::string& name) const {
    // Read-only opens fail here, since only OpenKey sets writable_.
    if (!open_ || !writable_ || HasControlChar(name))
        throw ERegistryException(Format("Failed to set data for '%s'", {name}));
}

namespace {

// The key is found again under the lock by its stored path, matched regardless of case.
void SetValue(const std::string& keyPath, const std::string& name, uint32_t type,
              const std::string& data) {
    bool ok = Mutate([&](THive& hive) {
        TRegKeyNode* node = hive.Find(keyPath);
        if (node == nullptr)
            return false;  // deleted meanwhile
        node->SetValue(TRegValue{name, type, data});
        return true;
    });
    if (!ok)
        throw ERegistryException(Format("Failed to set data for '%s'", {name}));
}

}  // namespace

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    RequireWritable(name);
    SetValue(currentPath_, name, rdString, value);
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
    RequireWritable(name);
    // Converted to unsigned first so a negative number keeps its bit pattern; -1 is stored as ff
    // ff ff ff.
    uint32_t n = static_cast<uint32_t>(value);
    std::string data(4, '\0');
    for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    SetValue(currentPath_, name, rdInteger, data);
}

void TRegistry::WriteBinaryData(const std::string& name, const void* data, size_t size) {
    RequireWritable(name);
    // A size of 0 gives an empty value without reading data at all.
    std::string bytes = size ? std::string(static_cast<const char*>(data), size) : std::string();
    SetValue(currentPath_, name, rdBinary, bytes);
}

bool TRegistry::DeleteKey(const std::string& key) {
    std::string path;
    // The empty path is the root, which cannot be deleted.
    if (!Resolve(key, path) || path.empty() || !CanWrite())
        return false;
    if (!Mutate([&](THive& hive) { return hive.Remove(path); }))
        return false;
    // The open key is closed when it or one of its parents was deleted, so later calls do not use
    // a vanished path.
    if (open_ && (SameText(currentPath_, path) || IsBelow(currentPath_, path)))
        CloseKey();
    return true;
}

bool TRegistry::DeleteValue(const std::string& name) {
    if (!open_ || !writable_)
        return false;
    // False when the key or value is missing, which skips the save, and also when the lock, read
    // or save fails.
    return Mutate([&](THive& hive) {
        TRegKeyNode* node = hive.Find(currentPath_);
        return node != nullptr && node->RemoveValue(name);
    });
}

void TRegistry::GetValueNames(TStringList& names) const {
    names.Clear();
    if (!open_)
        return;
    THive hive;
    if (!LoadHive(hive))
        return;
    if (TRegKeyNode* node = hive.Find(currentPath_))
        for (const auto& v : node->Values) names.Add(v.Name);
}

void TRegistry::GetKeyNames(TStringList& names) const {
    names.Clear();
    THive hive;
    if (!LoadHive(hive))
        return;
    // With no key open, the root's direct sub-keys are listed.
    std::string path = open_ ? currentPath_ : std::string();
    if (hive.Find(path) == nullptr)
        return;
    for (auto& n : hive.SubKeyNames(path)) names.Add(n);
}
