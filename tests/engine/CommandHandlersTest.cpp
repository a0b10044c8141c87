// Dispatch of lines to command handlers, parameter splitting and the replies
// a command writes, over a socket pair.
#include <gtest/gtest.h>

#include "CommandHandlers.h"
#include "ConnectionPair.h"
#include "ReplyFTP.h"
#include "ReplyRFC.h"
#include "TcpServer.h"

namespace {

struct Fixture {
    TTCPServer server;  // never switched on; contexts need one
    TRepliesRFC texts;
    std::unique_ptr<TReply> exceptionReply;
    std::unique_ptr<TCommandHandlers> handlers;
    TConnectionPair pair;
    std::unique_ptr<TContext> context = std::make_unique<TContext>(std::move(pair.Conn), server);

    // replyClass decides the concrete type of every reply created here, both the server-wide
    // exception reply and each handler's replies, so passing the FTP class makes all of them FTP
    // replies.
    explicit Fixture(TReplyClass replyClass = &ReplyClassOf<TReplyRFC>) {
        exceptionReply = replyClass(nullptr, &texts);
        // This 500 is the fallback code used when a handler throws and has no exception code of
        // its own, and when the empty-normal-code check below fails.
        exceptionReply->SetReplyNumber(500, "Unknown Internal Error");
        handlers =
            std::make_unique<TCommandHandlers>(nullptr, replyClass, &texts, exceptionReply.get());
    }

