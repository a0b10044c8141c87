// A stand-in for the local syslog daemon: a datagram or stream socket bound
// at a path, read only when a test asks, so that a test can also make it a
// daemon that stops reading.
#pragma once

#include <string>
#include <vector>

#include "Socket.h"

class TFakeSyslogDaemon {
  public:
    // Binds (and for a stream, listens) at `path`; `type` is SOCK_DGRAM or
    // SOCK_STREAM. Throws std::runtime_error when it cannot.
    TFakeSyslogDaemon(std::string path, int type);
    // Goes away: closes every socket and removes the socket file.
    ~TFakeSyslogDaemon();
    TFakeSyslogDaemon(const TFakeSyslogDaemon&) = delete;
    TFakeSyslogDaemon& operator=(const TFakeSyslogDaemon&) = delete;

    // The messages that arrived by now, without waiting: each datagram, or
    // on a stream each text ended by a NUL (the NUL left out), connections
    // accepted as they come.
    std::vector<std::string> Take();
    // The bytes of every stream that no NUL has ended yet.
    std::string Unended() const;

  private:
    struct TStream {
        TSocketHandle socket;
        std::string unended;
    };
    void AcceptWaiting();
    void ReadStreams(std::vector<std::string>& messages);
    void ReadDatagrams(std::vector<std::string>& messages);

    std::string path_;
    TSocketHandle socket_;
    bool stream_;
    std::vector<TStream> streams_;
};

// A message in the daemon's usual form, "<priority>Mmm dd hh:mm:ss
// ident[pid]: text", taken apart; Valid is false for any other form.
struct TSyslogMessage {
    bool Valid = false;
    int Priority = -1;
    std::string Ident;
    int Pid = -1;
    std::string Text;
};
TSyslogMessage ParseSyslogMessage(const std::string& message);
