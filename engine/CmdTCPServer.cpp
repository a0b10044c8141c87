/*
 * Adds line-based command handling on top of TTCPServer. The reply factory and text table given to
 * the constructor make every reply. The greeting, help, busy and unknown-command replies are built
 * lazily on first use, and SetActive forces all four before the server starts. Each
 * ServeConnection call waits for one request line, dispatches it through the TCommandHandlers, and
 * answers unknown commands. The handlers' dispatch hooks forward to OnBeforeCommandHandler and
 * OnAfterCommandHandler.
 */
#include "CmdTCPServer.h"

#include <algorithm>
#include <utility>
#include <vector>

// Defaults to TReplyRFC replies and the RFC text table.
TCmdTCPServer::TCmdTCPServer() : TCmdTCPServer(&ReplyClassOf<TReplyRFC>, &MakeRepliesRFC) {}

TCmdTCPServer::TCmdTCPServer(TReplyClass replyClass, TRepliesClass tableClass)
    : replyClass_(replyClass), tableClass_(tableClass) {
    // Made first because NewReply(true), used for the exception reply, hands out this table.
    replyTexts_ = tableClass_(replyClass_);
    exceptionReply_ = MakeExceptionReply();
    // Made last since it keeps pointers to the text table and to the exception reply made just
    // above.
    commandHandlers_ = std::make_unique<TCommandHandlers>(this, replyClass_, replyTexts_.get(),
                                                          exceptionReply_.get());
    commandHandlers_->BeforeDispatchHook = [this](TCommandHandlers&, std::string& line,
                                                  TContext& context) {
        if (OnBeforeCommandHandler) {
            OnBeforeCommandHandler(*this, line, context);
        }
    };
    commandHandlers_->AfterDispatchHook = [this](TCommandHandlers&, TContext& context) {
        if (OnAfterCommandHandler) {
            OnAfterCommandHandler(*this, context);
        }
    };
}

TCmdTCPServer::~TCmdTCPServer() {
    // Stops the base server in the destructor body, while the replies and handlers that connection
    // threads read still exist.
    TTCPServer::SetActive(false);
}

std::unique_ptr<TReply> TCmdTCPServer::NewReply(bool withTexts) const {
    // Replies made without the table carry no texts of their own; GreetConnection supplies them
    // afterwards.
    return replyClass_(nullptr, withTexts ? replyTexts_.get() : nullptr);
}

std::unique_ptr<TReply> TCmdTCPServer::MakeExceptionReply() {
    auto reply = NewReply(true);
    reply->SetReplyNumber(500, "Unknown Internal Error");
    return reply;
}

std::unique_ptr<TReply> TCmdTCPServer::MakeGreeting() {
    auto reply = NewReply(true);
    reply->SetReplyNumber(200, "Welcome");
    return reply;
}

std::unique_ptr<TReply> TCmdTCPServer::MakeHelpReply() {
    auto reply = NewReply(true);
    reply->SetReplyNumber(100, "Help follows");
    return reply;
}

std::unique_ptr<TReply> TCmdTCPServer::MakeMaxConnectionReply() {
    auto reply = NewReply(true);
    reply->SetReplyNumber(300, "Too many connections. Try again later.");
    return reply;
}

std::unique_ptr<TReply> TCmdTCPServer::MakeReplyUnknownCommand() {
    auto reply = NewReply(true);
    reply->SetReplyNumber(400, "Unknown Command");
    return reply;
}

TReply& TCmdTCPServer::Greeting() {
    // Made on first use; SetActive calls this before activation so that later calls only read it.
    if (!greeting_) {
        greeting_ = MakeGreeting();
    }
    return *greeting_;
}

TReply& TCmdTCPServer::HelpReply() {
    if (!helpReply_) {
        helpReply_ = MakeHelpReply();
    }
    return *helpReply_;
}

TReply& TCmdTCPServer::MaxConnectionReply() {
    if (!maxConnectionReply_) {
        maxConnectionReply_ = MakeMaxConnectionReply();
    }
    return *maxConnectionReply_;
}

TReply& TCmdTCPServer::ReplyUnknownCommand() {
    if (!replyUnknownCommand_) {
        replyUnknownCommand_ = MakeReplyUnknownCommand();
    }
    return *replyUnknownCommand_;
}

void TCmdTCPServer::SetActive(bool value) {
    if (value && !Active()) {
        // The flag keeps a stop and restart from registering the handlers, and a second help
        // command, again.
        if (!setUpDone_) {
            setUpDone_ = true;
            SetUpHandlers();
            // The help handler lists the handlers that exist at this point; any added later are
            // missing from its response.
            if (!HelpReply().Code().empty()) {
                AddHelpHandler();
            }
        }
        // Made here, before any thread runs, so that connection and listener
        // threads only ever read them.
        Greeting();
        MaxConnectionReply();
        ReplyUnknownCommand();
        HelpReply();
    }
    TTCPServer::SetActive(value);
}

