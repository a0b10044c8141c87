/*
 * Turns one received line into a command run and its written reply. Dispatch offers the line to
 * the enabled handlers in the order they were added; TryLine on each checks that the line starts
 * with its Command, compared without case, and cuts off the parameter text. RunCommand then makes
 * a TCommand, splits the parameters, raises OnCommand and writes the reply followed by any extra
 * dot-stuffed lines. On failure the reply code comes from the error itself, the handler's
 * exception reply or the collection's, in that order.
 */
#include "CommandHandlers.h"

#include "CmdTCPServer.h"
#include "ReplyRFC.h"
#include "TcpServer.h"

// ---------------------------------------------------------------- command

TCommand::TCommand(TCommandHandler& owner)
    : OwnerHandler(&owner),
      CloseAfter(owner.Disconnect),
      CommandAnswer(owner.ReplyClass()(nullptr, owner.Collection().ReplyTexts())) {}

TCommand::~TCommand() = default;

void TCommand::RunOnCommand() {
    if (OwnerHandler->OnCommand) {
        OwnerHandler->OnCommand(*this);
    }
}

// ReplyPending is cleared before the write, so a failure inside the write is taken by RunCommand
// as a reply already sent and is rethrown instead of being answered a second time.
void TCommand::WriteReply() {
    ReplyPending = false;
    CommandAnswer->FillText();
    CommandContext->Connection()->WriteLines(CommandAnswer->FormattedLines());
}

// ---------------------------------------------------------------- handler

TCommandHandler::TCommandHandler(TCommandHandlers& collection)
    : collection_(collection),
      replyClass_(collection.ReplyClass() ? collection.ReplyClass() : &ReplyClassOf<TReplyRFC>) {
    // Both replies use the collection's texts table. Only an RFC reply class presets code 200, so
    // with any other class RunCommand fails with EAssertionFailed until NormalReply is given a
    // code.
    normalReply_ = replyClass_(nullptr, collection.ReplyTexts());
    exceptionReply_ = replyClass_(nullptr, collection.ReplyTexts());
    if (dynamic_cast<TReplyRFC*>(normalReply_.get()) != nullptr) {
        normalReply_->SetCode("200");
    }
}

TCommandHandler::~TCommandHandler() = default;

std::string TCommandHandler::DisplayName() const {
    return Command.empty() ? Name : Command;
}

std::unique_ptr<TCommand> TCommandHandler::CreateCommand() {
    return std::make_unique<TCommand>(*this);
}

// With Command "LIST" and delimiter ' ': "list /tmp" gives params "/tmp", "LIST" gives none, and
// "LISTX" is refused because line[4] is not the delimiter. With delimiter '\0', "LISTX" is taken
// with params "X".
bool TCommandHandler::TryLine(const std::string& line, TContext& context) {
    const size_t length = Command.size();
    std::string params;
    if (SameText(line, Command)) {
        // The whole line is the command: no parameters.
    } else if (CmdDelimiter != '\0') {
        if (line.size() < length + 1 ||
            !SameText(std::string_view(line).substr(0, length), Command) ||
            UpCaseChar(line[length]) != UpCaseChar(CmdDelimiter)) {
            return false;
        }
        params = line.substr(length + 1);
    } else {
        if (line.size() < length || !SameText(std::string_view(line).substr(0, length), Command)) {
            return false;
        }
        params = line.substr(length);
    }
    RunCommand(line, context, params);
    return true;
}

// Splits the parameter text the way the handler asks.
static void SplitParams(const std::string& text, char delimiter, TStringList& list) {
    // With ' ', a run of spaces yields no empty items: "a  b" gives "a","b". With another
    // delimiter, adjacent delimiters are skipped ("a,,b" gives "a","b"). A piece of only spaces is
    // still added, empty after trimming.
    list.Clear();
    if (delimiter == ' ') {
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(' ', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (end > start) {
                list.Add(text.substr(start, end - start));
            }
            start = end + 1;
        }
        return;
    }
    std::string whole = Trim(text);
    size_t start = 0;
    while (start <= whole.size()) {
        size_t end = whole.find(delimiter, start);
        if (end == std::string::npos) {
            end = whole.size();
        }
        if (end > start) {
            list.Add(Trim(std::string_view(whole).substr(start, end - start)));
        }
        start = end + 1;
    }
}

