// The machine registry, HKEY_LOCAL_MACHINE only, through a TRegistry object
// (open a key, read and write its values, close it).
//
// The whole hive is one REGEDIT4 text file, $QUAYLON_PLATFORM_DIR/registry.reg.
// Every call reads the file afresh, so several processes see one another's
// writes at once. Every write is a complete rewrite of the file (temporary
// file + rename) under an exclusive flock on "registry.reg.lock", so a reader
// never sees half a file and two writers never lose each other's values. The
// file is created with mode 0600 and keeps its mode when rewritten.
//
// Key paths are backslash-separated. A path that begins with "\" is taken from
// the root; any other path is relative to the key currently open. Key and value
// names are matched without regard to ASCII letter case and keep the case in
// which they were first created.
//
// Opening for writing (OpenKey, DeleteKey) needs write access to the registry
// file and its folder, as full access to the hive needs administrator rights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "RunTime.h"

// A value that cannot be read as asked or written.
class ERegistryException : public std::runtime_error {
  public:
    explicit ERegistryException(const std::string& message) : std::runtime_error(message) {}
};

// Value types, numbered as the system's REG_* codes (they appear in the file).
enum TRegDataType : uint32_t {
    rdNone = 0,          // REG_NONE
    rdString = 1,        // REG_SZ
    rdExpandString = 2,  // REG_EXPAND_SZ
    rdBinary = 3,        // REG_BINARY
    rdInteger = 4,       // REG_DWORD (little-endian)
};

class TRegistry {
  public:
    TRegistry() = default;
    ~TRegistry() = default;
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    // Opens `key` for reading and writing; creates it (and its missing
    // parents) when `canCreate`. False when it is missing and not created, or
    // when the caller may not write the registry. On success the key open
    // before is closed; on failure it stays open.
    bool OpenKey(const std::string& key, bool canCreate);
    // Opens an existing `key` for reading only (same rule for the key open
    // before).
    bool OpenKeyReadOnly(const std::string& key);
    void CloseKey();

    // The open key's path from the root, without a leading "\"; empty when
    // no key is open or the root itself is open.
    const std::string& CurrentPath() const { return currentPath_; }
    bool HasOpenKey() const { return open_; }

    // Whether `key` exists (absolute, or relative to the open key).
    bool KeyExists(const std::string& key) const;
    // Whether the open key holds a value named `name`.
    bool ValueExists(const std::string& name) const;

    // A string value (REG_SZ or REG_EXPAND_SZ); empty when the value is
    // missing. ERegistryException when it has another type.
    std::string ReadString(const std::string& name) const;
    // A REG_DWORD value; ERegistryException when missing or of another type.
    int32_t ReadInteger(const std::string& name) const;
    // Type of a value, rdNone when it is missing.
    TRegDataType GetDataType(const std::string& name) const;

    // Writes create or replace the value in the open key. ERegistryException
    // when no key is open for writing, the name holds a control character, or
    // the file cannot be written.
    void WriteString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, int32_t value);
    void WriteBinaryData(const std::string& name, const void* data, size_t size);

    // Deletes `key` with every key below it. False when it is missing or the
    // registry cannot be written. Deleting the open key closes it.
    bool DeleteKey(const std::string& key);
    // Deletes a value of the open key; false when missing or not writable.
    bool DeleteValue(const std::string& name);

    // Names of the values of the open key, in file order (cleared first).
    void GetValueNames(TStringList& names) const;
    // Names of the direct sub-keys of the open key, in file order.
    void GetKeyNames(TStringList& names) const;

    // $QUAYLON_PLATFORM_DIR/registry.reg
    static std::string FileName();
    // Whether the calling process may write the registry.
    static bool CanWrite();

  private:
    // The absolute path (without leading "\") that `key` names, or false when
    // the path is malformed (an empty component, a control character).
    bool Resolve(const std::string& key, std::string& path) const;
    void RequireWritable(const std::string& name) const;

    std::string currentPath_;
    bool open_ = false;
    bool writable_ = false;
};
