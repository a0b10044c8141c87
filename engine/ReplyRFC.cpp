/*
 * RFC replies carry codes from 100 to 999 and render as multi-line text: each line starts with the
 * code, a dash on every line but the last and a blank on the last. ParseLines reads that form back
 * by taking the code from the first line and the text from the fifth character of every line.
 * TRepliesRFC supplies missing text by exact code, then by the code's hundred, then from fixed
 * fallbacks.
 */
#include "ReplyRFC.h"

void TReplyRFC::Assign(const TReply& source) {
    const auto* rfc = dynamic_cast<const TReplyRFC*>(&source);
    if (rfc == nullptr) {
        TReply::Assign(source);
        return;
    }
    // SetCode may clear Text, which would lose the source's lines when the source is this reply.
    TStringList text = rfc->Text;  // copied first: `source` may be this reply
    int n = rfc->CodeNumber();
    // Stored normalised: " 250" becomes "250", and a code that reads as 0 becomes empty.
    SetCode(n > 0 ? IntToStr(n) : std::string());
    Text = text;
}

bool TReplyRFC::IsValidCode(const std::string& code) const {
    std::string t = Trim(code);
    if (t.empty()) {
        return true;
    }
    // A stand-alone reply holds the trimmed code without the rules, so CodeNumber can read it.
    // Examples: "250" and "+250" pass, "099" and "1000" fail.
    TReplyRFC probe;
    probe.StoreCode(t);
    int n = probe.CodeNumber();
    return n >= 100 && n <= 999;
}

const TStringList& TReplyRFC::FormattedLines() {
    TStringList& lines = ClearedLineBuffer();
    int n = CodeNumber();
    // With no positive code the text lines go out as they are.
    if (n <= 0) {
        for (const std::string& t : Text) {
            lines.Add(t);
        }
        return lines;
    }
    std::string c = IntToStr(n);
    if (Text.Empty()) {
        lines.Add(c);
        return lines;
    }
    int k = Text.Count();
    for (int i = 0; i < k; ++i) {
        // Example: code 250, text ["a","b"] gives "250-a" and "250 b".
        lines.Add(c + (i < k - 1 ? "-" : " ") + Text[i]);
    }
    return lines;
}

// The text of a wire line: from the fifth character on.
static std::string TextOfLine(const std::string& line) {
    return line.size() > 4 ? line.substr(4) : std::string();
}

void TReplyRFC::ParseLines(const TStringList& lines) {
    ClearReply();
    if (lines.Empty()) {
        return;
    }
    // SetCode runs before the text is added because it clears Text. Codes on later lines are not
    // checked.
    SetCode(Trim(lines[0].substr(0, 3)));
    for (const std::string& line : lines) {
        Text.Add(TextOfLine(line));
    }
}

bool TReplyRFC::IsLastLine(const std::string& line) const {
    // Example: "250 x" and "250" end a reply; "250-x" does not.
    return line.size() < 4 || line[3] == ' ';
}

void TReplyRFC::RaiseAsError() const {
    throw EReplyRFCError(CodeNumber(), Text.Text());
}

bool TReplyRFC::HasReply() const {
    return CodeNumber() > 0 || !Text.Empty();
}

void TRepliesRFC::SupplyText(TReply& reply) const {
    if (!reply.Text.Empty()) {
        return;
    }
    // The reply itself is skipped, so a reply that is in this table cannot supply its own empty
    // text. A matching entry whose text is empty falls through to the hundred.
    if (const TReply* entry = FindByCode(reply.Code(), &reply)) {
        reply.Text = entry->Text;
    }
    if (!reply.Text.Empty()) {
        return;
    }
    // Example: 452 gives 400. Codes of 600 or more, or 0, match no built-in text.
    int base = (reply.CodeNumber() / 100) * 100;
    if (const TReply* entry = FindByCode(IntToStr(base), &reply)) {
        reply.Text = entry->Text;
        return;
    }
    switch (base) {
        case 100:
            reply.Text.Add("Information");
            break;
        case 200:
            reply.Text.Add("Ok");
            break;
        case 300:
            reply.Text.Add("Temporary Error");
            break;
        case 400:
            reply.Text.Add("Permanent Error");
            break;
        case 500:
            reply.Text.Add("Unknown Internal Error");
            break;
        default:
            break;
    }
}

std::unique_ptr<TReplies> MakeRepliesRFC(TReplyClass itemClass) {
    return std::make_unique<TRepliesRFC>(itemClass);
}
