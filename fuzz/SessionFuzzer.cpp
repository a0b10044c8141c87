// Fuzzes a whole FTP session: the input is the byte stream of one control
// connection to a TFTPServer of the test host, sent after a login and
// followed by QUIT (after bytes that end any Telnet sequence). The harness reads every reply; when
// the server opens a passive data connection it connects to it, sends a few bytes and reads until
// the server closes it; when it names this harness's active port in PORT or EPRT the server finds a
// client there doing the same. A session must end (by QUIT, by the server's read time-out on a cut
// line, or by a refused login) and the server's connection thread must finish.
//
// Active data connections may go to any address the input names, so the
// harness first moves into a network namespace of its own, where only its
// own loopback exists. When it cannot, it blocks every PORT transfer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DataChannel.h"
#include "FTPServer.h"
#include "FileStream.h"
#include "FtpFileEvents.h"
#include "FtpTestHost.h"
#include "FtpTestListing.h"
#include "FuzzSupport.h"
#include "FuzzTempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The harness's client port for PORT and EPRT, only ever opened inside the
// private network namespace.
constexpr uint16_t kActivePort = 2121;
// Longest life of one session: past it the server is taken to hang.
constexpr auto kSessionLimit = std::chrono::seconds(20);
// A data connection on which nothing arrives for this long is half-closed
// (an upload ends), and closed after kDataLimit.
constexpr auto kDataIdle = std::chrono::milliseconds(30);
constexpr auto kDataLimit = std::chrono::seconds(5);
const char kPayload[] = "fuzz data\r\nsecond line\r\n";

std::unique_ptr<TFtpTestHost> gHost;
std::string gRoot;
bool gIsolated = false;
// QUAYLON_FUZZ_TRACE set: every session's replies go to stderr (for reading
// what a reproducer does).
bool gTrace = false;

std::mutex gPortsMutex;
std::set<uint16_t> gPassivePorts;  // passive ports the server bound

constexpr char kFuzzer[] = "session";

bool WriteProcFile(const char* name, const std::string& text) {
    int fd = open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A network namespace of our own with its loopback up.
bool IsolateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        WriteProcFile("/proc/self/setgroups", "deny");
        if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// A non-blocking connection to 127.0.0.1:port, or -1 when it is refused.
// The wait is a poll, so that the fuzzer's timer signal cannot cut it.
int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        FuzzFail(kFuzzer, "socket", strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            close(fd);
            return -1;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        pollfd p{fd, POLLOUT, 0};
        while (poll(&p, 1, 100) <= 0 && Clock::now() < deadline) {
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (!(p.revents & POLLOUT) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// A data connection as a simple client treats it: it sends a few bytes,
// reads everything, and ends its sending side when nothing comes for a
// while (which ends an upload).
struct TDataPeer {
    int Fd = -1;
    bool Shut = false;
    Clock::time_point Opened;
    Clock::time_point LastInput;
};

void StartDataPeer(std::vector<TDataPeer>& peers, uint16_t port) {
    int fd = ConnectLoopback(port);
    if (fd < 0)
        return;
    send(fd, kPayload, sizeof kPayload - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    const auto now = Clock::now();
    peers.push_back(TDataPeer{fd, false, now, now});
}

// Serves the server's active data connections, one at a time.
void ActiveClientLoop(int listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        send(fd, kPayload, sizeof kPayload - 1, MSG_NOSIGNAL);
        char buffer[4096];
        Clock::time_point last = Clock::now();
        bool shut = false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int n = poll(&p, 1, 10);
            if (n > 0) {
                ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                last = Clock::now();
                continue;
            }
            if (!shut && Clock::now() - last > kDataIdle) {
                shutdown(fd, SHUT_WR);
                shut = true;
            }
            if (Clock::now() - last > kDataLimit)
                break;
        }
        close(fd);
    }
}

void StartActiveClient() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kActivePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
        FuzzFail(kFuzzer, "active client port", strerror(errno));
    std::thread(ActiveClientLoop, fd).detach();
}

// The port of a 227 (PASV "(h,h,h,h,p,p)" or SPSV "<port>") or 229
// ("(|||port|)") reply line; 0 when the line is none of these.
uint16_t PassivePort(const std::string& line) {
    if (line.size() < 4 || (line.compare(0, 4, "227 ") != 0 && line.compare(0, 4, "229 ") != 0))
        return 0;
    long value = 0;
    if (line[2] == '9') {
        size_t open = line.find("(|||");
        if (open == std::string::npos)
            return 0;
        value = strtol(line.c_str() + open + 4, nullptr, 10);
    } else if (size_t open = line.find('('); open != std::string::npos) {
        const size_t close = line.find(')', open);
        std::string address;
        int32_t port = 0;
        if (close == std::string::npos ||
            !TDataChannel::ParsePORT(line.substr(open + 1, close - open - 1), address, port))
            return 0;
        value = port;
    } else {
        value = strtol(line.c_str() + 4, nullptr, 10);
    }
    if (value <= 0 || value > 65535)
        return 0;
    // Only a port our own server listens on: a reply line that merely
    // looks like this must not send us anywhere else.
    std::lock_guard<std::mutex> lock(gPortsMutex);
    return gPassivePorts.count(static_cast<uint16_t>(value)) ? static_cast<uint16_t>(value) : 0;
}

void ResetTree() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(gRoot, ignored))
        fs::remove_all(entry.path(), ignored);
    fs::create_directories(gRoot + "/dir/sub", ignored);
    auto put = [](const std::string& name, const char* text) {
        FILE* f = fopen(name.c_str(), "w");
        if (f == nullptr)
            FuzzFail(kFuzzer, "cannot write", name);
        fputs(text, f);
        fclose(f);
    };
    put(gRoot + "/file.txt", "hello\r\nworld\n");
    put(gRoot + "/dir/inner.txt", "inner\n");
    put(gRoot + "/empty", "");
}

