// The process's connection to the local syslog daemon: one datagram socket
// connected to /dev/log, kept open between messages and shared by every
// thread. Each message is one datagram sent by one call, so messages of
// different threads never mix and no lock is held while one is sent.
#pragma once

#include <string>

// Sends `text` (up to its first NUL) under `ident` with the daemon facility
// and the given level (LOG_ERR, LOG_INFO...). Connects on first use, and
// again once when the daemon went away (it restarted); when no daemon
// listens the message is dropped, and a new connection is tried at most
// once a second. Never throws.
void SendToSyslog(const std::string& ident, int level, const std::string& text);
