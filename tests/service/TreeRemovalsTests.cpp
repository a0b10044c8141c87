// Folder moves against the trees being removed: a folder that is the top of
// a tree being removed, or lies inside one, is not moved; any other is.
// Moves do not wait for one another, a removal starts only once the moves
// under way are done, and a check that cannot look says why.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FileOperations.h"
#include "FtpPathMapping.h"
#include "TempDir.h"
#include "TreeRemovals.h"

namespace {

class TreeRemovals : public ::testing::Test {
  protected:
    void SetUp() override {
        root = folder / "root";
        for (const char* made : {"", "/T", "/T/sub", "/T/sub/deep", "/other", "/keep"})
            ASSERT_EQ(mkdir((root + made).c_str(), 0755), 0) << made;
    }
    TLocalPath Map(const std::string& ftpPath) { return FtpPathToLocalPath(root, "/", ftpPath); }
    struct stat Status(const std::string& ftpPath) {
        struct stat st {};
        EXPECT_EQ(lstat((root + ftpPath).c_str(), &st), 0) << ftpPath;
        return st;
    }
    // Moves `from` to `to`: whether it moved, and whether it was refused as
    // being removed.
    std::pair<bool, bool> Move(const std::string& from, const std::string& to) {
        TMoveFailure failure;
        const bool moved = RenameDirSafely(Map(from), Map(to), &failure).empty();
        return {moved, failure.BeingRemoved};
    }

    TTempDir folder;
    std::string root;
};

// A thread that stands in a folder move's check until it is let go.
class TMoveInItsCheck {
  public:
    TMoveInItsCheck()
        : thread_([this] {
              const TTreeRemovals::TMoveCheck check;
              inCheck_.set_value();
              letGo_.get_future().wait();
          }) {
        inCheck_.get_future().wait();
    }
    ~TMoveInItsCheck() {
        LetGo();
        thread_.join();
    }
    void LetGo() {
        if (!letGone_.exchange(true))
            letGo_.set_value();
    }

  private:
    std::promise<void> inCheck_, letGo_;
    std::atomic<bool> letGone_{false};
    std::thread thread_;
};

// Whether the thread `tid` of this process sleeps on a lock (a futex).
bool WaitsOnALock(pid_t tid) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return call >> number && number == SYS_futex;
}

TEST_F(TreeRemovals, AFolderOfATreeBeingRemovedStaysWhereItIs) {
    const TTreeRemovals::TGuard removal(Status("/T"));
    struct Case {
        const char* from;
        const char* to;
        bool moved;
    };
    const Case cases[] = {
        {"/T", "/keep/T", false},              // the top itself
        {"/T/sub", "/keep/sub", false},        // a folder in it
        {"/T/sub/deep", "/keep/deep", false},  // deeper
        {"/T/sub/deep", "/T/deep", false},     // within the tree too
        {"/other", "/keep/other", true},       // outside it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(Move(c.from, c.to), std::make_pair(c.moved, !c.moved));
        EXPECT_EQ(PathExists(root + c.from), !c.moved);
        EXPECT_EQ(PathExists(root + c.to), c.moved);
    }
}

TEST_F(TreeRemovals, AMoveIsRefusedUntilTheLastRemovalOfItsTreeEnds) {
    // Two sessions remove the same tree, then a tree above it is removed.
    std::optional<TTreeRemovals::TGuard> first(Status("/T"));
    std::optional<TTreeRemovals::TGuard> second(Status("/T"));
    first.reset();
    EXPECT_EQ(Move("/T/sub", "/keep/sub"), std::make_pair(false, true));
    second.reset();
    {
        const TTreeRemovals::TGuard above(Status("/"));
        EXPECT_EQ(Move("/T/sub", "/keep/sub"), std::make_pair(false, true));
    }
    EXPECT_EQ(Move("/T/sub", "/keep/sub"), std::make_pair(true, false));
    EXPECT_TRUE(PathExists(root + "/keep/sub/deep"));
}

