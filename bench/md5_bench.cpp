// Throughput of MD5File against md5sum on the same file, in one run.
// Usage: md5_bench [file] — without a file, a 1 GiB file of random bytes is
// made in $TMPDIR (or /tmp) and removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "MD5Api.h"

namespace {

// Returns the seconds elapsed on the monotonic clock since `since`, so a change to the wall clock
// during a round cannot distort a timing.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes `size` pseudo-random bytes to `path`, creating or truncating it with owner-only
// permissions, and returns false if the open fails or any write is short. The fixed seed makes
// every generated file identical from run to run.
bool MakeFile(const std::string& path, int64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::mt19937_64 random(12345);
    // The block holds 1 << 17 eight-byte words, so each write is 1 MiB. For example, a 1.5 MiB
    // size writes 1 MiB and then 0.5 MiB.
    std::vector<uint64_t> block(1 << 17);
    for (int64_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        // Only the last chunk is cut down to the bytes that remain.
        int64_t chunk = std::min<int64_t>(size - written, block.size() * sizeof(uint64_t));
        if (write(fd, block.data(), static_cast<size_t>(chunk)) != chunk) {
            close(fd);
            return false;
        }
        written += chunk;
    }
    close(fd);
    return true;
}

// Returns the first 32 characters of md5sum's first output line, which is the hex digest that
// leads that line. It returns an empty string if popen fails or no line is read.
std::string RunMd5sum(const std::string& path) {
    std::string command = "md5sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::string();
    char line[256] = {};
    std::string result = fgets(line, sizeof line, pipe) ? std::string(line, 32) : std::string();
    pclose(pipe);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool made = false;
    if (argc > 1) {
        path = argv[1];
    } else {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/md5_bench." + std::to_string(getpid());
        std::printf("making a 1 GiB file at %s\n", path.c_str());
        if (!MakeFile(path, int64_t(1) << 30)) {
            std::perror("make file");
            return 1;
        }
        made = true;
    }
    int fd = open(path.c_str(), O_RDONLY);
    // Takes the size by seeking to the end. A path that cannot be opened gives 0, and then every
    // MB/s figure is 0.
    off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : 0;
    if (fd >= 0)
        close(fd);
    double mb = static_cast<double>(size) / 1e6;

    // Warm the page cache so that both readers see the same conditions.
    RunMd5sum(path);
    // Keeps the best (shortest) of three times for each reader. The 1e9-second start value is
    // beaten by any real run.
    double best_ours = 1e9, best_theirs = 1e9;
    std::string ours, theirs;
    // md5sum and MD5File take turns within each round, so both run under about the same machine
    // load.
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        theirs = RunMd5sum(path);
        best_theirs = std::min(best_theirs, Seconds(start));
        start = std::chrono::steady_clock::now();
        ours = MD5FileHex(path);
        best_ours = std::min(best_ours, Seconds(start));
    }
    std::printf("md5sum : %8.1f MB/s  %s\n", mb / best_theirs, theirs.c_str());
    std::printf("MD5File: %8.1f MB/s  %s\n", mb / best_ours, ours.c_str());
    // best_theirs / best_ours is above 1 when MD5File is faster. For example, 2.0 s against 1.0 s
    // prints 2.000.
    std::printf("ratio MD5File/md5sum: %.3f%s\n", best_theirs / best_ours,
                ours == theirs ? "" : "  (DIGESTS DIFFER)");
    if (made)
        unlink(path.c_str());
    // The exit status is also 1 when the digests differ, so a script can check that they agree.
    return ours == theirs ? 0 : 1;
}