void TCmdTCPServer::AddHelpHandler() {
    TCommandHandler& help = CommandHandlers().AddHandler();
    help.Command = "Help";
    help.Description.Add("Displays commands that the servers supports.");
    help.SetNormalReply(HelpReply());

    // The help handler itself is already in the list, so it is listed when it is help-visible.
    std::vector<std::pair<std::string, const TCommandHandler*>> keys;
    for (int i = 0; i < CommandHandlers().Count(); ++i) {
        const TCommandHandler& h = CommandHandlers()[i];
        if (h.HelpVisible) {
            keys.emplace_back(h.Command + h.HelpSuperScript, &h);
        }
    }
    // A stable sort keeps registration order for keys that CompareText finds equal.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return CompareText(a.first, b.first) < 0;
    });
    // Each entry gives its key, then each description line indented by two spaces, then an empty
    // line; e.g. a handler "USER" described "Sets user" gives "USER", "  Sets user", "".
    for (const auto& [key, handler] : keys) {
        help.Response.Add(key);
        for (const std::string& line : handler->Description) {
            help.Response.Add("  " + line);
        }
        help.Response.Add("");
    }
}

void TCmdTCPServer::CheckOkToBeActive() {
    if (CommandHandlers().Count() == 0) {
        // The base server's own check applies only when no command handlers are registered.
        TTCPServer::CheckOkToBeActive();
    }
}

void TCmdTCPServer::GreetConnection(TContext& context) {
    TTCPServer::GreetConnection(context);
    TTCPConnection* connection = context.Connection();
    // A greeting with no reply, or a connection already gone, sends nothing beyond what the base
    // greeting wrote.
    if (connection == nullptr || !connection->Connected() || !Greeting().HasReply()) {
        return;
    }
    // A private copy: the shared greeting is never written by a connection.
    std::unique_ptr<TReply> reply = NewReply(false);
    reply->Assign(Greeting());
    ReplyTexts().SupplyText(*reply);
    connection->WriteLines(reply->FormattedLines());
}

bool TCmdTCPServer::ServeConnection(TContext& context) {
    if (CommandHandlers().Count() == 0) {
        // With no handlers, connections are served the base server's way.
        return TTCPServer::ServeConnection(context);
    }
    TTCPConnection* connection = context.Connection();
    if (connection != nullptr && connection->Connected()) {
        // An idle connection blocks here until bytes arrive, the peer leaves,
        // the server stops or the connection's wait passes its bound.
        if (!RequestLinePending(context)) {
            // Waits only when no line is already pending, so a buffered request is served without
            // blocking.
            const int limit = RequestWaitLimit(context);
            if (!connection->WaitForInput(limit)) {
                // A stopping server ends the connection's service with false.
                if (context.Stopping()) {
                    return false;
                }
                if (limit >= 0 && connection->Connected()) {
                    // The limit is queried again after the wait, and only a limit of 0 then counts
                    // as expired; any other value returns for another round without reading.
                    if (RequestWaitLimit(context) == 0) {
                        RequestWaitExpired(context);
                    }
                    return context.Connection() != nullptr && context.Connection()->Connected();
                }
            }
        }
        if (connection->Connected()) {
            std::string line = ReadRequestLine(context);
            // An empty line is neither dispatched nor counted by RequestServed.
            if (!line.empty()) {
                if (!CommandHandlers().Dispatch(context, line)) {
                    SendUnknownCommandReply(context, line);
                }
                // Called after known and unknown commands alike.
                RequestServed(context);
            }
        }
    }
    // True keeps the connection served; false once the handlers have dropped it.
    return context.Connection() != nullptr && context.Connection()->Connected();
}

void TCmdTCPServer::RequestWaitExpired(TContext& context) {
    if (context.Connection() != nullptr) {
        // The default reaction to an expired wait is to drop the connection.
        context.Connection()->Disconnect();
    }
}

void TCmdTCPServer::SendUnknownCommandReply(TContext& context, const std::string& line) {
    std::unique_ptr<TReply> reply = NewReply(true);
    reply->Assign(ReplyUnknownCommand());
    // The offending line is appended to the copy's text, so the shared reply stays unchanged.
    reply->Text.Add(line);
    context.Connection()->WriteLines(reply->FormattedLines());
}

std::string TCmdTCPServer::ReadRequestLine(TContext& context) {
    return context.Connection()->ReadLn();
}

void TCmdTCPServer::RefuseConnection(TTCPConnection& connection) {
    // A private copy: several listener threads may refuse at once.
    std::unique_ptr<TReply> reply = NewReply(false);
    reply->Assign(MaxConnectionReply());
    connection.WriteLines(reply->FormattedLines());
}
