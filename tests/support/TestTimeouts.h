// The time-outs of the tests only guard against a hang. The sanitizer builds
// run the same code several times slower, so their guards are stretched.
#pragma once

#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeoutScale = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeoutScale = 4;
#else
inline constexpr int kTimeoutScale = 1;
#endif

// A hang guard of `milliseconds` in this build.
constexpr int GuardMs(int milliseconds) {
    return milliseconds * kTimeoutScale;
}
