// A pause on the window's thread that keeps the window painting and answering.
#pragma once

#include <cstdint>

// Runs the event loop for `ms` milliseconds, then returns true; false when
// the application quit meanwhile (every event loop then ends at once), so
// that a caller waiting in a loop gives up instead of outliving the window.
bool PauseWithEvents(uint32_t ms);