void TCommandHandler::RunCommand(const std::string& line, TContext& context,
                                 const std::string& paramText) {
    std::unique_ptr<TCommand> command = CreateCommand();
    try {
        command->LineText = line;
        command->CommandContext = &context;
        command->ParamText = paramText;
        command->ParamList.Clear();
        if (ParseParams) {
            SplitParams(paramText, ParamDelimiter, command->ParamList);
        }
        command->ReplyPending = true;
        TReply& answer = *command->CommandAnswer;
        try {
            // The normal reply is copied in before OnCommand, so the command starts from the
            // preset code and may change it.
            if (answer.Code().empty() && !NormalReply().Code().empty()) {
                answer.Assign(NormalReply());
            }
            if (answer.Code().empty()) {
                throw EAssertionFailed("Assertion failure (CommandHandlers, ligne 458)");
            }
            command->RunOnCommand();
            // OnCommand may have cleared the answer; an answer left without a code falls back to
            // the normal reply.
            if (answer.Code().empty()) {
                answer.Assign(NormalReply());
            }
            answer.FillText();
        } catch (const std::exception& e) {
            answer.ClearReply();
            if (!command->ReplyPending) {
                throw;
            }
            if (const auto* own = dynamic_cast<const TOwnReplyCode*>(&e)) {
                answer.SetCodeNumber(own->ReplyCode);
            } else if (!ExceptionReply().Code().empty()) {
                answer.Assign(ExceptionReply());
            } else if (collection_.ExceptionReply() != nullptr) {
                answer.Assign(*collection_.ExceptionReply());
            }
            if (answer.Code().empty()) {
                throw;
            }
            answer.Text.SetText(e.what());
            command->WriteReply();
        }
        // False after the catch above or after a command that wrote its own reply, so each command
        // writes one reply at most.
        if (command->ReplyPending) {
            command->WriteReply();
        }
        // Lines set by the command replace the handler's fixed Response; only one of them is
        // written.
        if (!command->ResponseLines.Empty()) {
            context.Connection()->WriteLinesDotStuffed(command->ResponseLines);
        } else if (!Response.Empty()) {
            context.Connection()->WriteLinesDotStuffed(Response);
        }
    } catch (...) {
        // CloseAfter starts from the handler's Disconnect but the command may change it; the
        // connection is closed on failure too.
        if (command->CloseAfter && context.Connection() != nullptr) {
            context.Connection()->Disconnect();
        }
        throw;
    }
    if (command->CloseAfter && context.Connection() != nullptr) {
        context.Connection()->Disconnect();
    }
}

// ---------------------------------------------------------------- collection

TCommandHandlers::TCommandHandlers(TCmdTCPServer* server, TReplyClass replyClass,
                                   TReplies* replyTexts, TReply* exceptionReply,
                                   TCommandHandlerClass itemClass)
    : server_(server),
      replyClass_(replyClass),
      replyTexts_(replyTexts),
      exceptionReply_(exceptionReply),
      itemClass_(itemClass) {}

TCommandHandlers::~TCommandHandlers() = default;

TCommandHandler& TCommandHandlers::AddHandler() {
    std::unique_ptr<TCommandHandler> handler =
        itemClass_ ? itemClass_(*this) : std::make_unique<TCommandHandler>(*this);
    // Identifiers come from a counter and are never reused, so the first plain handler is named
    // "TCommandHandler0".
    handler->id_ = nextID_++;
    handler->Name = handler->ClassName() + IntToStr(handler->id_);
    items_.push_back(std::move(handler));
    return *items_.back();
}

TCommandHandler& TCommandHandlers::Items(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    return *items_[static_cast<size_t>(index)];
}

bool TCommandHandlers::Dispatch(TContext& context, std::string& line) {
    // The count is taken before the hook, so a handler added during dispatch is not tried for this
    // line.
    const size_t count = items_.size();
    if (BeforeDispatchHook) {
        BeforeDispatchHook(*this, line, context);
    }
    bool taken = false;
    try {
        for (size_t i = 0; i < count && i < items_.size(); ++i) {
            TCommandHandler& handler = *items_[i];
            if (handler.Enabled && handler.TryLine(line, context)) {
                taken = true;
                break;
            }
        }
    } catch (...) {
        // AfterDispatchHook runs whether dispatch ends normally or by an exception.
        if (AfterDispatchHook) {
            AfterDispatchHook(*this, context);
        }
        throw;
    }
    if (AfterDispatchHook) {
        AfterDispatchHook(*this, context);
    }
    return taken;
}
