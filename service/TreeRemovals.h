// The folder trees that the service's sessions are removing, for the whole
// process. A tree delete follows the folders it stands in wherever they go:
// a folder moved out of a tree while it is removed would be emptied at its
// new place. So no session moves a folder out of a tree being removed.
#pragma once

#include <sys/stat.h>

#include <mutex>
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

    // Held across a folder move's check and the move itself: no tree is
    // recorded meanwhile.
    class TMoveCheck {
      public:
        TMoveCheck();
        TMoveCheck(const TMoveCheck&) = delete;
        TMoveCheck& operator=(const TMoveCheck&) = delete;

        // Whether the entry `name` in the folder `dirFd` is the top of a tree
        // being removed or lies inside one. The folders above it are looked
        // at only while some tree is being removed; when one cannot be
        // looked at, the entry counts as inside.
        bool InsideARemoval(int dirFd, const std::string& name) const;

      private:
        std::unique_lock<std::mutex> lock_;
    };
};
