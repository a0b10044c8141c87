/*
 * Replies hold a code and text lines, and SetCode is the one place that enforces the code rules.
 * It asks the virtual IsValidCode, then the owning collection for duplicates, and clears the old
 * text before storing the new code. The base rendering and parsing steps do little: FormattedLines
 * gives an empty buffer, IsLastLine is always false and IsValidCode always true. TReplies owns its
 * entries as unique pointers made through the item class function, with each entry pointing back
 * to the table. Default texts come through FillText, which hands the reply to its texts table's
 * SupplyText.
 */
#include "Reply.h"

TReply::TReply(TReplies* collection, TReplies* replyTexts)
    : collection_(collection), replyTexts_(replyTexts) {}

TReply::~TReply() = default;

void TReply::SetCode(const std::string& code) {
    // An unchanged code returns before any check, so the existing text survives.
    if (code == code_) {
        return;
    }
    if (!IsValidCode(code)) {
        throw ENetException(Format("Reply Code is not valid: %s", {code}));
    }
    // The lookup passes no reply to skip, but this reply's own current code differs from `code`
    // here, so only another entry can match.
    if (collection_ != nullptr && collection_->FindByCode(code, nullptr) != nullptr) {
        throw ENetException("Reply already exists for " + code);
    }
    // Clearing comes before storing, so text set after SetCode (as in SetReplyCode) is kept.
    ClearReply();
    code_ = code;
}

// Decimal reading of a trimmed code (an optional sign, then digits only);
// 0 when it does not read.
static int ReadCode(const std::string& code) {
    // Examples: " 250 " gives 250, "-7" gives -7, "25a", "-" and "" give 0.
    std::string t = Trim(code);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    if (i >= t.size()) {
        return 0;
    }
    int64_t value = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return 0;
        }
        value = value * 10 + (t[i] - '0');
        // Checked after every digit in 64 bits, so ten or more digits stop here before the value
        // can overflow; the negative side is limited to -INT32_MAX too.
        if (value > INT32_MAX) {
            return 0;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

int TReply::CodeNumber() const {
    return ReadCode(code_);
}

void TReply::SetCodeNumber(int code) {
    SetCode(IntToStr(code));
}

void TReply::Assign(const TReply& source) {
    // Base rule: every assignment fails, naming both classes; subclasses accept the sources they
    // know.
    throw EReplyAssignError(
        Format("Cannot assign a %s to a %s.", {source.ClassName(), ClassName()}));
}

std::string TReply::DisplayName() const {
    if (Text.Empty()) {
        return code_;
    }
    // Example: code "250" with text ["Ok"] gives "250 Ok".
    return code_ + " " + Text[0];
}

// Every FormattedLines override starts from this buffer, so a returned reference is overwritten by
// the next call.
TStringList& TReply::ClearedLineBuffer() {
    lineBuffer_.Clear();
    return lineBuffer_;
}

bool TReply::IsValidCode(const std::string&) const {
    return true;
}

const TStringList& TReply::FormattedLines() {
    return ClearedLineBuffer();
}

void TReply::ClearReply() {
    Text.Clear();
    code_.clear();
}

bool TReply::IsLastLine(const std::string&) const {
    return false;
}

bool TReply::HasReply() const {
    return !code_.empty();
}

void TReply::SetReplyNumber(int code, const std::string& text) {
    SetReplyCode(IntToStr(code), text);
}

void TReply::SetReplyCode(const std::string& code, const std::string& text) {
    SetCode(code);
    Text.SetText(text);
}

void TReply::FillText() {
    if (replyTexts_ != nullptr) {
        replyTexts_->SupplyText(*this);
    }
}

// ---------------------------------------------------------------- table

TReplies::TReplies(TReplyClass itemClass) : itemClass_(itemClass) {}

TReplies::~TReplies() = default;

TReply& TReplies::Add() {
    // The entry is made with this table as its collection, so later SetCode calls on it check for
    // duplicates here.
    items_.push_back(itemClass_(this, nullptr));
    return *items_.back();
}

TReply& TReplies::Add(int code, const std::string& text) {
    TReply& reply = Add();
    // SetCode may throw for an invalid or duplicate code; the half-made entry is removed before
    // the exception passes on.
    try {
        reply.SetReplyNumber(code, text);
    } catch (...) {
        items_.pop_back();
        throw;
    }
    return reply;
}

TReply& TReplies::Items(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    return *items_[static_cast<size_t>(index)];
}

void TReplies::Clear() {
    items_.clear();
}

void TReplies::Delete(int index) {
    // Called for its bounds check only: an out-of-range index throws EListError before erase sees
    // a bad iterator.
    Items(index);
    items_.erase(items_.begin() + index);
}

void TReplies::Assign(const TReplies& source) {
    // Without this, Clear would destroy the source entries before they are copied.
    if (&source == this) {
        return;
    }
    Clear();
    for (const auto& item : source.items_) {
        // The copy goes through the item class's Assign, so it throws when that class cannot take
        // the source (the base TReply always does).
        Add().Assign(*item);
    }
}

TReply* TReplies::FindByCode(const std::string& code, const TReply* except) const {
    // Entries that have no code are never found.
    if (code.empty()) {
        return nullptr;
    }
    for (const auto& item : items_) {
        if (item.get() != except && item->Code() == code) {
            return item.get();
        }
    }
    return nullptr;
}

void TReplies::SupplyText(TReply&) const {}
