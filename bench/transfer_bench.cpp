// Single-stream transfer speed over loopback: RETR and STOR of one large
// file through the FTP engine (with a minimal host over a temporary folder),
// against plain loopback TCP copies of the same file (read + send on one
// side; receive + write, or the socket spliced to a pipe and the pipe to the
// file, on the other). Prints MB/s and the ratios.
//
//   transfer_bench [size in MiB, default 1024] [rounds, default 3] [folder]
//
// The files live in `folder`, by default the temporary folder (a disk, as
// served files usually are); a memory file system such as /dev/shm keeps
// disk write-back out of the figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FTPServer.h"
#include "FileStream.h"

namespace {

// 1 MiB is used for four things: the read/send and recv/write buffers, the pipe size requested,
// and each block of the generated source file.
constexpr size_t kBuffer = 1 << 20;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Adds the text of the current errno to the message. It must therefore be called straight after
// the system call that failed, before anything else changes errno.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int ConnectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Fail("connect");
    }
    return fd;
}

// Sends the file `path` on `fd` with read() and send().
void SendFile(int fd, const std::string& path) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        Fail("open " + path);
    }
    std::vector<char> buffer(kBuffer);
    // The loop ends when read returns 0 (end of file) or an error. Neither case throws, so a read
    // error ends the send early without an exception.
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        // send may accept fewer bytes than offered, so the rest is sent again. With MSG_NOSIGNAL,
        // a peer that has closed gives an error return instead of a SIGPIPE that would end the
        // process.
        for (ssize_t sent = 0; sent < n;) {
            ssize_t m = ::send(fd, buffer.data() + sent, n - sent, MSG_NOSIGNAL);
            if (m <= 0) {
                Fail("send");
            }
            sent += m;
        }
    }
    ::close(in);
}

// Receives until the peer closes and writes everything to `path`.
int64_t ReceiveFile(int fd, const std::string& path) {
    // Truncates the target first, so a file left by an earlier step cannot make the received size
    // look right.
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        Fail("open " + path);
    }
    std::vector<char> buffer(kBuffer);
    int64_t total = 0;
    // recv returns 0 when the peer closes in order, which is the only end-of-data signal here; an
    // error also ends the loop. The result is the number of bytes received.
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        // write may be partial, so the remaining bytes of the chunk are written again.
        for (ssize_t written = 0; written < n;) {
            ssize_t m = ::write(out, buffer.data() + written, n - written);
            if (m <= 0) {
                Fail("write");
            }
            written += m;
        }
        total += n;
    }
    ::close(out);
    return total;
}

// As ReceiveFile, the bytes moved from the socket to the file through a
// pipe (the way the server stores uploads).
int64_t ReceiveFileThroughPipe(int fd, const std::string& path) {
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pipe[2];
    // Both failures are reported as "open"; errno names whichever call actually failed.
    if (out < 0 || ::pipe2(pipe, O_CLOEXEC) != 0) {
        Fail("open " + path);
    }
    // F_SETPIPE_SZ returns the capacity the kernel actually granted, which can be more than
    // requested. Each splice from the socket is capped at that capacity, so the pipe is never
    // offered more than it can hold.
    const int capacity = ::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(kBuffer));
    if (capacity <= 0) {
        Fail("pipe size");
    }
    int64_t total = 0;
    for (;;) {
        // Moves up to `capacity` bytes from the socket into the pipe. A result of 0 means the peer
        // closed.
        ssize_t n =
            ::splice(fd, nullptr, pipe[1], nullptr, static_cast<size_t>(capacity), SPLICE_F_MOVE);
        if (n <= 0) {
            break;
        }
        // Drains exactly the `n` bytes just moved in, retrying partial moves, so the pipe is empty
        // again before the next read from the socket.
        for (ssize_t written = 0; written < n;) {
            ssize_t m = ::splice(pipe[0], nullptr, out, nullptr, static_cast<size_t>(n - written),
                                 SPLICE_F_MOVE);
            if (m <= 0) {
                Fail("splice to file");
            }
            written += m;
        }
        total += n;
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
    ::close(out);
    return total;
}

// A control connection that reads replies line by line.
class TControl {
  public:
    // The constructor connects right away and the destructor closes the socket. Bytes received
    // past a reply line wait in buffer_ for the next Reply.
    explicit TControl(uint16_t port) : fd_(ConnectLoopback(port)) {}
    ~TControl() { ::close(fd_); }

