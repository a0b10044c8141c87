// Closing a listening socket without resetting the connections in its queue.
// A connection the system has completed but nobody has accepted yet is
// answered with a reset when its listener closes, and some clients take that
// reset for a broken session. Here the listener first stops taking new
// connections, each one already queued is accepted and handed to the closer
// that ends every other connection in order (its peer reads the end of the
// stream, and what it is still sending is read and dropped until it stops or
// the closer's drain time ends), and only then is the listener closed.
// Nothing waits here: only what is queued at that moment is taken.
#pragma once

#include "ConnectionCloser.h"
#include "TcpConnection.h"

// Runs on the listener's owning thread; a later connection attempt finds
// the port closed (refused).
void CloseListenerOrderly(TTCPListener& listener, TConnectionCloser& closer) noexcept;
