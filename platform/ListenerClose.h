// Closing a listening socket without resetting the connections in its queue.
// A connection the system has completed but nobody has accepted yet is
// answered with a reset when its listener closes, and some clients take that
// reset for a broken session. Here the listener first stops taking new
// connections, each one already queued is accepted and ended in order (its
// peer reads the end of the stream), and only then is the listener closed.
// Nothing waits: only what is queued at that moment is taken.
#pragma once

#include "TcpConnection.h"

// Runs on the listener's owning thread; a later connection attempt finds
// the port closed (refused).
void CloseListenerOrderly(TTCPListener& listener) noexcept;
