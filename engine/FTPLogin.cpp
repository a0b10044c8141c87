// USER, PASS, REIN, QUIT and CLNT: from greeting to logged-in state and back.
#include <algorithm>
#include <climits>
#include <exception>

#include "FTPServer.h"

namespace {

// Sets the reply's code and keeps the text lines a banner event left.
void RestoreCode(TReply& reply, int code) {
    // The text is saved and put back around SetCodeNumber, so a banner event's lines survive and
    // only the code is forced.
    TStringList lines = reply.Text;
    reply.SetCodeNumber(code);
    reply.Text = lines;
}

// Any "@" or "." anywhere passes: both "a.b" and "x@y" are accepted.
bool LooksLikeMailAddress(const std::string& password) {
    return password.find_first_of("@.") != std::string::npos;
}

}  // namespace

// Marks the connection to close after the reply. A failure banner may rewrite the reply, but the
// code is forced back to 421.
void TFTPServer::RefuseAndDisconnect(TCommand& command) {
    command.CloseAfter = true;
    command.Reply().SetReplyNumber(421, "Service not available, closing control connection.");
    if (OnLoginFailureBanner) {
        OnLoginFailureBanner(ContextOf(command), command.Reply());
        RestoreCode(command.Reply(), 421);
    }
}

void TFTPServer::HandleUSER(TCommand& command) {
    TFTPServerContext& ctx = ContextOf(command);
    // When TLS is required, a USER before a TLS AUTH ends the connection, not just this command.
    if (UseTLS() == utUseRequireTLS && ctx.AuthMechanism != "TLS") {
        RefuseAndDisconnect(command);
        return;
    }
    // Every USER logs the session out first, even if the name is then refused.
    ctx.LoggedIn = false;
    const std::string& name = command.ParamText;
    // Names are lower-cased before the lookup, so AnonymousAccounts must hold lower-case names;
    // LoginUser keeps the client's case. UserKind 1 routes PASS to the anonymous check.
    if (AllowAnonymousLogin && AnonymousAccounts.IndexOf(LowerCase(name)) >= 0) {
        ctx.UserKind = 1;
        ctx.LoginUser = name;
        command.Reply().SetReplyNumber(331, "Anonymous login OK, send e-mail as password.");
        return;
    }
    // An anonymous name while anonymous login is off is an ordinary account.
    ctx.UserKind = 2;
    // The empty-name reply goes out before LoginUser is assigned.
    if (name.empty()) {
        command.Reply().SetReplyNumber(332, "Need account for login.");
        return;
    }
    ctx.LoginUser = name;
    if (UserAccounts != nullptr) {
        // The account store first says whether the name may be used at all: an unsafe name ends
        // the connection. A non-empty challenge replaces the standard 331 text.
        bool safe = false;
        std::string challenge;
        UserAccounts->QueryUserChallenge(safe, ctx.LoginUser, challenge);
        if (!safe) {
            RefuseAndDisconnect(command);
            return;
        }
        if (!challenge.empty()) {
            command.Reply().SetReplyNumber(331, challenge);
            return;
        }
    }
    command.Reply().SetReplyNumber(331, "User name okay, need password.");
}

// Returns true once the attempt limit is reached and the 421 disconnect is set; callers then leave
// that reply alone. Example: with limit 3, the third failure makes FailedLogins 3 and disconnects.
// A limit of 0 means no limit.
bool TFTPServer::RefusePassword(TCommand& command, bool wait) {
    TFTPServerContext& ctx = ContextOf(command);
    ctx.LoggedIn = false;
    ctx.LoginPassword.clear();
    ++ctx.FailedLogins;
    // The wait slows password guessing; a server stop cuts it short.
    if (wait && ctx.ConnectionSecurity.InvalidPassDelay != 0) {
        // The delay is clamped to INT32_MAX so it fits the int that WaitFor takes.
        ctx.WaitFor(static_cast<int>(
            std::min<uint32_t>(ctx.ConnectionSecurity.InvalidPassDelay, INT32_MAX)));
    }
    const uint32_t limit = ctx.ConnectionSecurity.PasswordAttempts;
    if (limit != 0 && ctx.FailedLogins >= limit) {
        RefuseAndDisconnect(command);
        return true;
    }
    return false;
}

