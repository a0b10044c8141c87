/*
 * Counts this process's threads from /proc/self/task. OwnThreads first starts and joins one short
 * thread, so that any helper a run-time starts at the first thread creation already exists. It
 * then waits until the joined thread's id has left the list before counting.
 */
#include "ProcessThreads.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "Eventually.h"

std::set<pid_t> ThreadIds() {
    std::set<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and ".."; every other entry name is a thread id.
        if (entry->d_name[0] != '.')
            ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(dir);
    return ids;
}

size_t OwnThreads() {
    pid_t gone = 0;
    // gettid records the system id of the short thread, and the join makes the write visible here.
    std::thread([&] { gone = gettid(); }).join();
    EXPECT_TRUE(Eventually([&] { return ThreadIds().count(gone) == 0; }));
    return ThreadIds().size();
}
