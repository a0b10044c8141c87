// How a server ended a connection, as its client sees it, and whether a
// port still listens: for tests of connections that must end in order.
#pragma once

#include <cstdint>
#include <string>

// What the client reads next on `fd`: "end" for an orderly end of stream,
// "data" when bytes come, or the system's error text for a reset (also one
// that came right after the end: the client's next use of the connection
// would meet it). Waits for the server up to the hang guard.
std::string EndSeenBy(int fd);

// Whether a socket of this process listens on the TCP port: read from the
// system's socket tables, so that another program that takes the same port
// afterwards does not count.
bool ThisProcessListensOn(uint16_t port);
