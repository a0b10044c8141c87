#include "TreeRemovals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "LocalPath.h"

namespace {

struct TRemovals {
    std::mutex Mutex;
    // The tops' device and inode, once per running removal.
    std::vector<std::pair<dev_t, ino_t>> Tops;

    bool IsTop(const struct stat& st) const {
        return std::find(Tops.begin(), Tops.end(), std::make_pair(st.st_dev, st.st_ino)) !=
               Tops.end();
    }
};

TRemovals& Removals() {
    static TRemovals removals;
    return removals;
}

}  // namespace

TTreeRemovals::TGuard::TGuard(const struct stat& top) : device_(top.st_dev), inode_(top.st_ino) {
    TRemovals& removals = Removals();
    std::lock_guard<std::mutex> lock(removals.Mutex);
    removals.Tops.emplace_back(device_, inode_);
}

TTreeRemovals::TGuard::~TGuard() {
    TRemovals& removals = Removals();
    std::lock_guard<std::mutex> lock(removals.Mutex);
    auto& tops = removals.Tops;
    const auto mine = std::find(tops.begin(), tops.end(), std::make_pair(device_, inode_));
    if (mine != tops.end())
        tops.erase(mine);
}

TTreeRemovals::TMoveCheck::TMoveCheck() : lock_(Removals().Mutex) {}

bool TTreeRemovals::TMoveCheck::InsideARemoval(int dirFd, const std::string& name) const {
    const TRemovals& removals = Removals();
    if (removals.Tops.empty())
        return false;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && removals.IsTop(st))
        return true;
    // Up by ".." from the folder that holds the entry to the file system's
    // root, whose ".." is itself; an entry whose folders cannot be looked at
    // is not moved.
    TFileHandle above;
    int folder = dirFd;
    if (fstat(folder, &st) != 0)
        return true;
    for (;;) {
        if (removals.IsTop(st))
            return true;
        TFileHandle up(openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat upSt;
        if (!up || fstat(up.Get(), &upSt) != 0)
            return true;
        if (upSt.st_dev == st.st_dev && upSt.st_ino == st.st_ino)
            return false;
        above = std::move(up);
        folder = above.Get();
        st = upSt;
    }
}
