// A pause on the window's thread that keeps the window painting and answering.
#pragma once

#include <cstdint>

// Runs the event loop for `ms` milliseconds, then returns.
void PauseWithEvents(uint32_t ms);