TEST_F(TreeRemovals, MovesGoOnWhileAnotherMoveIsInItsCheck) {
    // With a tree being removed, so that each check looks up its chain.
    const TTreeRemovals::TGuard removal(Status("/T"));
    TMoveInItsCheck stuck;
    auto moves = std::async(std::launch::async, [&] {
        return std::vector<std::pair<bool, bool>>{Move("/other", "/keep/other"),
                                                  Move("/T/sub", "/keep/sub")};
    });
    const bool done = Eventually(
        [&] { return moves.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // Lets a move that waited go, so that the test ends either way.
    stuck.LetGo();
    EXPECT_TRUE(done) << "a move waited for another one's check";
    EXPECT_EQ(moves.get(), (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
    EXPECT_TRUE(PathExists(root + "/keep/other"));
    EXPECT_TRUE(PathExists(root + "/T/sub"));
}

TEST_F(TreeRemovals, ARemovalStartsOnlyOnceTheMovesUnderWayAreDone) {
    std::optional<TMoveInItsCheck> underWay(std::in_place);
    std::atomic<pid_t> starter{0};
    std::atomic<bool> recorded{false};
    std::thread removal([&] {
        starter = static_cast<pid_t>(syscall(SYS_gettid));
        const TTreeRemovals::TGuard guard(Status("/T"));
        recorded = true;
    });
    // The start comes to the gate and waits there for the move.
    EXPECT_TRUE(Eventually([&] { return recorded || (starter && WaitsOnALock(starter)); }));
    EXPECT_FALSE(recorded);
    underWay.reset();
    removal.join();
    EXPECT_TRUE(recorded);
}

TEST_F(TreeRemovals, AFailedLookInTheCheckIsTheMovesReason) {
    // While a tree is removed, a move looks up the chain of its folder; when
    // the process may open no more handles, a look fails. Whatever step runs
    // out of handles, the move fails for that reason, never as "being
    // removed", or it is made.
    const TTreeRemovals::TGuard removal(Status("/T"));
    ASSERT_EQ(mkdir((root + "/keep/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/keep/a/b").c_str(), 0755), 0);
    int highest = 0;
    for (DIR* fds = opendir("/proc/self/fd"); fds != nullptr; fds = nullptr) {
        while (struct dirent* entry = readdir(fds))
            highest = std::max(highest, atoi(entry->d_name));
        closedir(fds);
    }
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    few.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    // Every handle below the limit taken, then `free` of them given back.
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const int exhausted = errno;
    // What each attempt gave: "moved", or the reason and its side.
    std::vector<std::string> outcomes;
    for (int free = 0; free <= 16 && free <= static_cast<int>(taken.size()); ++free) {
        for (int i = 0; i < free; ++i) close(taken[taken.size() - 1 - i]);
        TMoveFailure failure;
        const bool moved = RenameDirSafely(Map("/keep/a/b"), Map("/keep/c"), &failure).empty();
        for (int i = 0; i < free; ++i)
            taken[taken.size() - 1 - i] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (moved) {
            outcomes.push_back("moved");
            break;
        }
        outcomes.push_back(std::string(failure.BeingRemoved ? "being removed, " : "") +
                           strerror(failure.Error) +
                           (failure.AtSource ? " at source" : " at target"));
    }
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(exhausted, EMFILE);
    std::string all;
    for (const std::string& outcome : outcomes) all += outcome + "; ";
    // Folders that cannot be looked at count as missing; a look that fails
    // once the folders are open says why: on the side of the target while
    // its folder is opened, on the side of the source in the check.
    const std::string missing = strerror(ENOENT) + std::string(" at source");
    const std::string exhaustedHere = strerror(EMFILE);
    bool checkFailed = false;
    for (size_t i = 0; i + 1 < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes[i] == missing || outcomes[i] == exhaustedHere + " at target" ||
                    outcomes[i] == exhaustedHere + " at source")
            << all;
        checkFailed |= outcomes[i] == exhaustedHere + " at source";
    }
    EXPECT_TRUE(checkFailed) << all;
    EXPECT_EQ(outcomes.back(), "moved") << all;
    EXPECT_TRUE(PathExists(root + "/keep/c"));
}

}  // namespace