    // Splits the buffered bytes at CRLF and returns the first line whose fourth character is a
    // space, which is a final reply. Other lines, such as "230-" continuation lines, are dropped.
    // More data is received only when no complete line is buffered, and the method throws if the
    // server closes.
    std::string Reply() {
        for (;;) {
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                // For example, "230-Welcome" is skipped and "230 Logged in" is returned.
                if (line.size() >= 4 && line[3] == ' ') {
                    return line;
                }
                continue;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                throw std::runtime_error("control connection closed");
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Sends `line`, then checks the reply. compare(0, 3, expect) compares the reply's first three
    // characters with all of `expect`, so `expect` must be exactly a three-character code.
    std::string Ask(const std::string& line, const char* expect) {
        Send(line);
        std::string reply = Reply();
        if (reply.compare(0, 3, expect) != 0) {
            throw std::runtime_error(line + " -> " + reply);
        }
        return reply;
    }
    void Send(const std::string& line) {
        std::string out = line + "\r\n";
        // Any send that does not take the whole command line in one call counts as a failure.
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            Fail("send");
        }
    }
    // PASV and a connection to the port it names.
    int OpenPassive() {
        // The reply carries "(h1,h2,h3,h4,p1,p2)", and the port is p1*256+p2; for example, 195,80
        // gives 50000. The four host numbers are parsed, but the connection always goes to
        // 127.0.0.1.
        std::string reply = Ask("PASV", "227");
        int b[6];
        const char* open = std::strchr(reply.c_str(), '(');
        if (open == nullptr || std::sscanf(open, "(%d,%d,%d,%d,%d,%d)", &b[0], &b[1], &b[2], &b[3],
                                           &b[4], &b[5]) != 6) {
            throw std::runtime_error("bad PASV reply " + reply);
        }
        return ConnectLoopback(static_cast<uint16_t>(b[4] * 256 + b[5]));
    }

  private:
    int fd_;
    std::string buffer_;
};

// Times one copy over loopback TCP with no FTP involved. A thread accepts and sends `source`,
// while this thread connects and runs `receive` into `target`. Binding to port 0 lets the system
// pick a free port, which getsockname then reads back.
double PlainCopy(const std::string& source, const std::string& target,
                 int64_t (*receive)(int, const std::string&)) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);

    // The clock starts before the sender thread exists. It stops once the receiver has seen end of
    // data and written it, so the join and the closes are not timed.
    auto start = Clock::now();
    std::thread sender([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        SendFile(fd, source);
        ::close(fd);
    });
    // This connect succeeds even if the thread has not reached accept yet, because listen has
    // already run.
    int fd = ConnectLoopback(port);
    receive(fd, target);
    double seconds = Seconds(start);
    sender.join();
    ::close(fd);
    ::close(listener);
    return seconds;
}

// Times one RETR: the PASV exchange, the data connection, the transfer until the server closes the
// data connection, and the final reply. That final reply is read but not checked.
double Retrieve(TControl& control, const std::string& target) {
    auto start = Clock::now();
    int data = control.OpenPassive();
    // The data connection is read only after a 150 reply, so a refusal throws before any receive.
    control.Ask("RETR source.bin", "150");
    ReceiveFile(data, target);
    ::close(data);
    control.Reply();
    return Seconds(start);
}

// Times one STOR up to the final reply, so the server's work after the data ends is included. That
// reply must then be 226.
double Store(TControl& control, const std::string& source) {
    auto start = Clock::now();
    int data = control.OpenPassive();
    control.Ask("STOR stored.bin", "150");
    // Closing the data connection is the end-of-file signal for the upload.
    SendFile(data, source);
    ::close(data);
    std::string reply = control.Reply();
    double seconds = Seconds(start);
    if (reply.compare(0, 3, "226") != 0) {
        throw std::runtime_error("STOR -> " + reply);
    }
    return seconds;
}

