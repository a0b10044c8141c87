// Checks that need a caller without the right to write a folder (no
// administrator), run in a child process so that the test keeps its rights.
#pragma once

#include <functional>
#include <string>

// Runs `body` in a child process that may not write `dir`: as an
// unprivileged user when we are root, else with `dir` made read-only (it gets
// mode 0700 back afterwards). Returns the child's exit code: what `body`
// returned (0 for success), 10 or 11 when the rights could not be dropped,
// 12 when `body` threw, -1 when the child did not end normally.
int RunUnprivileged(const std::string& dir, const std::function<int()>& body);
