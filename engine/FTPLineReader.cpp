/*
 * Turns bytes from the FTP control connection into request lines, and writes the replies used when
 * a line cannot be run. TFTPLineParser is a state machine that takes one byte at a time. Feed
 * passes bytes to Step until one line is complete, and Append keeps the line's bytes up to a
 * length limit. Telnet negotiation is answered through a store that TakeAnswers empties.
 * ReadRequestLine drives one parser per line over the connection's input buffer: it writes those
 * answers at once, consumes only the bytes the line used, and parks an unfinished parser in
 * PartialRequestLine when it was only polling. The reply helpers echo client text with line breaks
 * blanked and build not-understood, not-implemented and success replies.
 */
#include "FTPLineReader.h"

#include <algorithm>

#include "FTPServer.h"
#include "ReplyFTP.h"

namespace {

constexpr uint8_t kSE = 240;
constexpr uint8_t kNOP = 241;
constexpr uint8_t kDM = 242;
constexpr uint8_t kBRK = 243;
constexpr uint8_t kIP = 244;
constexpr uint8_t kAO = 245;
constexpr uint8_t kAYT = 246;
constexpr uint8_t kEC = 247;
constexpr uint8_t kEL = 248;
constexpr uint8_t kGA = 249;
constexpr uint8_t kSB = 250;
constexpr uint8_t kWILL = 251;
constexpr uint8_t kWONT = 252;
constexpr uint8_t kDO = 253;
constexpr uint8_t kDONT = 254;
constexpr uint8_t kIAC = 255;
constexpr uint8_t kCR = 13;
constexpr uint8_t kLF = 10;

}  // namespace

// ------------------------------------------------------------ Telnet filter

size_t TFTPLineParser::Feed(std::string_view input) {
    // Stops at the first complete line and returns the bytes used, its line end included.
    // complete_ is never cleared here, so a finished parser takes nothing more and each line needs
    // a new parser.
    for (size_t i = 0; i < input.size(); ++i) {
        if (complete_) {
            return i;
        }
        Step(static_cast<uint8_t>(input[i]));
        if (complete_) {
            return i + 1;
        }
    }
    return input.size();
}

std::string TFTPLineParser::TakeAnswers() {
    std::string out;
    out.swap(answers_);
    return out;
}

void TFTPLineParser::Append(char byte) {
    // Once the line is too long, every further byte is dropped until the line ends.
    if (tooLong_) {
        return;
    }
    // The limit is reached when maxLength_ bytes are held: with a limit of 4, the fifth byte sets
    // tooLong_ and frees the four stored bytes.
    if (maxLength_ != 0 && line_.size() >= maxLength_) {
        // Keep reading up to the line end, but hold none of it.
        tooLong_ = true;
        line_.clear();
        line_.shrink_to_fit();
        return;
    }
    line_.push_back(byte);
}

void TFTPLineParser::Clear() {
    // Resets tooLong_ as well, so after an erase-line or an interrupt a new line can be kept
    // again.
    line_.clear();
    tooLong_ = false;
}

