// What every fuzz target shares: the report of a broken property, and whole
// file reads and writes that stop the process when the file system fails
// (such a failure is the harness's, never a finding). The file helpers call
// ::ReadAll / ::WriteAll qualified: targets have functions of their own named
// ReadAll in their anonymous namespaces.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FileHelpers.h"

// Prints "<prefix>: <what> <detail>" and aborts, which makes libFuzzer keep
// the input as a crash reproducer.
[[noreturn]] inline void FuzzFail(const char* prefix, const std::string& what,
                                  const std::string& detail = "") {
    fprintf(stderr, "%s: %s%s%s\n", prefix, what.c_str(), detail.empty() ? "" : " ",
            detail.c_str());
    abort();
}

// Replaces the content of `name` (made with mode 0600 when missing).
inline void WriteFile(const std::string& name, const std::string& content) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        FuzzFail("harness", "cannot write", name);
    const bool written = ::WriteAll(fd, content);
    close(fd);
    if (!written)
        FuzzFail("harness", "cannot write", name);
}

inline std::string ReadFile(const std::string& name) {
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        FuzzFail("harness", "cannot read", name);
    std::string content;
    const bool read = ::ReadAll(fd, content);
    close(fd);
    if (!read)
        FuzzFail("harness", "cannot read", name);
    return content;
}
