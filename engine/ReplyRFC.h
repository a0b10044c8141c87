// Replies with three-digit codes in the RFC 959 multi-line style.
#pragma once

#include <cstdint>

#include "Reply.h"

class EReplyRFCError : public EReplyError {
  public:
    EReplyRFCError(int32_t code, const std::string& message)
        : EReplyError(message), ReplyErrorCode(code) {}
    int32_t ReplyErrorCode;
};

class TReplyRFC : public TReply {
  public:
    explicit TReplyRFC(TReplies* collection = nullptr, TReplies* replyTexts = nullptr)
        : TReply(collection, replyTexts) {}

    void Assign(const TReply& source) override;
    std::string ClassName() const override { return "TReplyRFC"; }
    // Empty (or blanks only), or 100 to 999 once trimmed.
    bool IsValidCode(const std::string& code) const override;
    const TStringList& FormattedLines() override;
    void ParseLines(const TStringList& lines) override;
    bool IsLastLine(const std::string& line) const override;
    // EReplyRFCError with CodeNumber and every text line followed by CR LF.
    [[noreturn]] void RaiseAsError() const override;
    // A positive code or at least one text line.
    bool HasReply() const override;
};

// The default-text table for RFC replies.
class TRepliesRFC : public TReplies {
  public:
    TRepliesRFC() : TReplies(&ReplyClassOf<TReplyRFC>) {}
    explicit TRepliesRFC(TReplyClass itemClass) : TReplies(itemClass) {}
    // Text by exact code, then by the code's hundred, then the built-in
    // texts ("Information", "Ok", "Temporary Error", "Permanent Error",
    // "Unknown Internal Error").
    void SupplyText(TReply& reply) const override;
};

std::unique_ptr<TReplies> MakeRepliesRFC(TReplyClass itemClass);