void TFTPLineParser::Step(uint8_t byte) {
    bool endsLine = false;
    switch (state_) {
        case TState::Data:
            // CR waits for the next byte; a bare LF is not stored and ends the line through the
            // check at the end of Step.
            if (byte == kCR) {
                state_ = TState::AfterCR;
            } else if (byte == kIAC) {
                state_ = TState::AfterIAC;
            } else if (byte != kLF) {
                Append(static_cast<char>(byte));
            }
            break;
        case TState::AfterCR:
            if (byte == 0) {
                // CR NUL is a line end as well.
                endsLine = true;
                state_ = TState::Data;
            } else if (byte == kLF) {
                state_ = TState::Data;
            } else if (byte == kIAC) {
                // The CR is kept as data before the IAC sequence is handled.
                Append(static_cast<char>(kCR));
                state_ = TState::AfterIAC;
            } else {
                // A lone CR stays in the line.
                Append(static_cast<char>(kCR));
                Append(static_cast<char>(byte));
                state_ = TState::Data;
            }
            break;
        case TState::AfterIAC:
            // Most commands return to Data; those that start a longer sequence set their own state
            // below.
            state_ = TState::Data;
            switch (byte) {
                case kIP:
                    // Interrupt drops the line and skips every byte until IAC DM.
                    Clear();
                    state_ = TState::Interrupted;
                    break;
                case kAO:
                    // Abort output is answered with IAC IP IAC DM.
                    answers_ += {static_cast<char>(kIAC), static_cast<char>(kIP),
                                 static_cast<char>(kIAC), static_cast<char>(kDM)};
                    break;
                case kEC:
                    // Erase character removes the last stored byte, unless the line is empty or
                    // being dropped.
                    if (!tooLong_ && !line_.empty()) {
                        line_.pop_back();
                    }
                    break;
                case kEL:
                    Clear();
                    break;
                case kSB:
                    state_ = TState::SubOption;
                    break;
                case kWILL:
                    state_ = TState::AfterWILL;
                    break;
                case kWONT:
                    state_ = TState::AfterWONT;
                    break;
                case kDO:
                    state_ = TState::AfterDO;
                    break;
                case kDONT:
                    state_ = TState::AfterDONT;
                    break;
                case kIAC:
                    // A doubled IAC stands for one data byte of that value.
                    Append(static_cast<char>(kIAC));
                    break;
                case kNOP:
                case kDM:
                case kBRK:
                case kAYT:
                case kGA:
                default:
                    // Ignored, as is every byte below 241 (SE included).
                    break;
            }
            break;
        // WILL is answered with DONT for the same option and DO with WONT; WONT and DONT just
        // consume their option byte, unanswered.
        case TState::AfterWILL:
            // Every option is refused.
            answers_ +=
                {static_cast<char>(kIAC), static_cast<char>(kDONT), static_cast<char>(byte)};
            state_ = TState::Data;
            break;
        case TState::AfterDO:
            answers_ +=
                {static_cast<char>(kIAC), static_cast<char>(kWONT), static_cast<char>(byte)};
            state_ = TState::Data;
            break;
        case TState::AfterWONT:
        case TState::AfterDONT:
            state_ = TState::Data;
            break;
        // The option byte after SB is skipped; sub-negotiation data is then ignored until IAC SE,
        // and IAC followed by any other byte stays inside it.
        case TState::SubOption:
            state_ = TState::SubData;
            break;
        case TState::SubData:
            if (byte == kIAC) {
                state_ = TState::SubIAC;
            }
            break;
        case TState::SubIAC:
            state_ = byte == kSE ? TState::Data : TState::SubData;
            break;
        case TState::Interrupted:
            // After an interrupt, bytes are discarded until IAC DM, and an LF there ends nothing.
            if (byte == kIAC) {
                state_ = TState::InterruptedIAC;
            }
            break;
        case TState::InterruptedIAC:
            if (byte == kDM) {
                state_ = TState::Data;
            }
            break;
    }
    // The state is tested after the step, so an LF ends the line whenever it leaves the parser in
    // Data: plain, after CR, or as the byte after a lone IAC or after IAC WILL, DO, WONT or DONT.
    if (endsLine || (byte == kLF && state_ == TState::Data)) {
        complete_ = true;
    }
}

// ------------------------------------------------------------ request lines

std::string TFTPServer::ReadRequestLine(TContext& context) {
    // A negative wait means a blocking read, which may resume a line parked by polling.
    return ReadRequestLine(context, -1);
}

bool TFTPServer::RequestLinePending(TContext& context) const {
    return static_cast<TFTPServerContext&>(context).PartialRequestLine.has_value();
}

