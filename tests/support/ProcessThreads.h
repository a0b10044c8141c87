// The threads of this test process, as the system lists them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <set>

// The threads of this process, as the system numbers them. A thread leaves
// the list when it ends, whether or not anyone joined it yet.
std::set<pid_t> ThreadIds();

// The threads of this process once a thread has come and gone (a
// sanitizer's run-time starts a thread of its own at the first one made).
size_t OwnThreads();