void TFTPServer::HandlePASS(TCommand& command) {
    TFTPServerContext& ctx = ContextOf(command);
    if (UseTLS() == utUseRequireTLS && ctx.AuthMechanism != "TLS") {
        RefuseAndDisconnect(command);
        return;
    }
    ctx.LoggedIn = false;
    // The password is checked and forgotten: the connection never keeps it.
    ctx.LoginPassword.clear();
    const std::string& password = command.ParamText;
    TReply& reply = command.Reply();
    bool closing = false;

    // A refusal raised by the host's check counts as a refused password.
    auto refusedByError = [&](const std::exception& error) {
        closing = RefusePassword(command, true);
        if (!closing) {
            reply.SetReplyNumber(503, error.what());
        }
    };
    auto refused = [&]() {
        closing = RefusePassword(command, true);
        if (!closing) {
            reply.SetReplyNumber(530, "Not logged in.");
        }
    };
    auto successBanner = [&]() {
        if (OnLoginSuccessBanner) {
            OnLoginSuccessBanner(ctx, reply);
            RestoreCode(reply, 230);
        }
    };

    try {
        // 1 is anonymous and 2 is an account. Anything else, such as 0 after a refused anonymous
        // password or no USER at all, gets 503.
        switch (ctx.UserKind) {
            case 1:
                // An empty password always refuses anonymous login. The strict check also requires
                // "@" or ".".
                if (!password.empty() &&
                    (!AnonymousPassStrictCheck || LooksLikeMailAddress(password))) {
                    ctx.LoggedIn = true;
                    reply.SetReplyNumber(230, "Anonymous user logged in, proceed.");
                    successBanner();
                    ctx.FailedLogins = 0;
                } else {
                    // Resetting to 0 makes the next PASS demand a new USER.
                    ctx.UserKind = 0;
                    refused();
                }
                break;
            case 2:
                // UserAccounts takes precedence over OnUserLogin, and only the OnUserLogin path
                // shows the success banner.
                if (UserAccounts != nullptr) {
                    bool granted = false;
                    try {
                        granted = UserAccounts->CheckLogin(ctx.LoginUser, password);
                    } catch (const std::exception& error) {
                        refusedByError(error);
                        break;
                    }
                    ctx.LoggedIn = granted;
                    if (granted) {
                        reply.SetReplyNumber(230, "User logged in, proceed.");
                        ctx.FailedLogins = 0;
                    } else {
                        refused();
                    }
                } else if (OnUserLogin) {
                    bool authenticated = false;
                    try {
                        OnUserLogin(ctx, ctx.LoginUser, password, authenticated);
                    } catch (const std::exception& error) {
                        refusedByError(error);
                        break;
                    }
                    ctx.LoggedIn = authenticated;
                    if (authenticated) {
                        reply.SetReplyNumber(230, "User logged in, proceed.");
                        successBanner();
                        ctx.FailedLogins = 0;
                    } else {
                        refused();
                    }
                } else {
                    // With no way to check the password, the answer is 530, but no failed attempt
                    // is counted and there is no delay.
                    reply.SetReplyNumber(530, "Not logged in.");
                }
                break;
            default:
                reply.SetReplyNumber(503, "Login with USER first.");
                break;
        }
    } catch (const std::exception& error) {
        // A failing banner: answered, and nobody stays logged in.
        ctx.LoggedIn = false;
        reply.SetReplyNumber(503, error.what());
    }
    // After a disconnect, the 421 reply stands and the after-login event is skipped.
    if (closing) {
        return;
    }
    // This event runs outside the try above, so its errors are not turned into a 503 here.
    if (ctx.LoggedIn && OnAfterUserLogin) {
        try {
            OnAfterUserLogin(ctx);
        } catch (...) {
            // The host could not set the session up: its error is the reply,
            // and the connection must not stay logged in without it.
            ctx.LoggedIn = false;
            throw;
        }
    }
}

void TFTPServer::HandleREIN(TCommand& command) {
    TFTPServerContext& ctx = ContextOf(command);
    if (!ctx.RequireLogin(command)) {
        return;
    }
    // REIN needs a logged-in session; Reset then clears it for a new user.
    ctx.Reset();
    command.Reply().SetReplyNumber(220, "Service ready for new user.");
    if (UseTLS() == utUseRequireTLS || UseTLS() == utUseExplicitTLS) {
        // No TLS layer is fitted, so the control connection is already clear.
        ctx.CommandChannelClear = false;
    }
}

// With a quit banner event, the connection is marked to close. Without one, the handler's normal
// reply is copied and CloseAfter is not set here. Either way the code is forced to 221.
void TFTPServer::HandleQUIT(TCommand& command) {
    if (OnQuitBanner) {
        OnQuitBanner(ContextOf(command), command.Reply());
        command.CloseAfter = true;
    } else {
        command.Reply().Assign(command.OwnerHandler->NormalReply());
    }
    RestoreCode(command.Reply(), 221);
}

void TFTPServer::HandleCLNT(TCommand& command) {
    // The client text only goes to the event; this handler leaves the reply unchanged.
    if (OnClientID) {
        OnClientID(ContextOf(command), command.ParamText);
    }
}
