// One entry of a directory listing (the base of the listing collection's
// items) and the small vocabulary shared by the listing writers: entry kinds,
// line styles, layouts and the bits of the MLSx fact mask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "RunTime.h"

class TFTPListOutput;

// Kind of a directory entry (held in a byte: other values are possible and
// are left out of "ls"-style listings).
enum TFTPEntryKind : uint8_t {
    ekDirectory = 0,
    ekFile = 1,
    ekLink = 2,     // symbolic link
    ekDirLink = 3,  // symbolic link to a directory
};

// Form of the long lines of a listing.
enum TFTPListLineStyle : uint8_t {
    lsUnix = 0,
    lsDos = 1,
    lsEplf = 2,
};

// Layout of a listing, chosen from the switches.
enum TListingMode : uint8_t {
    lmAcross,
    lmDown,
    lmOnePerLine,
    lmDirNames,
    lmCommas,
    lmLong,
};

// Bits of the MLSx fact mask (a connection's MLSxFactsMask).
constexpr uint16_t mlsxType = 0x0001;
constexpr uint16_t mlsxModify = 0x0002;
constexpr uint16_t mlsxSize = 0x0004;
constexpr uint16_t mlsxPerm = 0x0008;
constexpr uint16_t mlsxUnique = 0x0010;
constexpr uint16_t mlsxUnixMode = 0x0020;
constexpr uint16_t mlsxUnixOwner = 0x0040;
constexpr uint16_t mlsxUnixGroup = 0x0080;
constexpr uint16_t mlsxCreate = 0x0100;
constexpr uint16_t mlsxLastAccess = 0x0200;
constexpr uint16_t mlsxWin32Ea = 0x0400;

// One directory entry. Items belong to their collection, which numbers them
// in the order they were added.
class TFTPListItem {
  public:
    explicit TFTPListItem(TFTPListOutput* collection = nullptr, int id = 0)
        : collection_(collection), id_(id) {}
    virtual ~TFTPListItem() = default;
    TFTPListItem(const TFTPListItem&) = delete;
    TFTPListItem& operator=(const TFTPListItem&) = delete;

    int64_t EntrySize = 0;
    std::string SourceLine;
    // The name as the host gives it; may be a relative path ("/" or "\"
    // separated) in recursive listings.
    std::string EntryName;
    std::string LocalName;
    bool SizeKnown = true;
    bool ModifiedKnown = true;
    TDateTime ModifiedLocal = 0;  // 0: not given
    TDateTime ModifiedUtc = 0;    // 0: not given; preferred over ModifiedLocal
    uint8_t EntryKind = ekFile;

    // Stores the name and keeps the local-name copy in step.
    void SetEntryName(std::string_view name);

    // Copies SourceLine, EntryKind, EntrySize, ModifiedLocal and the name;
    // nothing else.
    virtual void Assign(const TFTPListItem& source);

    TFTPListOutput* Collection() const { return collection_; }
    int ID() const { return id_; }

  private:
    friend class TFTPListOutput;  // numbers its items anew when entries go

    TFTPListOutput* collection_;
    int id_;
};
