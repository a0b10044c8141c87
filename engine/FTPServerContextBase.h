// The login part of an FTP control connection's state: who is named, whether
// the password was accepted, and the current and home FTP directories.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TcpServer.h"

class TFTPServerContextBase : public TContext {
  public:
    TFTPServerContextBase(std::unique_ptr<TTCPConnection> connection, TTCPServer& server);
    ~TFTPServerContextBase() override;

    // 0 no user named yet, 1 anonymous user, 2 regular user.
    uint8_t UserKind = 0;
    // The password was accepted.
    bool LoggedIn = false;
    // The size given by ALLO.
    int32_t AllocatedSize = 0;
    // The current FTP directory (absolute).
    std::string CurrentDir = "/";
    // Written by the host after login.
    std::string HomeDir;
    // The name given by USER, as typed.
    std::string LoginUser;
    // Kept empty: a password is never held after its check.
    std::string LoginPassword;
    // The processed source path of the last RNFR.
    std::string RenameFromPath;
    // Where the wait for a login counts from: the acceptance, REIN, or the
    // first request that found the connection logged out again; none while
    // logged in.
    std::optional<std::chrono::steady_clock::time_point> LoginWaitSince;

    // Back to "nobody logged in". A derived state widens it; REIN calls it.
    virtual void Reset();
    void ResetLoginState();
};