    // Returns the handler by reference so a case can still change delimiters, flags or replies
    // before dispatching; with a null event nothing runs and only the normal reply is written.
    TCommandHandler& Add(const std::string& command, TCommandEvent event = nullptr) {
        TCommandHandler& h = handlers->AddHandler();
        h.Command = command;
        h.OnCommand = std::move(event);
        return h;
    }
    // True when some handler took the line, false when none matched.
    bool Dispatch(std::string line) { return handlers->Dispatch(*context, line); }
    // What the connection wrote so far.
    std::string Wire() { return pair.Received(); }
};

TEST(CommandHandlers, MatchingAndParameterText) {
    struct Case {
        const char* command;
        char delimiter;
        const char* line;
        bool matches;
        const char* params;
    } cases[] = {
        {"QUIT", ' ', "quit", true, ""},          {"QUIT", ' ', "QUIT", true, ""},
        {"QUIT", ' ', "Quit", true, ""},          {"QUIT", ' ', "QUIT ", true, ""},
        {"QUIT", ' ', "QUITX", false, ""},        {"QUIT", ' ', "QUI", false, ""},
        {"USER", ' ', "USER  bob", true, " bob"}, {"NOOP", '\0', "NOOPX", true, "X"},
        {"NOOP", '\0', "noop", true, ""},         {"SITE", ',', "site,a,b", true, "a,b"},
        {"SITE", ',', "SITE a", false, ""},
    };
    // A fresh fixture per case keeps earlier handlers from matching. Matching ignores case; with '
    // ' the command must end the line or be followed by the delimiter ("QUITX" fails), with '\0' a
    // prefix is enough ("NOOPX" gives ParamText "X"), and only one delimiter is dropped, so "USER
    // bob" leaves " bob".
    for (const Case& c : cases) {
        Fixture f;
        // The sentinel shows whether the event ran at all; it is only compared for lines that
        // matched.
        std::string params = "(not run)";
        TCommandHandler& h = f.Add(c.command, [&](TCommand& cmd) { params = cmd.ParamText; });
        h.CmdDelimiter = c.delimiter;
        EXPECT_EQ(f.Dispatch(c.line), c.matches) << c.line;
        if (c.matches) {
            EXPECT_EQ(params, c.params) << c.line;
        }
    }
}

TEST(CommandHandlers, ParameterSplitting) {
    struct Case {
        char delimiter;
        const char* params;
        std::vector<std::string> list;
    } cases[] = {
        {' ', "  a b", {"a", "b"}}, {' ', "a\tb  c ", {"a\tb", "c"}},   {' ', "", {}},
        {',', "x,,y", {"x", "y"}},  {',', " x , , y ", {"x", "", "y"}}, {',', ",  ,", {""}},
    };
    // With ' ' runs of spaces collapse and a tab stays inside an item ("a\tb  c " gives "a\tb",
    // "c"). With ',' the expected lists are taken case by case: "x,,y" gives x, y while " x , , y
    // " keeps a trimmed empty middle item.
    for (const Case& c : cases) {
        Fixture f;
        TStringList got;
        TCommandHandler& h = f.Add("STOR", [&](TCommand& cmd) { got = cmd.ParamList; });
        h.ParamDelimiter = c.delimiter;
        std::string line = std::string("STOR ") + c.params;
        ASSERT_TRUE(f.Dispatch(line));
        EXPECT_EQ(got.Lines(), c.list) << "'" << c.params << "'";
    }
    Fixture f;
    TStringList got{"untouched"};
    // With ParseParams off the list is still assigned, as an empty one, replacing the prefilled
    // "untouched".
    f.Add("STOR", [&](TCommand& cmd) { got = cmd.ParamList; }).ParseParams = false;
    f.Dispatch("STOR a b");
    EXPECT_TRUE(got.Empty());
}

TEST(CommandHandlers, FirstEnabledHandlerWins) {
    Fixture f;
    std::string ran;
    // Handlers are tried in insertion order and matching ignores case: the disabled first is
    // skipped, the second matches and ends the search, so the third never runs. No event sets a
    // code, so the default normal reply "200 Ok" is written.
    f.Add("NOOP", [&](TCommand&) { ran += "first"; }).Enabled = false;
    f.Add("noop", [&](TCommand&) { ran += "second"; });
    f.Add("NOOP", [&](TCommand&) { ran += "third"; });
    EXPECT_TRUE(f.Dispatch("NOOP"));
    EXPECT_EQ(ran, "second");
    EXPECT_EQ(f.Wire(), "200 Ok\r\n");
}

TEST(CommandHandlers, DefaultsOfANewHandler) {
    Fixture f;
    TCommandHandler& a = f.handlers->AddHandler();
    TCommandHandler& b = f.handlers->AddHandler();
    // Names are numbered from 0 in creation order within one collection.
    EXPECT_EQ(a.Name, "TCommandHandler0");
    EXPECT_EQ(b.Name, "TCommandHandler1");
    EXPECT_EQ(a.NormalReply().Code(), "200");
    // An empty exception code means a throw falls back to the collection's exception reply.
    EXPECT_EQ(a.ExceptionReply().Code(), "");
    // DisplayName falls back to Name until Command is set.
    EXPECT_EQ(a.DisplayName(), "TCommandHandler0");
    b.Command = "LIST";
    EXPECT_EQ(b.DisplayName(), "LIST");
    EXPECT_EQ(a.CmdDelimiter, ' ');
    EXPECT_TRUE(a.Enabled && a.ParseParams && a.HelpVisible && !a.Disconnect);
}

TEST(CommandHandlers, RepliesWritten) {
    struct Case {
        const char* name;
        std::function<void(TCommandHandler&)> setUp;
        std::string wire;
    } cases[] = {
        {"code only gets the table's text",
         [](TCommandHandler& h) { h.OnCommand = [](TCommand& c) { c.Reply().SetCode("250"); }; },
         "250 Ok\r\n"},
        {"normal reply with text",
         [](TCommandHandler& h) { h.NormalReply().SetReplyNumber(221, "Goodbye."); },
         "221 Goodbye.\r\n"},
        {"event cleared the code: normal reply again",
         [](TCommandHandler& h) {
             h.NormalReply().SetReplyNumber(200, "Fine");
             // Clearing the code does not suppress the reply; the handler's normal reply "200
             // Fine" is sent in its place.
             h.OnCommand = [](TCommand& c) { c.Reply().ClearReply(); };
         },
         "200 Fine\r\n"},
        {"exception with the handler's code",
         [](TCommandHandler& h) {
             h.ExceptionReply().SetCode("550");
             // The handler's own exception code is used, with the exception's message as text.
             h.OnCommand = [](TCommand&) { throw ENetException("No such file"); };
         },
         "550 No such file\r\n"},
        {"exception with the server's code",
         [](TCommandHandler& h) {
             // With no handler code the fixture's 500 is used, and each message line becomes a
             // reply line, with a hyphen after the code on all but the last.
             h.OnCommand = [](TCommand&) { throw std::runtime_error("line one\nline two"); };
         },
         "500-line one\r\n500 line two\r\n"},
        {"response lines dot-stuffed",
         [](TCommandHandler& h) {
             h.NormalReply().SetReplyNumber(100, "Help follows");
             // Response lines follow the reply; a line starting with a dot gets a second one, and
             // a lone dot ends the block.
             h.Response.SetText("A\r\n.B\r\n");
         },
         "100 Help follows\r\nA\r\n..B\r\n.\r\n"},
        {"the command's own response lines replace the handler's",
         [](TCommandHandler& h) {
             h.Response.Add("fixed");
             // Lines added by the event replace the handler's Response entirely, so "fixed" is
             // never sent.
             h.OnCommand = [](TCommand& c) { c.ResponseLines.Add("mine"); };
         },
         "200 Ok\r\nmine\r\n.\r\n"},
        {"after the event wrote its reply nothing more is sent",
         [](TCommandHandler& h) {
             h.OnCommand = [](TCommand& c) {
                 c.Reply().SetReplyNumber(150, "Opening");
                 // Once written, the reply is not sent again, so the later 226 never reaches the
                 // wire.
                 c.WriteReply();
                 c.Reply().SetReplyNumber(226, "Done");
             };
         },
         "150 Opening\r\n"},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.setUp(f.Add("CMD"));
        EXPECT_TRUE(f.Dispatch("CMD"));
        EXPECT_EQ(f.Wire(), c.wire) << c.name;
        // None of these cases sets Disconnect, so each connection must still be open.
        EXPECT_TRUE(f.context->Connection()->Connected()) << c.name;
    }
}

TEST(CommandHandlers, ExceptionAfterTheReplyPassesOnAndDisconnectStillRuns) {
    Fixture f;
    TCommandHandler& h = f.Add("RETR", [](TCommand& c) {
        // After the reply went out, the exception is no longer turned into a reply: it leaves
        // Dispatch, yet AfterDispatchHook and Disconnect still take effect.
        c.WriteReply();
        throw ENetException("late");
    });
    h.Disconnect = true;
    int after = 0;
    f.handlers->AfterDispatchHook = [&](TCommandHandlers&, TContext&) { ++after; };
    EXPECT_THROW(f.Dispatch("RETR x"), ENetException);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(f.Wire(), "200 Ok\r\n");
    EXPECT_FALSE(f.context->Connection()->Connected());
}

TEST(CommandHandlers, NoExceptionCodeAnywherePassesOn) {
    Fixture f;
    // With both the server-wide and the handler's exception codes empty there is no reply to send,
    // so the exception leaves Dispatch and nothing is written.
    f.exceptionReply->SetCode("");
    f.Add("X", [](TCommand&) { throw ENetException("nobody answers"); });
    EXPECT_THROW(f.Dispatch("X"), ENetException);
    EXPECT_EQ(f.Wire(), "");
}

TEST(CommandHandlers, HandlerWithoutNormalCodeFailsWithAssertion) {
    Fixture f;
    bool ran = false;
    TCommandHandler& h = f.Add("X", [&](TCommand&) { ran = true; });
    // An empty normal code is refused before OnCommand runs; that failure is answered with the
    // fixture's 500 and Dispatch still reports a match.
    h.NormalReply().SetCode("");
    EXPECT_TRUE(f.Dispatch("X"));
    EXPECT_FALSE(ran);
    EXPECT_EQ(f.Wire(), "500 Assertion failure (CommandHandlers, ligne 458)\r\n");
}

TEST(CommandHandlers, DisconnectAfterReplyAlsoOnException) {
    // Disconnect closes after the reply whether the event returned or threw; a throw replaces the
    // 221 with the server-wide 500 and the message.
    for (bool fail : {false, true}) {
        Fixture f;
        TCommandHandler& h = f.Add("QUIT", [fail](TCommand&) {
            if (fail) {
                throw ENetException("bye anyway");
            }
        });
        h.NormalReply().SetReplyNumber(221, "Goodbye.");
        h.Disconnect = true;
        EXPECT_TRUE(f.Dispatch("QUIT"));
        EXPECT_EQ(f.Wire(), fail ? "500 bye anyway\r\n" : "221 Goodbye.\r\n");
        EXPECT_FALSE(f.context->Connection()->Connected());
    }
    // The event may keep the connection open.
    Fixture f;
    // The event clearing CloseAfter overrides the handler's Disconnect for this one command.
    TCommandHandler& h = f.Add("QUIT", [](TCommand& c) { c.CloseAfter = false; });
    h.Disconnect = true;
    f.Dispatch("QUIT");
    EXPECT_TRUE(f.context->Connection()->Connected());
}

TEST(CommandHandlers, HooksSeeAndRewriteTheLine) {
    Fixture f;
    std::string ran;
    f.Add("NOOP", [&](TCommand& c) { ran = c.LineText; });
    int after = 0;
    // The hook receives the line by reference before matching, so "NOP" is matched, and seen by
    // the event, as "NOOP".
    f.handlers->BeforeDispatchHook = [](TCommandHandlers&, std::string& line, TContext&) {
        if (line == "NOP") {
            line = "NOOP";
        }
    };
    f.handlers->AfterDispatchHook = [&](TCommandHandlers&, TContext&) { ++after; };
    std::string line = "NOP";
    EXPECT_TRUE(f.handlers->Dispatch(*f.context, line));
    EXPECT_EQ(ran, "NOOP");
    std::string unknown = "FOO";
    EXPECT_FALSE(f.handlers->Dispatch(*f.context, unknown));
    // AfterDispatchHook runs on both dispatches, including the one no handler matched.
    EXPECT_EQ(after, 2);
}

TEST(CommandHandlers, FTPRepliesKeepTheirFormat) {
    Fixture f(&ReplyClassOf<TReplyFTP>);
    TCommandHandler& h = f.Add("FEAT");
    EXPECT_EQ(h.NormalReply().Code(), "200");  // an FTP reply is an RFC reply
    h.OnCommand = [](TCommand& c) {
        c.Reply().SetReplyCode("211", "Extensions supported:\nSIZE\nEnd");
        // rfIndentMidLines keeps the code on the first and last lines and indents the lines
        // between with a space instead of prefixing "211-".
        dynamic_cast<TReplyFTP&>(c.Reply()).ReplyFormat = rfIndentMidLines;
    };
    f.Dispatch("FEAT");
    EXPECT_EQ(f.Wire(), "211-Extensions supported:\r\n SIZE\r\n211 End\r\n");
}

}  // namespace
