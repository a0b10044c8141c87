/*
 * FTP replies extend the RFC rules with one more layout: middle lines that start with a blank
 * instead of the code. ParseLines records which layout it saw in ReplyFormat, and FormattedLines
 * uses that to choose between its own indented output and the RFC one. Assign carries ReplyFormat
 * across between FTP replies before the RFC copy of code and text.
 */
#include "ReplyFTP.h"

void TReplyFTP::Assign(const TReply& source) {
    if (const auto* ftp = dynamic_cast<const TReplyFTP*>(&source)) {
        // Only an FTP source has a format; any other source leaves it unchanged.
        ReplyFormat = ftp->ReplyFormat;
    }
    TReplyRFC::Assign(source);
}

const TStringList& TReplyFTP::FormattedLines() {
    int n = CodeNumber();
    int k = Text.Count();
    // Indenting needs a positive code and at least two lines; otherwise the RFC layout applies.
    if (ReplyFormat != rfIndentMidLines || n <= 0 || k < 2) {
        return TReplyRFC::FormattedLines();
    }
    TStringList& lines = ClearedLineBuffer();
    std::string c = IntToStr(n);
    lines.Add(c + "-" + Text[0]);
    for (int i = 1; i < k - 1; ++i) {
        lines.Add(" " + Text[i]);
    }
    // Example: code 211, text ["a","b","c"] gives "211-a", " b", "211 c".
    lines.Add(c + " " + Text[k - 1]);
    return lines;
}

void TReplyFTP::ParseLines(const TStringList& lines) {
    ClearReply();
    if (lines.Empty()) {
        return;
    }
    const std::string& first = lines[0];
    // A four-character prefix such as "230-" drops its dash, leaving the three-digit code.
    std::string code = Trim(first.substr(0, 4));
    if (code.size() == 4 && code[3] == '-') {
        code.erase(3);
    }
    // SetCode clears the text, so it runs before any line is added; an invalid code throws here.
    SetCode(code);
    Text.Add(first.size() > 4 ? first.substr(4) : std::string());
    ReplyFormat = rfNormal;
    for (int i = 1; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        // A line repeating the code (compared ignoring case) gives its text from the fifth
        // character; other lines that do not start with a blank are skipped.
        if (SameText(line.substr(0, 3), Code())) {
            Text.Add(line.size() > 4 ? line.substr(4) : std::string());
        } else if (!line.empty() && line[0] == ' ') {
            ReplyFormat = rfIndentMidLines;
            Text.Add(TrimLeft(line));
        }
    }
}

// Numeric in the network pack's sense: reads as a 64-bit integer.
static bool IsNumeric(const std::string& text) {
    int64_t value;
    return !text.empty() && TryStrToInt64(text, value);
}

bool TReplyFTP::IsLastLine(const std::string& line) const {
    if (line.size() < 4) {
        return IsNumeric(line);
    }
    // Example: "226 done" and "226" end a reply; "226-x" and " x" do not.
    return IsNumeric(line.substr(0, 3)) && line[3] == ' ';
}

std::unique_ptr<TReplies> MakeRepliesFTP(TReplyClass itemClass) {
    return std::make_unique<TRepliesFTP>(itemClass);
}
