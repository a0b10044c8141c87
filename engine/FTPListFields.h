// The columns of one entry as the listing's line forms read them, whether
// the entry is a full item or a compact record (the writers' own).
#pragma once

#include <cstdint>
#include <string_view>

#include "FTPListOutput.h"

// Texts are views of the item, or of the record and fixed texts: empty
// stands for the column's default, as in an item.
struct TFTPListLineFields {
    std::string_view Name;       // as the Unix and name lines show it
    std::string_view WholeName;  // as the facts show it
    uint8_t Kind = ekFile;
    int64_t Size = 0;
    TDateTime ModifiedLocal = 0;
    TDateTime ModifiedUtc = 0;
    int32_t HardLinks = 0;
    int32_t BlockCount = 0;
    int32_t InodeNumber = 0;
    std::string_view OwnerText, GroupText, LinkTarget;
    std::string_view OwnerTriple, GroupTriple, OtherTriple;
    std::string_view FactPerms, UniqueKey;
    TDateTime CreatedLocal = 0, CreatedUtc = 0;
    TDateTime LastAccessLocal = 0, LastAccessUtc = 0;
    uint32_t WinAttributes = 0;
};

// An item's columns, its lines showing `shownName`.
TFTPListLineFields FieldsOf(const TFTPListOutputItem& item, std::string_view shownName);
// A record's: its name is its entry's own, shown whole; its permissions,
// when known, are its mode's; of its times the one it keeps (a UTC time
// leaves the local one 0).
TFTPListLineFields FieldsOf(const TFTPListRecord& record, const TFTPListValues& values);

// A name with a line break would split a listing line (or a reply line) in
// two, so such an entry is left out.
bool HasLineBreak(std::string_view text);

// The local time of a record's values.
TDateTime LocalModifiedOf(const TFTPListRecord& record, const TFTPListValues& values);

// Holds the listing's line context for the duration of one writer call (or
// of one line made outside of one).
class TFTPListOutput::TContextScope {
  public:
    explicit TContextScope(const TFTPListOutput& owner) : owner_(owner), set_(!owner.context_) {
        if (set_)
            owner_.context_ = owner_.ReadLineContext();
    }
    ~TContextScope() {
        if (set_)
            owner_.context_.reset();
    }
    TContextScope(const TContextScope&) = delete;
    TContextScope& operator=(const TContextScope&) = delete;

  private:
    const TFTPListOutput& owner_;
    bool set_;
};
