// What is left of a time-out counted from a moment, in whole milliseconds.
// The bounds of a connection and of a transfer are all worked out here, in
// integers: no time-out is too large for the clock.
#pragma once

#include <chrono>
#include <cstdint>

// Milliseconds left of `timeoutMs` counted from `since`, at `now`: -1 when
// `timeoutMs` is 0 or less (no bound), 0 once it has passed. The part of a
// millisecond already past is not counted, so a wait of the result never
// ends before the time-out.
inline int64_t RemainingMs(int64_t timeoutMs, std::chrono::steady_clock::time_point since,
                           std::chrono::steady_clock::time_point now) {
    if (timeoutMs <= 0) {
        return -1;
    }
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    if (elapsed <= 0) {
        return timeoutMs;
    }
    return elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
}
