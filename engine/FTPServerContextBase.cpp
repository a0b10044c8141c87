#include "FTPServerContextBase.h"

#include <utility>

TFTPServerContextBase::TFTPServerContextBase(std::unique_ptr<TTCPConnection> connection,
                                             TTCPServer& server)
    : TContext(std::move(connection), server) {
    // A virtual call here would not reach a derived reset; the derived
    // constructor runs its own.
    ResetLoginState();
}

TFTPServerContextBase::~TFTPServerContextBase() = default;

void TFTPServerContextBase::Reset() {
    ResetLoginState();
}

void TFTPServerContextBase::ResetLoginState() {
    UserKind = 0;
    LoggedIn = false;
    AllocatedSize = 0;
    CurrentDir.assign(1, '/');  // (a literal here trips a false -Wrestrict in g++ 12)
    HomeDir.clear();
    LoginUser.clear();
    LoginPassword.clear();
    RenameFromPath.clear();
    LoginWaitSince = std::chrono::steady_clock::now();
}
