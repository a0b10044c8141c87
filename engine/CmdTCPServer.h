// A TCP server for line-oriented command protocols: greeting, one request
// line at a time dispatched to the command handlers, replies for unknown
// commands, failures and refused connections, and an optional help command.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CommandHandlers.h"
#include "Reply.h"
#include "ReplyRFC.h"
#include "TcpServer.h"

class TCmdTCPServer;

using TCmdTCPServerAfterCommandHandlerEvent =
    std::function<void(TCmdTCPServer& ASender, TContext& AContext)>;
using TCmdTCPServerBeforeCommandHandlerEvent =
    std::function<void(TCmdTCPServer& ASender, std::string& AData, TContext& AContext)>;

class TCmdTCPServer : public TTCPServer {
  public:
    TCmdTCPServer();
    ~TCmdTCPServer() override;

    TCommandHandlers& CommandHandlers() const { return *commandHandlers_; }
    TCmdTCPServerAfterCommandHandlerEvent OnAfterCommandHandler;
    TCmdTCPServerBeforeCommandHandlerEvent OnBeforeCommandHandler;

    // The configured replies; each is made on first use with its default
    // code and text. Change them only while the server is off: connection
    // and listener threads only copy them.
    TReply& ExceptionReply() const { return *exceptionReply_; }
    TReply& Greeting();
    TReply& HelpReply();
    TReply& MaxConnectionReply();
    TReply& ReplyUnknownCommand();
    // Writing copies into the server's own object.
    void SetExceptionReply(const TReply& reply) { exceptionReply_->Assign(reply); }
    void SetGreeting(const TReply& reply) { Greeting().Assign(reply); }
    void SetHelpReply(const TReply& reply) { HelpReply().Assign(reply); }
    void SetMaxConnectionReply(const TReply& reply) { MaxConnectionReply().Assign(reply); }
    void SetReplyUnknownCommand(const TReply& reply) { ReplyUnknownCommand().Assign(reply); }

    TReplies& ReplyTexts() const { return *replyTexts_; }
    // Copies the entries of `table` into the server's table.
    void SetReplyTexts(const TReplies& table) { replyTexts_->Assign(table); }

    // The class of every reply the server makes.
    TReplyClass ReplyClass() const { return replyClass_; }
    // A new reply of the reply class, with the texts table or none.
    std::unique_ptr<TReply> NewReply(bool withTexts) const;

    // The first switch-on runs SetUpHandlers and adds the help handler.
    void SetActive(bool value) override;

    // Answers a line that no handler took.
    virtual void SendUnknownCommandReply(TContext& context, const std::string& line);
    // Reads one request line; empty means nothing to do this round.
    virtual std::string ReadRequestLine(TContext& context);
    // A request line is under way: the next read goes on with it instead of
    // waiting as on an idle connection. Base: never.
    virtual bool RequestLinePending(TContext& context) const {
        (void)context;
        return false;
    }
    // Milliseconds the connection may still wait for its next complete
    // request line, 0 once that bound has passed; -1 without a bound.
    // Base: no bound.
    virtual int RequestWaitLimit(const TContext& context) const {
        (void)context;
        return -1;
    }
    // The connection's wait for a request line passed its bound. Base:
    // closes the connection.
    virtual void RequestWaitExpired(TContext& context);
    // A request line was dispatched and its command has ended. Base: nothing.
    virtual void RequestServed(TContext& context) { (void)context; }

  protected:
    // For descendants that use other reply and table classes (the choice is
    // needed while constructing, where virtual calls do not reach them).
    TCmdTCPServer(TReplyClass replyClass, TRepliesClass tableClass);

    virtual std::unique_ptr<TReply> MakeExceptionReply();
    virtual std::unique_ptr<TReply> MakeGreeting();
    virtual std::unique_ptr<TReply> MakeHelpReply();
    virtual std::unique_ptr<TReply> MakeMaxConnectionReply();
    virtual std::unique_ptr<TReply> MakeReplyUnknownCommand();
    virtual TRepliesClass ReplyTableClass() const { return tableClass_; }
    virtual TReplyClass ReplyItemClass() const { return replyClass_; }
    // Adds the server's own handlers at the first switch-on. Base: nothing.
    virtual void SetUpHandlers() {}

    void CheckOkToBeActive() override;
    void GreetConnection(TContext& context) override;
    bool ServeConnection(TContext& context) override;
    void RefuseConnection(TTCPConnection& connection) override;

  private:
    void AddHelpHandler();

    TReplyClass replyClass_;
    TRepliesClass tableClass_;
    std::unique_ptr<TReplies> replyTexts_;
    std::unique_ptr<TReply> exceptionReply_;
    std::unique_ptr<TCommandHandlers> commandHandlers_;
    std::unique_ptr<TReply> greeting_;
    std::unique_ptr<TReply> helpReply_;
    std::unique_ptr<TReply> maxConnectionReply_;
    std::unique_ptr<TReply> replyUnknownCommand_;
    bool setUpDone_ = false;
};
