// Fuzzes the mapping of FTP paths onto a user's root folder
// (FtpPathToLocalPath and the helpers under it) and the opening of the
// mapped paths beneath the root (OpenBeneath, OpenParentEntry, LocalKind,
// FillListing, whose names must lead nowhere outside the root).
//
// The input is "<current directory>\n<path>" (no "\n": the path alone, "/"
// as current directory). The root folder is a real folder holding links
// that lead out of it (relative and absolute) and links that stay inside.
// Whatever the input, the mapped path must be a normalised path beneath the
// root, and whatever is opened for it must lie beneath the root.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "FTPListOutput.h"
#include "FTPServer.h"
#include "FtpPathMapping.h"
#include "FuzzSupport.h"
#include "FuzzTempDir.h"
#include "LocalPath.h"

namespace {

// Both are set once by MakeTree before any input runs. gRoot is what the mapping gets and is
// checked against as text, while gRealRoot is what Beneath compares with, because paths read back
// from /proc/self/fd have every link resolved.
std::string gRoot;      // as configured, without a trailing "/"
std::string gRealRoot;  // the same with every link resolved

constexpr char kFuzzer[] = "path mapping";

// Link targets are relative to the link's folder: root/up climbs to the folder above base, d/e/out
// climbs three levels to base and enters outside, and secret points at a file outside. Meanwhile
// in stays on d and d/back returns to root, so the mapping meets both escaping and harmless links.
void MakeTree() {
    const std::string base = MakeFuzzTempDir("path");
    namespace fs = std::filesystem;
    fs::create_directories(base + "/outside/deep");
    fs::create_directories(base + "/root/d/e");
    FILE* f = fopen((base + "/root/f").c_str(), "w");
    if (f != nullptr)
        fclose(f);
    f = fopen((base + "/outside/secret").c_str(), "w");
    if (f != nullptr)
        fclose(f);
    fs::create_directory_symlink("../..", base + "/root/up");
    fs::create_directory_symlink("/", base + "/root/abs");
    fs::create_directory_symlink("d", base + "/root/in");
    fs::create_directory_symlink("..", base + "/root/d/back");
    fs::create_directory_symlink("../../../outside", base + "/root/d/e/out");
    fs::create_symlink(base + "/outside/secret", base + "/root/secret");
    gRoot = base + "/root";
    // The scratch folder may itself sit behind a link, so the root is resolved once here.
    char* real = realpath(gRoot.c_str(), nullptr);
    if (real == nullptr)
        FuzzFail(kFuzzer, "realpath", gRoot);
    gRealRoot = real;
    free(real);
}

// A plain prefix test is not enough. With root /x/root, "/x/rootx" shares the prefix but fails
// because the next character is 'x', not '/'.
bool Beneath(const std::string& real) {
    return real == gRealRoot ||
           (real.size() > gRealRoot.size() && real.compare(0, gRealRoot.size(), gRealRoot) == 0 &&
            real[gRealRoot.size()] == '/');
}

// readlink does not end the text with NUL, so the string is built from the returned length n.
std::string RealPathOf(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX + 1];
    ssize_t n = readlink(link, target, PATH_MAX);
    if (n < 0)
        FuzzFail(kFuzzer, "readlink", link);
    return std::string(target, static_cast<size_t>(n));
}

void CheckNormalised(const std::string& ftpPath, const std::string& input) {
    if (ftpPath.empty())
        FuzzFail(kFuzzer, "mapped path is empty", input);
    if (ftpPath[0] != '/')
        FuzzFail(kFuzzer, "mapped path does not begin with /", input);
    if (ftpPath.find("//") != std::string::npos)
        FuzzFail(kFuzzer, "mapped path holds //", input);
    size_t start = 1;
    // The loop runs while start <= size so the last segment is seen. For "/a/b" it reads "a"
    // (1..2), then "b" (3..4), then stops at start 5. For "/" it reads one empty segment, and
    // empty segments pass.
    while (start <= ftpPath.size()) {
        size_t end = ftpPath.find('/', start);
        if (end == std::string::npos)
            end = ftpPath.size();
        std::string_view segment(ftpPath.data() + start, end - start);
        if (segment == "." || segment == "..")
            FuzzFail(kFuzzer, "mapped path holds a dot segment", input);
        start = end + 1;
    }
    // Beyond its form, a normalised path must also be a fixed point of NormalizeFtpPath.
    if (NormalizeFtpPath(ftpPath) != ftpPath)
        FuzzFail(kFuzzer, "normalising a normalised path changed it", input);
}

