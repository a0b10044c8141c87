// Reply codes, wire lines, parsing, default texts and assignment.
#include <gtest/gtest.h>

#include "ReplyFTP.h"
#include "ReplyRFC.h"

namespace {

// Gives the lines a reply would put on the wire, so tests compare plain string vectors.
std::vector<std::string> Wire(TReply& reply) {
    return reply.FormattedLines().Lines();
}

// Valid codes are empty, blank, or digits between 100 and 999 after leading spaces or zeros, such
// as " 250" and "0250". "0", "99", "1000", letters and a sign are refused.
TEST(Reply, CodeValidity) {
    struct Case {
        const char* code;
        bool valid;
    } cases[] = {{"250", true},  {" 250", true}, {"0250", true}, {"", true},    {"   ", true},
                 {"100", true},  {"999", true},  {"0", false},   {"99", false}, {"1000", false},
                 {"abc", false}, {"25x", false}, {"-250", false}};
    for (const Case& c : cases) {
        // Each case starts from code 200 with text "kept", so a refused SetCode can be checked for
        // leaving both untouched.
        TReplyRFC reply;
        reply.SetReplyNumber(200, "kept");
        if (c.valid) {
            EXPECT_NO_THROW(reply.SetCode(c.code)) << c.code;
            // An accepted code reads back exactly as it was passed, spaces and zeros included.
            EXPECT_EQ(reply.Code(), c.code);
        } else {
            try {
                reply.SetCode(c.code);
                ADD_FAILURE() << c.code;
            } catch (const ENetException& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Reply Code is not valid: ") + c.code);
            }
            // A refused code leaves code and text as they were.
            EXPECT_EQ(reply.Code(), "200");
            EXPECT_EQ(reply.Text.Lines(), std::vector<std::string>{"kept"});
        }
    }
}

// Setting the same code again keeps the text, and a different code clears it.
TEST(Reply, SameCodeKeepsTextOtherCodeClearsIt) {
    TReplyRFC reply;
    reply.SetReplyNumber(331, "User name okay, need password.");
    reply.SetCode("331");
    EXPECT_EQ(reply.Text.Count(), 1);
    reply.SetCodeNumber(332);
    EXPECT_EQ(reply.Code(), "332");
    EXPECT_TRUE(reply.Text.Empty());
}

// Each case sets the code, adds the text lines, picks a format and compares the wire lines. With
// rfNormal every line but the last gets the code and '-', and the last gets the code and a space.
// Leading spaces or zeros are dropped on the wire, so " 250" gives "250 x". A blank code sends the
// text bare, and an empty code with no text sends nothing. rfIndentMidLines swaps the code of
// middle lines only for one space, so one- and two-line replies match rfNormal.
TEST(Reply, WireLines) {
    struct Case {
        const char* code;
        std::vector<std::string> text;
        TReplyRFCFormat format;
        std::vector<std::string> wire;
    } cases[] = {
        {"200", {"a", "b"}, rfNormal, {"200-a", "200 b"}},
        {" 250", {"x"}, rfNormal, {"250 x"}},
        {"0250", {}, rfNormal, {"250"}},
        {"  ", {"bare", "text"}, rfNormal, {"bare", "text"}},
        {"", {}, rfNormal, {}},
        {"211",
         {"Extensions supported:", "SIZE", "End"},
         rfNormal,
         {"211-Extensions supported:", "211-SIZE", "211 End"}},
        {"211",
         {"Extensions supported:", "SIZE", "End"},
         rfIndentMidLines,
         {"211-Extensions supported:", " SIZE", "211 End"}},
        {"211", {"one", "two"}, rfIndentMidLines, {"211-one", "211 two"}},
        {"211", {"only"}, rfIndentMidLines, {"211 only"}},
        {"", {"no", "code"}, rfIndentMidLines, {"no", "code"}},
    };
    for (const Case& c : cases) {
        TReplyFTP reply;
        reply.SetCode(c.code);
        for (const auto& t : c.text) {
            reply.Text.Add(t);
        }
        reply.ReplyFormat = c.format;
        EXPECT_EQ(Wire(reply), c.wire) << "code '" << c.code << "'";
        // A TReplyRFC has no format field, so it is compared only against the rfNormal cases.
        if (c.format == rfNormal) {
            TReplyRFC rfc;
            rfc.SetCode(c.code);
            rfc.Text = reply.Text;
            EXPECT_EQ(Wire(rfc), c.wire);
        }
    }
}

// Text splits on CRLF, a lone CR and a lone LF alike, so "c\rd\ne" becomes three lines.
TEST(Reply, SetReplyCodeSplitsTheText) {
    TReplyRFC reply;
    reply.SetReplyCode("200", "a\r\nb");
    EXPECT_EQ(reply.Text.Lines(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Wire(reply), (std::vector<std::string>{"200-a", "200 b"}));
    reply.SetReplyCode("200", "c\rd\ne");
    EXPECT_EQ(reply.Text.Lines(), (std::vector<std::string>{"c", "d", "e"}));
}

// A reply counts as present with text but no code. DisplayName joins the code and the text with a
// space, or gives the code alone when there is no text.
TEST(Reply, HasReplyAndDisplayName) {
    TReplyRFC reply;
    EXPECT_FALSE(reply.HasReply());
    reply.SetCode(" ");
    EXPECT_FALSE(reply.HasReply());
    reply.Text.Add("text only");
    EXPECT_TRUE(reply.HasReply());
    reply.SetReplyNumber(220, "Hello");
    EXPECT_EQ(reply.DisplayName(), "220 Hello");
    reply.Text.Clear();
    EXPECT_EQ(reply.DisplayName(), "220");
}

// The code and separator are stripped from the first and last lines. An indented middle line loses
// its space and switches the format to rfIndentMidLines, while fully coded lines give rfNormal.
TEST(Reply, ParseLinesFTP) {
    TReplyFTP reply;
    reply.ParseLines(TStringList{"230-Welcome", " more text", "230 Done"});
    EXPECT_EQ(reply.Code(), "230");
    EXPECT_EQ(reply.Text.Lines(), (std::vector<std::string>{"Welcome", "more text", "Done"}));
    EXPECT_EQ(reply.ReplyFormat, rfIndentMidLines);
    EXPECT_EQ(Wire(reply), (std::vector<std::string>{"230-Welcome", " more text", "230 Done"}));

    reply.ParseLines(TStringList{"211-a", "211-b", "211 c"});
    EXPECT_EQ(reply.ReplyFormat, rfNormal);
    EXPECT_EQ(reply.Text.Lines(), (std::vector<std::string>{"a", "b", "c"}));

    // A lone code still yields one empty text line.
    reply.ParseLines(TStringList{"226"});
    EXPECT_EQ(reply.Code(), "226");
    EXPECT_EQ(reply.Text.Lines(), std::vector<std::string>{""});

    // Code and text are cleared before the bad code throws, so nothing of the previous parse
    // survives.
    EXPECT_THROW(reply.ParseLines(TStringList{"abc def"}), ENetException);
    EXPECT_EQ(reply.Code(), "");  // cleared before the code was refused
    EXPECT_TRUE(reply.Text.Empty());
}

// The RFC parser cuts four characters from every line, whether they hold a code or not, so "second
// line" becomes "nd line".
TEST(Reply, ParseLinesRFC) {
    TReplyRFC reply;
    reply.ParseLines(TStringList{"220-first", "second line", "220 last"});
    EXPECT_EQ(reply.Code(), "220");
    EXPECT_EQ(reply.Text.Lines(), (std::vector<std::string>{"first", "nd line", "last"}));
}

// Both kinds end on a code followed by a space or nothing, and never on '-'. The FTP reply also
// rejects a line whose start is not digits, such as "2x6 Done", where the RFC reply accepts it.
TEST(Reply, IsLastLine) {
    struct Case {
        const char* line;
        bool ftp, rfc;
    } cases[] = {{"226", true, true},        {"22", true, true},       {"226 Done", true, true},
                 {"226-Done", false, false}, {"abc", false, true},     {"", false, true},
                 {"abc def", false, true},   {"2x6 Done", false, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(TReplyFTP().IsLastLine(c.line), c.ftp) << c.line;
        EXPECT_EQ(TReplyRFC().IsLastLine(c.line), c.rfc) << c.line;
    }
}

// The error carries the numeric code, and its message ends each text line with CRLF.
TEST(Reply, RaiseAsError) {
    TReplyRFC reply;
    reply.SetReplyCode("550", "no\nway");
    try {
        reply.RaiseAsError();
    } catch (const EReplyRFCError& e) {
        EXPECT_EQ(e.ReplyErrorCode, 550);
        EXPECT_STREQ(e.what(), "no\r\nway\r\n");
    }
}

// With an empty table, each first digit from 1 to 5 gets a fixed text and 6 gets none.
TEST(Reply, SupplyTextFallbacks) {
    TRepliesRFC empty;
    struct Case {
        const char* code;
        std::vector<std::string> wire;
    } cases[] = {{"220", {"220 Ok"}},
                 {"421", {"421 Permanent Error"}},
                 {"150", {"150 Information"}},
                 {"331", {"331 Temporary Error"}},
                 {"550", {"550 Unknown Internal Error"}},
                 {"631", {"631"}}};
    for (const Case& c : cases) {
        TReplyRFC reply(nullptr, &empty);
        reply.SetCode(c.code);
        reply.FillText();
        EXPECT_EQ(Wire(reply), c.wire) << c.code;
    }
    // Without a table, FillText adds no text.
    TReplyRFC noTable;
    noTable.SetCode("220");
    noTable.FillText();
    EXPECT_EQ(Wire(noTable), std::vector<std::string>{"220"});
}

// Lookup tries the exact code first, then the entry for its hundred, then the fixed texts by first
// digit. For 251 there is no 250 match and no 200 entry, so the result is "Ok". For 421 the 400
// entry is found but has no text, so the text stays empty.
TEST(Reply, SupplyTextFromTheTable) {
    TRepliesRFC table;
    table.Add(250, "Exact");
    table.Add().SetCode("400");  // a hundred entry without text
    table.Add(500, "Hundred");
    struct Case {
        const char* code;
        std::vector<std::string> text;
    } cases[] = {{"250", {"Exact"}}, {"251", {"Ok"}}, {"421", {}}, {"530", {"Hundred"}}};
    for (const Case& c : cases) {
        TReplyRFC reply(nullptr, &table);
        reply.SetCode(c.code);
        reply.FillText();
        EXPECT_EQ(reply.Text.Lines(), c.text) << c.code;
    }
    // FillText does not replace text a reply already has.
    TReplyRFC withText(nullptr, &table);
    withText.SetReplyNumber(250, "mine");
    withText.FillText();
    EXPECT_EQ(withText.Text.Lines(), std::vector<std::string>{"mine"});
    // An entry never supplies itself.
    table.Items(0).Text.Clear();
    table.SupplyText(table.Items(0));
    EXPECT_EQ(table.Items(0).Text.Lines(), std::vector<std::string>{"Ok"});
}

// Duplicate codes are refused both by Add and by SetCode on an existing entry. The failed SetCode
// leaves that entry's code and text as they were.
TEST(Reply, DuplicateCodeInTableIsRefused) {
    TRepliesFTP table;
    table.Add(250, "first");
    TReply& second = table.Add(251, "second");
    try {
        second.SetCode("250");
        FAIL();
    } catch (const ENetException& e) {
        EXPECT_STREQ(e.what(), "Reply already exists for 250");
    }
    EXPECT_EQ(second.Code(), "251");
    EXPECT_EQ(second.Text.Lines(), std::vector<std::string>{"second"});
    EXPECT_THROW(table.Add(250, "again"), ENetException);
    EXPECT_EQ(table.Count(), 2);
    EXPECT_EQ(table.FindByCode("", nullptr), nullptr);
}

// Assign copies a code in its normal form, so "0230" becomes "230", along with the text and, from
// an FTP source only, the format.
TEST(Reply, Assignment) {
    TReplyFTP source;
    source.SetReplyCode("0230", "a\nb");
    source.ReplyFormat = rfIndentMidLines;
    TReplyFTP ftp;
    ftp.Assign(source);
    EXPECT_EQ(ftp.Code(), "230");
    EXPECT_EQ(ftp.ReplyFormat, rfIndentMidLines);
    EXPECT_EQ(ftp.Text, source.Text);

    TReplyRFC rfcSource;
    rfcSource.Text.Add("no code");
    TReplyFTP dest;
    dest.SetReplyNumber(500, "old");
    dest.ReplyFormat = rfIndentMidLines;
    dest.Assign(rfcSource);
    EXPECT_EQ(dest.Code(), "");
    EXPECT_EQ(dest.Text.Lines(), std::vector<std::string>{"no code"});
    EXPECT_EQ(dest.ReplyFormat, rfIndentMidLines);  // not from a non-FTP source

    TReplyRFC rfc;
    rfc.Assign(source);  // an FTP reply into an RFC one
    EXPECT_EQ(rfc.Code(), "230");
    ftp.Assign(ftp);  // self-assignment keeps everything
    EXPECT_EQ(ftp.Text.Count(), 2);
}

}  // namespace
