#include "FTPServer.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "RemainingTime.h"
#include "ReplyRFC.h"

TFTPServer::TFTPServer() : TCmdTCPServer(&ReplyClassOf<TReplyFTP>, &MakeRepliesFTP) {
    // No generic help command: HELP is the FTP table's own.
    HelpReply().SetCode("");

    // The extra sets dispatch without the server's before/after events.
    inTransferCommands_ =
        std::make_unique<TCommandHandlers>(this, ReplyClass(), &ReplyTexts(), &ExceptionReply());
    siteCommands_ =
        std::make_unique<TCommandHandlers>(this, ReplyClass(), &ReplyTexts(), &ExceptionReply());
    optsCommands_ =
        std::make_unique<TCommandHandlers>(this, ReplyClass(), &ReplyTexts(), &ExceptionReply());

    AnonymousAccounts.Add("anonymous");
    AnonymousAccounts.Add("ftp");
    AnonymousAccounts.Add("guest");

    DefaultPort = PlainPort;
    DefaultDataPort = 20;
    Greeting().SetReplyNumber(220, "FTP Server ready.");
    ReplyUnknownCommand().SetReplyNumber(500, "Unknown Command");

    replyUnknownSITCommand_ = ReplyClass()(nullptr, nullptr);
    replyUnknownSITCommand_->SetReplyNumber(500, "Invalid SITE command.");
}

TFTPServer::~TFTPServer() {
    // No connection thread may run one of our steps while we are destroyed.
    SetActive(false);
}

void TFTPServer::StorePASVBoundPortMin(int32_t value) {
    if (value < 0) {
        throw EFTPCannotBeNegative("Property can not be a negative number.");
    }
    if (pasvBoundPortMax_ != 0 && value >= pasvBoundPortMax_) {
        throw EFTPBoundPortMinLess("PASVBoundPortMin must be less than PASVBoundPortMax.");
    }
    pasvBoundPortMin_ = value;
}

void TFTPServer::StorePASVBoundPortMax(int32_t value) {
    if (value < 0) {
        throw EFTPCannotBeNegative("Property can not be a negative number.");
    }
    if (pasvBoundPortMin_ != 0 && pasvBoundPortMin_ >= value) {
        throw EFTPBoundPortMaxGreater("PASVBoundPortMax must be greater than PASVBoundPortMin.");
    }
    pasvBoundPortMax_ = value;
}

void TFTPServer::ApplyUseTLS(TUseTLS value) {
    if (Active()) {
        throw ETLSClientCanNotSetWhileActive();
    }
    if (!Loading) {
        if (!TLSCapable() && value != utNoTLSSupport) {
            throw ETLSServerSSLIOHandlerRequired();
        }
        if (value != useTLS_) {
            if (value == utUseImplicitTLS) {
                if (DefaultPort == PlainPort) {
                    DefaultPort = ImplicitTLSPort;
                }
            } else if (DefaultPort == ImplicitTLSPort) {
                DefaultPort = PlainPort;
            }
        }
    }
    useTLS_ = value;
    if (value == utUseImplicitTLS) {
        if (DefaultDataPort == 20) {
            DefaultDataPort = 989;
        }
    } else if (DefaultDataPort == 989) {
        DefaultDataPort = 20;
    }
}

std::unique_ptr<TContext> TFTPServer::CreateContext(std::unique_ptr<TTCPConnection> connection) {
    return std::make_unique<TFTPServerContext>(std::move(connection), *this);
}

void TFTPServer::PrepareContext(TContext& context) {
    TCmdTCPServer::PrepareContext(context);
    auto& ctx = static_cast<TFTPServerContext&>(context);
    ctx.OwnerServer = this;
    ctx.DataPort = 0;
    ctx.FailedLogins = 0;
    ctx.DataPortRefused = false;
    ctx.ConnectionSecurity.Assign(FTPSecurityOptions);
    if (DirFormat == ftpdfOSDependent || DirFormat == ftpdfDOS) {
        ctx.DOSListingStyle = true;
    }
    static constexpr uint16_t factBits[] = {16, 8, 32, 64, 128, 256, 512, 1024};
    for (int attr = mlsdUniqueID; attr <= mlsdWin32Attributes; ++attr) {
        if (MLSDFacts & MLSDAttrBit(static_cast<TMLSDAttr>(attr))) {
            ctx.MLSxFactsMask |= factBits[attr];
        }
    }
    // Telnet's urgent data mark (sent with IP before ABOR) must arrive in
    // the byte stream, where the line reader drops what precedes it.
    if (ctx.Connection() != nullptr) {
        // A reply that a client leaves unread must not hold its thread and
        // its slot for ever.
        if (IdleTimeout > 0) {
            ctx.Connection()->WriteTimeout =
                static_cast<int>(std::min<int64_t>(IdleTimeout, INT_MAX));
        }
        ctx.Connection()->SetOOBInline(true);
        // Every reply goes out in one write. Without this, a reply that
        // follows an unacknowledged one (226 after 150) waits for the
        // client's delayed acknowledgement, some 40 ms per transfer.
        ctx.Connection()->SetNoDelay(true);
    }
}

