/*
 * TTempDir makes a unique folder with mkdtemp and, on destruction, gives the owner full rights on
 * it and its subfolders before removing everything. Free helpers read, write and inspect single
 * files.
 */
#include "TempDir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TTempDir::TTempDir(const std::string& prefix) {
    // mkdtemp replaces the six X's in place, so pattern becomes the created path.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // Read-only folders made by a test must not stop the clean-up; links are
    // not followed out of the folder.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors land in ec instead of being thrown, so the destructor does not throw; each subfolder
    // gets owner rights so remove_all can list and delete its content.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

mode_t FileMode(const std::string& path) {
    struct stat st {};
    // Only the permission, set-id and sticky bits are kept, the file-type bits dropped; unlike
    // PathExists, stat follows links.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