void CheckOpened(const TLocalPath& local, const std::string& input) {
    // O_PATH opens without reading, so folders, files and links can all be opened and their
    // resolved place checked.
    TFileHandle handle = OpenBeneath(local, O_PATH);
    if (handle && !Beneath(RealPathOf(handle.Get())))
        FuzzFail(kFuzzer, "opened a path outside the root",
                 input + " -> " + RealPathOf(handle.Get()));

    struct stat st;
    const TLocalKind kind = LocalKind(local, &st);
    // LocalKind must find nothing exactly when OpenBeneath opens nothing.
    if ((kind != TLocalKind::lkNone) != static_cast<bool>(handle))
        FuzzFail(kFuzzer, "LocalKind and OpenBeneath disagree", input);

    TParentEntry entry;
    if (OpenParentEntry(local, entry)) {
        if (!Beneath(RealPathOf(entry.Dir.Get())))
            FuzzFail(kFuzzer, "parent folder outside the root", input);
        if (entry.Name.empty() || entry.Name == "." || entry.Name == ".." ||
            entry.Name.find('/') != std::string::npos)
            FuzzFail(kFuzzer, "entry name is not one plain name", input + " -> " + entry.Name);
        EntryKind(entry);
    } else if (local.IsRoot() && entry.Dir) {
        FuzzFail(kFuzzer, "the root itself got a parent", input);
    }

    if (kind == TLocalKind::lkDirectory) {
        // Static, so the server is built on the first listed folder and shared by every later
        // input.
        static const TFTPServer server;
        TFTPListOutput listing;
        if (!FillListing(local, server, listing))
            FuzzFail(kFuzzer, "an existing folder could not be listed", input);
        // Every listed name leads somewhere beneath the root.
        for (int i = 0; i < listing.Count(); ++i) {
            const std::string name = listing.ItemAt(i).EntryName;
            TLocalPath entry = FtpPathToLocalPath(gRoot, local.FtpPath, name);
            // Only a failure with EXDEV counts as leading out of the root; other failures, such as
            // an entry that does not exist, pass.
            if (!OpenBeneath(entry, O_PATH) && errno == EXDEV)
                FuzzFail(kFuzzer, "listed an entry that leads out of the root",
                         input + " -> " + name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MakeTree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string currentDir = "/";
    std::string path = input;
    // The split is at the first newline only. For example, "/d\n../f" gives current folder "/d"
    // and path "../f", and later newlines stay in the path.
    if (size_t nl = input.find('\n'); nl != std::string::npos) {
        currentDir = input.substr(0, nl);
        path = input.substr(nl + 1);
    }

    const TLocalPath local = FtpPathToLocalPath(gRoot, currentDir, path);
    // The root given with a trailing "/" must give the same Root and FtpPath as without it.
    const TLocalPath slashed = FtpPathToLocalPath(gRoot + "/", currentDir, path);
    if (local.Root != gRoot || slashed.Root != gRoot || local.FtpPath != slashed.FtpPath)
        FuzzFail(kFuzzer, "a trailing / on the root changed the mapping", input);
    if (local.FtpPath != ResolveFtpPath(currentDir, path))
        FuzzFail(kFuzzer, "mapping differs from resolving", input);
    CheckNormalised(local.FtpPath, input);

    const std::string text = local.Text();
    // This is a lexical test on the configured root; links are checked later through the opened
    // handles.
    if (text.compare(0, gRoot.size(), gRoot) != 0 ||
        (text.size() > gRoot.size() && text[gRoot.size()] != '/'))
        FuzzFail(kFuzzer, "local path is not beneath the root", input + " -> " + text);
    if (FtpPathToLocal(gRoot, currentDir, path) != text)
        FuzzFail(kFuzzer, "FtpPathToLocal differs from the local path's text", input);
    const std::string relative = local.Relative();
    if (relative.empty() || relative[0] == '/')
        FuzzFail(kFuzzer, "relative path is empty or absolute", input);
    // Each way a ".." segment can appear is refused: alone, leading "../", inner "/../" and
    // trailing "/..", as in "a/..".
    if (relative == ".." || relative.compare(0, 3, "../") == 0 ||
        relative.find("/../") != std::string::npos ||
        (relative.size() >= 3 && relative.compare(relative.size() - 3, 3, "/..") == 0))
        FuzzFail(kFuzzer, "relative path climbs", input);

    CheckOpened(local, input);
    return 0;
}
