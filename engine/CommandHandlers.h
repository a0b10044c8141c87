// Command handlers of a line protocol and the dispatch of a received line to
// the first handler that takes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Reply.h"
#include "RunTime.h"

class TContext;
class TCmdTCPServer;
class TCommand;
class TCommandHandler;
class TCommandHandlers;

// A handler whose normal reply has no code: the command cannot answer.
class EAssertionFailed : public std::runtime_error {
  public:
    explicit EAssertionFailed(const std::string& message) : std::runtime_error(message) {}
};

// Borne by an error whose reply has a code of its own: the dispatcher
// answers it with that code, whatever the command's exception code.
struct TOwnReplyCode {
    int ReplyCode;
};

using TCommandEvent = std::function<void(TCommand& ASender)>;

// The command made for one received line; lives for one RunCommand.
class TCommand {
  public:
    explicit TCommand(TCommandHandler& owner);
    virtual ~TCommand();
    TCommand(const TCommand&) = delete;
    TCommand& operator=(const TCommand&) = delete;

    TCommandHandler* OwnerHandler;
    bool CloseAfter = false;
    TStringList ParamList;
    // True while the command's reply has not been written.
    bool ReplyPending = false;
    // The whole line as dispatched.
    std::string LineText;
    // The command's reply (of the handler's reply class, with the texts
    // table, in no collection); empty at first.
    std::unique_ptr<TReply> CommandAnswer;
    // Extra lines written dot-stuffed after the reply.
    TStringList ResponseLines;
    TContext* CommandContext = nullptr;
    // Everything after the command name and its delimiter, unsplit.
    std::string ParamText;

    TContext& Context() const { return *CommandContext; }
    TReply& Reply() const { return *CommandAnswer; }

    // Raises the handler's OnCommand when assigned.
    virtual void RunOnCommand();
    // Writes CommandAnswer now (text supplied from the table when it has
    // none) in one batch and marks the reply as sent.
    void WriteReply();
};

class TCommandHandler {
  public:
    explicit TCommandHandler(TCommandHandlers& collection);
    virtual ~TCommandHandler();
    TCommandHandler(const TCommandHandler&) = delete;
    TCommandHandler& operator=(const TCommandHandler&) = delete;

    // Separates the name from the parameters; '\0' means none.
    char CmdDelimiter = ' ';
    // Compared without regard to case.
    std::string Command;
    TStringList Description;
    // Close the connection after this command.
    bool Disconnect = false;
    bool Enabled = true;
    std::string HelpSuperScript;
    bool HelpVisible = true;
    // Default: the class name followed by the collection identifier.
    std::string Name;
    TCommandEvent OnCommand;
    char ParamDelimiter = ' ';
    bool ParseParams = true;
    // Fixed lines written dot-stuffed after the reply.
    TStringList Response;
    int32_t Tag = 0;

    // The reply on success; code 200 when the reply class is an RFC one.
    TReply& NormalReply() const { return *normalReply_; }
    // The reply code used when the command fails; default without a code.
    TReply& ExceptionReply() const { return *exceptionReply_; }
    // Writing copies into the handler's own reply.
    void SetNormalReply(const TReply& reply) { normalReply_->Assign(reply); }
    void SetExceptionReply(const TReply& reply) { exceptionReply_->Assign(reply); }

    TCommandHandlers& Collection() const { return collection_; }
    // The number the collection gave this handler (0 for the first).
    int ID() const { return id_; }
    TReplyClass ReplyClass() const { return replyClass_; }
    virtual std::string ClassName() const { return "TCommandHandler"; }
    // Command, or Name when Command is empty.
    virtual std::string DisplayName() const;

    // Runs the command when `line` is this handler's; true when it took it.
    virtual bool TryLine(const std::string& line, TContext& context);
    virtual void RunCommand(const std::string& line, TContext& context,
                            const std::string& paramText);

  protected:
    virtual std::unique_ptr<TCommand> CreateCommand();

  private:
    friend class TCommandHandlers;
    TCommandHandlers& collection_;
    int id_ = 0;
    TReplyClass replyClass_;
    std::unique_ptr<TReply> normalReply_;
    std::unique_ptr<TReply> exceptionReply_;
};

// A handler "class": makes a handler of that class in a collection.
using TCommandHandlerClass = std::unique_ptr<TCommandHandler> (*)(TCommandHandlers& collection);

using TCommandHandlersBeforeDispatchHook =
    std::function<void(TCommandHandlers& ASender, std::string& AData, TContext& AContext)>;
using TCommandHandlersAfterDispatchHook =
    std::function<void(TCommandHandlers& ASender, TContext& AContext)>;

class TCommandHandlers {
  public:
    // `exceptionReply` is the server's ExceptionReply object (not owned;
    // later changes to it take effect). `itemClass` null: TCommandHandler.
    TCommandHandlers(TCmdTCPServer* server, TReplyClass replyClass, TReplies* replyTexts,
                     TReply* exceptionReply, TCommandHandlerClass itemClass = nullptr);
    virtual ~TCommandHandlers();
    TCommandHandlers(const TCommandHandlers&) = delete;
    TCommandHandlers& operator=(const TCommandHandlers&) = delete;

    TCommandHandlersAfterDispatchHook AfterDispatchHook;
    TCommandHandlersBeforeDispatchHook BeforeDispatchHook;

    // Appends a new handler of the item class and returns it.
    TCommandHandler& AddHandler();
    int Count() const { return static_cast<int>(items_.size()); }
    TCommandHandler& Items(int index) const;
    TCommandHandler& operator[](int index) const { return Items(index); }

    // Hands `line` to the first enabled handler that takes it; true when
    // one did. BeforeDispatchHook may change the line first.
    bool Dispatch(TContext& context, std::string& line);

    TCmdTCPServer* Server() const { return server_; }
    TReplyClass ReplyClass() const { return replyClass_; }
    TReplies* ReplyTexts() const { return replyTexts_; }
    TReply* ExceptionReply() const { return exceptionReply_; }

  private:
    TCmdTCPServer* server_;
    TReplyClass replyClass_;
    TReplies* replyTexts_;
    TReply* exceptionReply_;
    TCommandHandlerClass itemClass_;
    int nextID_ = 0;
    std::vector<std::unique_ptr<TCommandHandler>> items_;
};
