// The process's connection to the local syslog daemon, kept open between
// messages and shared by every thread. A datagram socket is the first
// choice; where the daemon listens on a stream socket, the link falls back
// to one and ends each message with a NUL. Nothing here ever waits for the
// daemon: a message that cannot be taken now is dropped (the event log's
// file keeps the entry), and a message is never cut or mixed with another.
// The daemon's socket is $QUAYLON_SYSLOG_SOCKET when set and non-empty, else /dev/log.
#pragma once

#include <string>

// Sends `text` (up to its first NUL) under `ident` with the daemon facility
// and the given level (LOG_ERR, LOG_INFO...). Connects on first use, and
// again once when the daemon went away (it restarted, or its socket was
// made anew); when no daemon listens the message is dropped, and a new
// connection is tried at most once a second. Never throws.
void SendToSyslog(const std::string& ident, int level, const std::string& text);
