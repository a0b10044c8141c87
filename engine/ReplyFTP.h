// FTP replies: the RFC style with optionally indented middle lines.
#pragma once

#include <cstdint>

#include "ReplyRFC.h"

// The two wire layouts: every line prefixed by the code, or the middle lines indented by one
// blank.
enum TReplyRFCFormat : uint8_t { rfNormal = 0, rfIndentMidLines = 1 };

class TReplyFTP : public TReplyRFC {
  public:
    explicit TReplyFTP(TReplies* collection = nullptr, TReplies* replyTexts = nullptr)
        : TReplyRFC(collection, replyTexts) {}

    // Set by ParseLines from the lines it reads, copied by Assign from FTP replies, and read by
    // FormattedLines.
    TReplyRFCFormat ReplyFormat = rfNormal;

    void Assign(const TReply& source) override;
    std::string ClassName() const override { return "TReplyFTP"; }
    const TStringList& FormattedLines() override;
    void ParseLines(const TStringList& lines) override;
    bool IsLastLine(const std::string& line) const override;
};

class TRepliesFTP : public TRepliesRFC {
  public:
    // A table whose new entries are FTP replies.
    TRepliesFTP() : TRepliesRFC(&ReplyClassOf<TReplyFTP>) {}
    explicit TRepliesFTP(TReplyClass itemClass) : TRepliesRFC(itemClass) {}
};

// Matches the TRepliesClass signature.
std::unique_ptr<TReplies> MakeRepliesFTP(TReplyClass itemClass);