// Takes a copy so the caller's order survives the sort. With an even count it returns the upper
// middle value; for example, {1,2,3,4} gives 3.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoll and atoi return 0 for text that is not a number.
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // For example, the default of 1024 MiB is 1073741824 bytes.
    const int64_t size = mib * 1024 * 1024;

    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (argc > 3) {
        base = argv[3];
    }
    // mkdtemp replaces the trailing XXXXXX in place, so `folder` then holds the name of the folder
    // actually created.
    std::string folder = (base / "transfer-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // The served root is a subfolder holding source.bin and stored.bin, while received.bin lies
    // outside it.
    const std::string root = folder + "/root";
    const std::string received = folder + "/received.bin";
    std::filesystem::create_directory(root);
    const std::string source = root + "/source.bin";

    try {
        {
            // The source is one 1 MiB block written again and again. Its bytes come from the index
            // through a fixed multiplier and shift, and size is always a whole number of MiB, so
            // whole blocks fit exactly.
            std::vector<char> block(kBuffer);
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<char>((i * 2654435761u) >> 13);
            }
            int out = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
                if (::write(out, block.data(), block.size()) !=
                    static_cast<ssize_t>(block.size())) {
                    Fail("write source");
                }
            }
            ::close(out);
        }

        TFTPServer server;
        server.DefaultDataPort = 0;
        // Accepts only the credentials that the control connection sends below.
        server.OnUserLogin = [](TFTPServerContext&, const std::string& user,
                                const std::string& password,
                                bool& ok) { ok = user == "bench" && password == "bench"; };
        // Downloads open the requested file under root for reading, and uploads create it there.
        // Both deny other writers while open.
        server.OnRetrieveFile = [&](TFTPServerContext&, const std::string& path,
                                    std::unique_ptr<TStream>& stream) {
            stream = std::make_unique<TFileStream>(root + path, fmOpenRead | fmShareDenyWrite);
        };
        server.OnStoreFile = [&](TFTPServerContext&, const std::string& path, bool,
                                 std::unique_ptr<TStream>& stream) {
            stream = std::make_unique<TFileStream>(root + path, fmCreate | fmShareDenyWrite);
        };
        // Port 0 lets the system pick a free port, which BoundPort(0) then reports to the client.
        server.AddBinding("127.0.0.1", 0);
        server.SetActive(true);

        TControl control(server.BoundPort(0));
        // Reads the server's greeting before the first command is sent.
        control.Reply();
        control.Ask("USER bench", "331");
        control.Ask("PASS bench", "230");
        control.Ask("TYPE I", "200");

        std::vector<double> plain, piped, retr, stor;
        // Before each measurement the written files are gone and flushed, so
        // that no measurement pays for the write-back of another; the order
        // of the four turns from round to round.
        int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Deletes both outputs, then uses syncfs to flush the file system that holds `folder`.
        // This way the write-back left by one step is finished before the next step's clock
        // starts.
        auto settle = [&] {
            ::unlink(received.c_str());
            ::unlink((root + "/stored.bin").c_str());
            ::syncfs(folderFd);
        };
        auto measurePlain = [&] {
            settle();
            plain.push_back(PlainCopy(source, received, ReceiveFile));
        };
        auto measurePiped = [&] {
            settle();
            piped.push_back(PlainCopy(source, received, ReceiveFileThroughPipe));
            if (std::filesystem::file_size(received) != static_cast<uintmax_t>(size)) {
                throw std::runtime_error("the pipe copy delivered a wrong size");
            }
        };
        auto measureRetr = [&] {
            settle();
            retr.push_back(Retrieve(control, received));
            if (std::filesystem::file_size(received) != static_cast<uintmax_t>(size)) {
                throw std::runtime_error("RETR delivered a wrong size");
            }
        };
        auto measureStor = [&] {
            settle();
            stor.push_back(Store(control, source));
            if (std::filesystem::file_size(root + "/stored.bin") != static_cast<uintmax_t>(size)) {
                throw std::runtime_error("STOR stored a wrong size");
            }
        };
        // Round r starts at step r % 4. For example, round 1 runs piped, RETR, STOR, then plain,
        // so no step is always first after the source file is written.
        const std::function<void()> steps[] = {measurePlain, measurePiped, measureRetr,
                                               measureStor};
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 4; ++i) {
                steps[(round + i) % 4]();
            }
        }
        settle();
        ::close(folderFd);
        control.Send("QUIT");
        server.SetActive(false);

        const double mb = static_cast<double>(size) / 1e6;
        // Each round measures the four one after the other, so the ratio of
        // one round compares like with like on a busy machine; the median
        // of those ratios is the figure to read.
        std::vector<double> retrRatio, storRatio, storPipedRatio;
        // Each ratio is plain time divided by FTP time within one round, so a value above 1 means
        // FTP was faster in that round.
        for (size_t i = 0; i < plain.size(); ++i) {
            retrRatio.push_back(plain[i] / retr[i]);
            storRatio.push_back(plain[i] / stor[i]);
            storPipedRatio.push_back(piped[i] / stor[i]);
        }
        // The shortest time gives the highest MB/s.
        auto best = [](const std::vector<double>& v) {
            return *std::min_element(v.begin(), v.end());
        };
        std::printf("file: %lld MiB in %s, %d rounds\n", static_cast<long long>(mib), base.c_str(),
                    rounds);
        std::printf(
            "                 median MB/s   best MB/s   ratio to the plain copy "
            "(median of rounds)\n");
        std::printf("plain TCP copy : %10.1f  %10.1f\n", mb / Median(plain), mb / best(plain));
        std::printf("pipe copy      : %10.1f  %10.1f\n", mb / Median(piped), mb / best(piped));
        std::printf("RETR           : %10.1f  %10.1f   %.2f\n", mb / Median(retr), mb / best(retr),
                    Median(retrRatio));
        std::printf("STOR           : %10.1f  %10.1f   %.2f (%.2f to the pipe copy)\n",
                    mb / Median(stor), mb / best(stor), Median(storRatio), Median(storPipedRatio));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer_bench: %s\n", e.what());
        // The temporary folder is removed on failure as well as on success.
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
}
