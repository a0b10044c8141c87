// A small FTP host for tests: a TFTPServer on 127.0.0.1 (port chosen by the
// system) with an account list, whose events work over one root folder.
// Every logged-in connection gets a TFtpTestSession with that root.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "FTPServer.h"
#include "LoopbackClient.h"
#include "UserAccounts.h"

// The per-connection record the test host attaches after login.
class TFtpTestSession : public TContextData {
  public:
    explicit TFtpTestSession(std::string root) : Root(std::move(root)) {}
    std::string Root;
};

class TFtpTestHost {
  public:
    struct TAccount {
        std::string User;
        std::string Password;
    };

    // `root` empty: a fresh temporary folder, removed with the host.
    explicit TFtpTestHost(std::vector<TAccount> accounts, std::string root = "");
    explicit TFtpTestHost(std::initializer_list<TAccount> accounts, std::string root = "")
        : TFtpTestHost(std::vector<TAccount>(accounts), std::move(root)) {}
    ~TFtpTestHost();
    TFtpTestHost(const TFtpTestHost&) = delete;
    TFtpTestHost& operator=(const TFtpTestHost&) = delete;

    TFTPServer Server;
    TUserManager Users;
    // The local folder every user sees as "/".
    const std::string& Root() const { return root_; }

    // A refused password raises this text from the account manager's
    // after-authentication event (as the service does) when true; otherwise
    // the manager's own refusal stands.
    bool RefuseWithError = true;
    std::string RefusalText = "%s: login incorrect";

    // Binds 127.0.0.1 port 0 and starts serving.
    void Start();
    void Stop();
    uint16_t Port() const { return Server.BoundPort(0); }
    // A client connected to the host; the greeting is read (and dropped)
    // when `readGreeting` is true.
    std::unique_ptr<TLoopbackClient> Connect(bool readGreeting = true) const;
    // A connected client that logged in with `user` and `password`
    // (throws std::runtime_error when the login is not answered 230).
    std::unique_ptr<TLoopbackClient> Login(const std::string& user,
                                           const std::string& password) const;

    // The session record of a logged-in connection, or null.
    static TFtpTestSession* Session(TFTPServerContext& context);
    // The local path of an FTP path (absolute, "/" separated) under the
    // connection's root. Raises EFTPServerException for a connection
    // without session and for a path with a ".." segment or a control byte.
    static std::string LocalPath(TFTPServerContext& context, const std::string& ftpPath);

  private:
    void InstallLoginEvents();

    std::string root_;
    bool ownsRoot_ = false;
};
