// A scratch folder for one fuzzing process, in memory when /dev/shm is
// there (the targets write files on every input), removed when the process
// exits normally.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

inline std::string& FuzzTempDirPath() {
    static std::string path;
    return path;
}

inline std::string MakeFuzzTempDir(const char* name) {
    const char* shm = "/dev/shm";
    std::string path =
        std::string(access(shm, W_OK) == 0 ? shm : "/tmp") + "/quaylon-fuzz-" + name + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        fprintf(stderr, "cannot make %s\n", path.c_str());
        abort();
    }
    FuzzTempDirPath() = path;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(FuzzTempDirPath(), ignored);
    });
    return path;
}