void Configure(TFtpTestHost& host) {
    TFTPServer& server = host.Server;
    InstallListingEvent(host);
    const std::string root = host.Root();
    server.OnCRCFile = [root](TFTPServerContext&, const std::string& path,
                              std::unique_ptr<TStream>& stream) {
        const std::string local = LocalPathOf(root, path);
        struct stat st {};
        if (stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw ENetException(path + ": No such file or directory");
        stream = std::make_unique<TFileStream>(local, fmOpenRead | fmShareDenyWrite);
    };
    server.OnDataPortAfterBind = [](TFTPServerContext& context) {
        if (context.DataChannel) {
            std::lock_guard<std::mutex> lock(gPortsMutex);
            gPassivePorts.insert(context.DataChannel->BoundPort());
        }
    };
    // A cut line ends the session instead of waiting for the rest of it.
    server.OnConnect = [](TContext& context) { context.Connection()->ReadTimeout = 300; };
    // The service's own "MD5" item ahead of the command table.
    server.CommandHandlers().AddHandler().Command = "MD5";
    server.SetAnonymousAccounts(TStringList{"anonymous", "ftp", "guest"});
    server.AllowAnonymousLogin = true;
    server.MLSDFacts = 0xFF;
    server.DefaultDataPort = 0;
    server.FTPSecurityOptions.BlockAllPORTTransfers = !gIsolated;
    TDataChannel::OpenTimeoutMs = 500;
}

void RunSession(const std::string& bytes) {
    int control = ConnectLoopback(gHost->Port());
    if (control < 0)
        FuzzFail(kFuzzer, "cannot connect to the server", strerror(errno));
    const auto deadline = Clock::now() + kSessionLimit;
    size_t sent = 0;
    std::string replies;
    size_t scanned = 0;
    std::vector<TDataPeer> peers;
    bool controlOpen = true;
    char buffer[16384];
    while (controlOpen || !peers.empty()) {
        const auto now = Clock::now();
        if (now > deadline)
            FuzzFail(kFuzzer, "the session did not end; replies so far:\n", replies);
        std::vector<pollfd> fds;
        if (controlOpen)
            fds.push_back(pollfd{
                control, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0});
        for (const TDataPeer& peer : peers) fds.push_back(pollfd{peer.Fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 10);

        size_t index = 0;
        if (controlOpen) {
            const short events = fds[index++].revents;
            if ((events & POLLOUT) && sent < bytes.size()) {
                ssize_t n = send(control, bytes.data() + sent, bytes.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    sent = bytes.size();  // the server is gone
            }
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(control, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    replies.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    controlOpen = false;
                    close(control);
                }
            }
            for (size_t eol; (eol = replies.find('\n', scanned)) != std::string::npos;) {
                if (uint16_t port = PassivePort(replies.substr(scanned, eol - scanned)))
                    StartDataPeer(peers, port);
                scanned = eol + 1;
            }
        }
        for (size_t i = 0; i < peers.size(); ++i) {
            TDataPeer& peer = peers[i];
            bool done = false;
            if (i + index < fds.size() && fds[i + index].fd == peer.Fd &&
                (fds[i + index].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(peer.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    peer.LastInput = Clock::now();
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    done = true;
            }
            if (!peer.Shut && Clock::now() - peer.LastInput > kDataIdle) {
                shutdown(peer.Fd, SHUT_WR);
                peer.Shut = true;
            }
            if (Clock::now() - peer.Opened > kDataLimit)
                done = true;
            if (done) {
                close(peer.Fd);
                peer.Fd = -1;
            }
        }
        std::erase_if(peers, [](const TDataPeer& p) { return p.Fd < 0; });
    }
    if (gTrace)
        fprintf(stderr, "%s", replies.c_str());
    // The connection's thread runs its disconnect step after the close.
    while (gHost->Server.ConnectionCount() != 0) {
        if (Clock::now() > deadline)
            FuzzFail(kFuzzer, "the connection's thread did not end; replies:\n", replies);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gTrace = getenv("QUAYLON_FUZZ_TRACE") != nullptr;
    gIsolated = IsolateNetwork();
    if (!gIsolated)
        fprintf(stderr, "session: no private network; PORT transfers are blocked\n");
    const std::string base = MakeFuzzTempDir("session");
    setenv("QUAYLON_PLATFORM_DIR", (base + "/platform").c_str(), 1);
    gRoot = base + "/root";
    std::filesystem::create_directories(gRoot);
    gHost = std::make_unique<TFtpTestHost>(std::vector<TFtpTestHost::TAccount>{{"fuzz", "fuzz"}},
                                           gRoot);
    Configure(*gHost);
    gHost->Start();
    if (gIsolated)
        StartActiveClient();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetTree();
    {
        std::lock_guard<std::mutex> lock(gPortsMutex);
        gPassivePorts.clear();
    }
    std::string bytes = "USER fuzz\r\nPASS fuzz\r\n";
    bytes.append(reinterpret_cast<const char*>(data), size);
    // IAC SE IAC DM twice brings the Telnet filter back to plain data from
    // any state (inside a subnegotiation or after an interrupt included), so
    // that QUIT is read as a line of its own.
    bytes += "\xff\xf0\xff\xf2\xff\xf0\xff\xf2\r\nQUIT\r\n";
    RunSession(bytes);
    return 0;
}
