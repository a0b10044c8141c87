// What is left of a time-out, in whole milliseconds and rounded up: a wait
// of the result never ends before the time-out, so a caller that checks its
// own bound after a time-out always finds it passed. Every wait and bound of
// the system is worked out by this one rule.
#pragma once

#include <chrono>
#include <cstdint>

// Milliseconds from `now` until `deadline`; 0 once it has passed.
inline int64_t MillisecondsUntil(std::chrono::steady_clock::time_point deadline,
                                 std::chrono::steady_clock::time_point now) {
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > 0 ? left : 0;
}

// Milliseconds left of `timeoutMs` counted from `since`, at `now`: -1 when
// `timeoutMs` is 0 or less (no bound), 0 once it has passed. The same as
// MillisecondsUntil(since + timeout), worked out from the time elapsed so
// that no time-out is too large for the clock.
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
