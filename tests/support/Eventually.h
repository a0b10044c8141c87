// Waiting for a state that another thread or process reaches in its own time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "TestTimeouts.h"

// True as soon as `done` holds, asked every `poll`; false when it still does
// not after the hang guard (20 s, stretched in the sanitizer builds).
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(GuardMs(20000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}