void TFTPServer::GreetConnection(TContext& context) {
    if (!OnGreeting) {
        TCmdTCPServer::GreetConnection(context);
        return;
    }
    auto& ctx = static_cast<TFTPServerContext&>(context);
    // The handler works on a copy: the shared greeting never changes.
    TReplyRFC greeting;
    greeting.Assign(Greeting());
    OnGreeting(ctx, greeting);
    ReplyTexts().SupplyText(greeting);
    ctx.Control().WriteLines(greeting.FormattedLines());
    if (OnConnect) {
        OnConnect(context);
    }
    if (greeting.CodeNumber() == 421) {
        ctx.Control().Disconnect();
    }
}

void TFTPServer::FinishConnection(TContext& context) {
    auto& ctx = static_cast<TFTPServerContext&>(context);
    // Only a user who got in is reported as leaving.
    if (UserAccounts != nullptr && ctx.LoggedIn) {
        UserAccounts->NoteUserDisconnect(ctx.LoginUser);
    }
    TCmdTCPServer::FinishConnection(context);
}

void TFTPServer::FireDataPortBeforeBind(TFTPServerContext& context) {
    if (OnDataPortBeforeBind) {
        OnDataPortBeforeBind(context);
    }
}

void TFTPServer::FireDataPortAfterBind(TFTPServerContext& context) {
    if (OnDataPortAfterBind) {
        OnDataPortAfterBind(context);
    }
}

// ------------------------------------------------------------ time-outs

TFTPServer::TRequestWait TFTPServer::RequestWaitOf(const TFTPServerContext& context) const {
    const auto now = std::chrono::steady_clock::now();
    const int64_t idle = RemainingMs(IdleTimeout, context.IdleSince, now);
    const int64_t login =
        context.LoginWaitSince ? RemainingMs(LoginTimeout, *context.LoginWaitSince, now) : -1;
    if (login >= 0 && (idle < 0 || login <= idle)) {
        return {login, true};
    }
    return {idle, false};
}

int TFTPServer::RequestWaitLimit(const TContext& context) const {
    const int64_t left = RequestWaitOf(static_cast<const TFTPServerContext&>(context)).LeftMs;
    return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

void TFTPServer::RequestWaitExpired(TContext& context) {
    auto& ctx = static_cast<TFTPServerContext&>(context);
    CloseWith421(ctx, RequestWaitOf(ctx).Login ? "Login time-out: closing control connection."
                                               : "Idle time-out: closing control connection.");
}

void TFTPServer::CloseWith421(TFTPServerContext& context, const std::string& text) {
    TTCPConnection* connection = context.Connection();
    if (connection == nullptr) {
        return;
    }
    auto reply = NewReply(false);
    reply->SetReplyNumber(421, text);
    // Sent only when the client's window takes it at once: the connection
    // ends now, whatever the client does.
    connection->WriteTimeout = 0;
    try {
        connection->WriteLines(reply->FormattedLines());
    } catch (const std::exception&) {
    }
    connection->Disconnect();
}

void TFTPServer::RequestServed(TContext& context) {
    auto& ctx = static_cast<TFTPServerContext&>(context);
    ctx.IdleSince = std::chrono::steady_clock::now();
    if (ctx.LoggedIn) {
        ctx.LoginWaitSince.reset();
    } else if (!ctx.LoginWaitSince) {
        // Logged out by USER or a refused PASS: the login wait starts anew.
        ctx.LoginWaitSince = ctx.IdleSince;
    }
}
