/*
 * Reads the /proc/self/exe link for the program's path and cuts its folder at the last slash.
 */
#include "ProgramPath.h"

#include <unistd.h>

#include <vector>

std::string ProgramFileName() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return "";
        // A full buffer may mean truncation, since readlink reports no total length, so the buffer
        // doubles and it reads again.
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

std::string ProgramDirectory() {
    std::string file = ProgramFileName();
    size_t slash = file.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    if (slash == 0)
        return "/";
    return file.substr(0, slash);
}