std::string TFTPServer::ReadRequestLine(TContext& context, int waitMilliseconds) {
    TTCPConnection* connection = context.Connection();
    if (connection == nullptr) {
        return std::string();
    }
    auto& ctx = static_cast<TFTPServerContext&>(context);
    // The rest of a line is waited for under the read time-out, cut short
    // by the connection's own bounds: bytes of a line that never ends keep
    // no connection alive. False when no more came: the peer left, the
    // server stops, or the connection's bound passed (then it is answered
    // and closed). Only the read time-out, when it is the shorter wait, is a
    // failure of the read.
    auto waitRestOfLine = [&] {
        // Each round waits for the shorter of the read time-out and RequestWaitLimit; a negative
        // value of either means that bound is absent.
        for (;;) {
            const int limit = RequestWaitLimit(ctx);
            const int read = connection->ReadTimeout;
            // Example: ReadTimeout 30000 and a limit of 10000 wait 10000 ms. If nothing came and
            // the limit is now 0, RequestWaitExpired answers and the wait ends; a limit still
            // above 0 starts another round.
            const bool readBound = read >= 0 && (limit < 0 || read < limit);
            if (connection->WaitForInput(readBound ? read : limit)) {
                return true;
            }
            if (!connection->Connected() || context.Stopping()) {
                return false;
            }
            if (readBound) {
                throw EReadTimeout();
            }
            if (RequestWaitLimit(ctx) == 0) {
                RequestWaitExpired(ctx);
                return false;
            }
        }
    };
    // The rest of a line begun while a transfer looked at the connection is
    // waited for like the rest of any line.
    const bool resuming = ctx.PartialRequestLine.has_value() && waitMilliseconds < 0;
    // Bytes already buffered are parsed without waiting.
    if (connection->InputBufferIsEmpty() &&
        !(resuming ? waitRestOfLine() : connection->WaitForInput(waitMilliseconds))) {
        return std::string();
    }
    TFTPLineParser parser(MaxRequestLineLength);
    // A parked parser replaces the fresh one, carrying its state and partial line, and is removed
    // from the context so it is used only once.
    if (ctx.PartialRequestLine) {
        parser = *ctx.PartialRequestLine;
        ctx.PartialRequestLine.reset();
    }
    const bool polling = waitMilliseconds >= 0;
    for (;;) {
        size_t used = parser.Feed(connection->InputBuffer());
        // Only this line's bytes are consumed; the rest stay buffered for the next call.
        connection->ConsumeInput(used);
        std::string answers = parser.TakeAnswers();
        // Telnet answers are written as soon as they are produced, even before the line is
        // complete.
        if (!answers.empty()) {
            connection->Write(answers);
        }
        if (parser.Complete()) {
            break;
        }
        // Polling only checks, with a zero wait, whether more input has arrived.
        const bool more = polling ? connection->WaitForInput(0) : waitRestOfLine();
        if (more) {
            continue;
        }
        if (polling && connection->Connected() && !context.Stopping()) {
            // A transfer must not stall on half a line: keep it for later.
            ctx.PartialRequestLine = std::move(parser);
        }
        // Otherwise a line cut off by the peer's close, the server's stop
        // or the connection's bound is never run.
        return std::string();
    }
    // A line over MaxRequestLineLength is answered with 500 here and returns empty, like no line
    // at all.
    if (parser.TooLong()) {
        auto reply = NewReply(false);
        reply->SetReplyNumber(500, "Command line too long.");
        connection->WriteLines(reply->FormattedLines());
        return std::string();
    }
    return parser.Line();
}

// ------------------------------------------------------------ fallback replies

std::string TFTPServer::EchoText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // CR, LF and NUL become blanks, so echoed client text cannot start a new reply line.
        if (c == '\r' || c == '\n' || c == '\0') {
            c = ' ';
        }
    }
    return out;
}

void TFTPServer::SendUnknownCommandReply(TContext& context, const std::string& line) {
    ReplyNotUnderstood(context, line, nullptr);
}

void TFTPServer::ReplyNotUnderstood(TContext& context, const std::string& line,
                                    const TReply* reply) {
    std::string shown = line;
    // Only the first word is upper-cased, in ASCII: "stor a b" becomes "STOR a b".
    for (char& c : shown) {
        if (c == ' ' || c == '\t') {
            break;
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    shown = EchoText(shown);
    // A private copy: the server's replies are shared by every connection.
    auto answer = NewReply(true);
    // The given reply, or else the unknown-command reply, supplies the code; its text is replaced
    // by the single not-understood line.
    answer->Assign(reply != nullptr ? *reply : ReplyUnknownCommand());
    answer->Text.Clear();
    answer->Text.Add(Format("'%s': command not understood.", {shown}));
    context.Connection()->WriteLines(answer->FormattedLines());
}

void TFTPServer::ReplyCommandUnavailable(TCommand& command) {
    // The reply is written straight to the connection, and ReplyPending is then cleared.
    ReplyNotUnderstood(command.Context(), command.LineText, &ReplyUnknownCommand());
    command.ReplyPending = false;
}

void TFTPServer::ReplyNotImplemented(TCommand& command) {
    // The handler's command name goes into the 550 text.
    command.Reply().SetReplyNumber(
        550, Format("\"%s\" Command not implemented.", {command.OwnerHandler->Command}));
}

void TFTPServer::ReplyLocalError(TCommand& command) {
    command.Reply().SetReplyNumber(550, "Requested action aborted: local error in processing.");
}

void TFTPServer::ReplyLocalError504(TCommand& command) {
    command.Reply().SetReplyNumber(504, "Requested action aborted: local error in processing.");
}

void TFTPServer::ReplyCommandSucceeded(TCommand& command, int code) {
    command.Reply().SetReplyNumber(
        code, Format("%s Command successful.", {command.OwnerHandler->Command}));
}

void TFTPServer::UseIndentedReply(TReply& reply) {
    // Only TReplyFTP replies get the indented format; any other reply is left unchanged.
    if (auto* ftp = dynamic_cast<TReplyFTP*>(&reply)) {
        ftp->ReplyFormat = rfIndentMidLines;
    }
}
