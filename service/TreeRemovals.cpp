#include "TreeRemovals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "LocalPath.h"

namespace {

using TTop = std::pair<dev_t, ino_t>;

struct TRemovals {
    // Shared by folder moves across their check and move; taken alone by a
    // removal while it records its tree.
    std::shared_mutex Gate;
    // Guards `Tops` alone, for a moment at a time.
    std::mutex TopsMutex;
    // The tops' device and inode, once per running removal.
    std::vector<TTop> Tops;

    std::vector<TTop> Snapshot() {
        std::lock_guard<std::mutex> lock(TopsMutex);
        return Tops;
    }
};

TRemovals& Removals() {
    static TRemovals removals;
    return removals;
}

bool IsTop(const std::vector<TTop>& tops, const struct stat& st) {
    return std::find(tops.begin(), tops.end(), TTop(st.st_dev, st.st_ino)) != tops.end();
}

}  // namespace

TTreeRemovals::TGuard::TGuard(const struct stat& top) : device_(top.st_dev), inode_(top.st_ino) {
    TRemovals& removals = Removals();
    std::unique_lock<std::shared_mutex> alone(removals.Gate);
    std::lock_guard<std::mutex> lock(removals.TopsMutex);
    removals.Tops.emplace_back(device_, inode_);
}

TTreeRemovals::TGuard::~TGuard() {
    // A move that finds the tree still recorded meanwhile is refused: the
    // removal was still running when its check began.
    TRemovals& removals = Removals();
    std::lock_guard<std::mutex> lock(removals.TopsMutex);
    auto& tops = removals.Tops;
    const auto mine = std::find(tops.begin(), tops.end(), TTop(device_, inode_));
    if (mine != tops.end())
        tops.erase(mine);
}

TTreeRemovals::TMoveCheck::TMoveCheck() : lock_(Removals().Gate) {}

TTreeRemovals::TPlace TTreeRemovals::TMoveCheck::PlaceOf(int dirFd, const std::string& name,
                                                         int& error) const {
    // No tree is recorded while the gate is shared: the tops seen now stay
    // the only ones until the move is done.
    const std::vector<TTop> tops = Removals().Snapshot();
    if (tops.empty())
        return TPlace::Free;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return TPlace::Unknown;
    }
    if (IsTop(tops, st))
        return TPlace::BeingRemoved;
    // Up by ".." from the folder that holds the entry to the file system's
    // root, whose ".." is itself.
    TFileHandle above;
    int folder = dirFd;
    if (fstat(folder, &st) != 0) {
        error = errno;
        return TPlace::Unknown;
    }
    for (;;) {
        if (IsTop(tops, st))
            return TPlace::BeingRemoved;
        TFileHandle up(openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat upSt;
        if (!up || fstat(up.Get(), &upSt) != 0) {
            error = errno;
            return TPlace::Unknown;
        }
        if (upSt.st_dev == st.st_dev && upSt.st_ino == st.st_ino)
            return TPlace::Free;
        above = std::move(up);
        folder = above.Get();
        st = upSt;
    }
}
