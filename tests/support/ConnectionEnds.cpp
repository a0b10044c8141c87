/*
 * Reports, from a client socket, how the far end finished a connection, and checks through the
 * kernel's socket tables whether this process itself holds a TCP listener on a port. EndSeenBy
 * waits with poll, reads one byte, then checks the socket's pending error; ThisProcessListensOn
 * collects the inodes behind this process's descriptors and matches them against listening rows of
 * the IPv4 and IPv6 tables.
 */
#include "ConnectionEnds.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "TestTimeouts.h"

namespace {

// The inodes of this process's sockets ("socket:[inode]" descriptors).
std::set<std::string> OwnSocketInodes() {
    std::set<std::string> inodes;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return inodes;
    }
    while (const dirent* entry = ::readdir(fds)) {
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no NUL, so the text is built from the returned length. A failed read gives
        // an empty string, which the prefix test rejects before back() is reached.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']') {
            // For "socket:[12345]" (14 chars), this drops the 8-char prefix and the closing
            // bracket, keeping 14 - 9 = 5 chars: "12345".
            inodes.insert(text.substr(8, text.size() - 9));
        }
    }
    ::closedir(fds);
    return inodes;
}

}  // namespace

std::string EndSeenBy(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, GuardMs(10000)) <= 0) {
        return "nothing within the guard";
    }
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0) {
        return std::strerror(errno);
    }
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        return std::strerror(error);
    }
    return n == 0 ? "end" : "data";
}

bool ThisProcessListensOn(uint16_t port) {
    const std::set<std::string> own = OwnSocketInodes();
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream rows(table);
        std::string row;
        std::getline(rows, row);  // the heading
        while (std::getline(rows, row)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(row);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const size_t colon = local.rfind(':');
            // State 0A is a listening socket. The local port is the hex after the last colon, so
            // "0100007F:1F90" gives 8080. The inode test excludes listeners of other processes
            // that appear in the same tables.
            if (state == "0A" && colon != std::string::npos &&
                std::stoul(local.substr(colon + 1), nullptr, 16) == port && own.count(inode) != 0) {
                return true;
            }
        }
    }
    return false;
}
