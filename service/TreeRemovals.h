// The folder trees that the service's sessions are removing, for the whole
// process. A tree delete follows the folders it stands in wherever they go:
// a folder moved out of a tree while it is removed would be emptied at its
// new place. So no session moves a folder out of a tree being removed.
//
// Folder moves share one gate and never wait for one another; a removal
// takes the gate alone only while it records its tree, so a move waits only
// then, and a removal starts only once the moves that have passed their
// check are done.
#pragma once

#include <sys/stat.h>

#include <shared_mutex>
#include <string>

class TTreeRemovals {
  public:
    // Records the tree whose top folder has the status `top` for its life.
    // It waits for a folder move that has passed its check to be done, so
    // that once it stands no move out of the tree can still be under way.
    class TGuard {
      public:
        explicit TGuard(const struct stat& top);
        ~TGuard();
        TGuard(const TGuard&) = delete;
        TGuard& operator=(const TGuard&) = delete;

      private:
        dev_t device_;
        ino_t inode_;
    };

    // What the check of a folder move found.
    enum class TPlace {
        Free,          // neither the top of a tree being removed nor inside one
        BeingRemoved,  // the top of a tree being removed, or inside one
        Unknown        // a look failed: `error` says why
    };

    // Held across a folder move's check and the move itself: no tree is
    // recorded meanwhile, while other moves go on.
    class TMoveCheck {
      public:
        TMoveCheck();
        TMoveCheck(const TMoveCheck&) = delete;
        TMoveCheck& operator=(const TMoveCheck&) = delete;

        // Where the entry `name` in the folder `dirFd` stands. The folders
        // above it are looked at only while some tree is being removed.
        TPlace PlaceOf(int dirFd, const std::string& name, int& error) const;

      private:
        std::shared_lock<std::shared_mutex> lock_;
    };
};
