// A reply on a control connection: a code and text lines, how it becomes
// wire lines, and the table that gives a text to a reply that has only a
// code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "RunTime.h"

class TReply;
class TReplies;

// A reply "class": makes a reply of that class in a collection (or none)
// with a texts table (or none).
using TReplyClass = std::unique_ptr<TReply> (*)(TReplies* collection, TReplies* replyTexts);

template <class T>
std::unique_ptr<TReply> ReplyClassOf(TReplies* collection, TReplies* replyTexts) {
    return std::make_unique<T>(collection, replyTexts);
}

class EReplyError : public ENetException {
  public:
    explicit EReplyError(const std::string& message) : ENetException(message) {}
};

// Assignment between replies of classes that do not fit.
class EReplyAssignError : public EConvertError {
  public:
    explicit EReplyAssignError(const std::string& message) : EConvertError(message) {}
};

class TReply {
  public:
    // A reply in `collection` (or stand-alone) taking default texts from
    // `replyTexts` (or none). Neither is owned. A reply in a collection is
    // made by TReplies::Add.
    explicit TReply(TReplies* collection = nullptr, TReplies* replyTexts = nullptr);
    virtual ~TReply();
    TReply(const TReply&) = delete;
    TReply& operator=(const TReply&) = delete;

    // The text lines, without code and line ends. Writing replaces the lines.
    TStringList Text;

    // The code exactly as it was set.
    const std::string& Code() const { return code_; }
    // Rules: same code -> nothing; invalid -> ENetException "Reply Code is
    // not valid: %s"; duplicate in the table -> ENetException "Reply already
    // exists for <code>"; otherwise the text is cleared and the code stored.
    void SetCode(const std::string& code);
    // The code trimmed and read as a decimal integer; 0 when it does not read.
    int CodeNumber() const;
    void SetCodeNumber(int code);

    TReplies* Collection() const { return collection_; }
    TReplies* ReplyTexts() const { return replyTexts_; }

    // Copies `source` into this reply (by the rules of the classes).
    virtual void Assign(const TReply& source);
    // The code alone, or the code, a blank and the first text line.
    virtual std::string DisplayName() const;
    virtual std::string ClassName() const { return "TReply"; }

    TStringList& ClearedLineBuffer();
    virtual bool IsValidCode(const std::string& code) const;
    // The wire lines (without line ends); valid until the next call.
    virtual const TStringList& FormattedLines();
    virtual void ParseLines(const TStringList& lines) = 0;
    // Empties the text and the code.
    virtual void ClearReply();
    virtual bool IsLastLine(const std::string& line) const;
    [[noreturn]] virtual void RaiseAsError() const = 0;
    virtual bool HasReply() const;
    virtual void SetReplyNumber(int code, const std::string& text);
    // Sets the code, then the text split at CR LF, CR or LF.
    virtual void SetReplyCode(const std::string& code, const std::string& text);
    // Asks the texts table (when there is one) to supply a text.
    void FillText();

  protected:
    // Stores the code without the rules (for class-specific assignment).
    void StoreCode(const std::string& code) { code_ = code; }
    TStringList& LineBuffer() { return lineBuffer_; }

  private:
    std::string code_;
    TStringList lineBuffer_;
    TReplies* collection_ = nullptr;
    TReplies* replyTexts_ = nullptr;
};

// A table of replies used as default texts by code.
class TReplies {
  public:
    explicit TReplies(TReplyClass itemClass);
    virtual ~TReplies();
    TReplies(const TReplies&) = delete;
    TReplies& operator=(const TReplies&) = delete;

    // Appends a new reply of the item class (no code) and returns it.
    TReply& Add();
    // Appends a copy of `code` and `text`.
    TReply& Add(int code, const std::string& text);
    int Count() const { return static_cast<int>(items_.size()); }
    TReply& Items(int index) const;
    TReply& operator[](int index) const { return Items(index); }
    void Clear();
    void Delete(int index);
    // Replaces the entries by copies of `source`'s.
    void Assign(const TReplies& source);
    TReplyClass ItemClass() const { return itemClass_; }

    // The first entry whose code equals `code` character for character and
    // that is not `except`; null when `code` is empty or none matches.
    TReply* FindByCode(const std::string& code, const TReply* except = nullptr) const;
    // Gives a reply without text a text. Base: nothing.
    virtual void SupplyText(TReply& reply) const;

  private:
    TReplyClass itemClass_;
    std::vector<std::unique_ptr<TReply>> items_;
};

// A table class: makes an empty table with the given item class.
using TRepliesClass = std::unique_ptr<TReplies> (*)(TReplyClass itemClass);
