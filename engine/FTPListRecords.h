// The entries of one listing as the listing collection keeps them: a record
// of fixed size per entry, and the names side by side in large blocks, so
// that a folder of a million entries costs tens of megabytes, given back
// whole when the listing goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "HugeBlock.h"
#include "RunTime.h"

class TFTPListOutputItem;

// One entry. It holds what a folder's read gives (name, kind, size, times,
// permissions), or stands for a full item when the host filled one.
struct TFTPListRecord {
    // Flags.
    static constexpr uint8_t kFromItem = 1;   // `Item` stands for the entry
    static constexpr uint8_t kModeKnown = 2;  // `Mode` holds its permissions

    union {
        const char* Name;  // in the collection's name blocks
        TFTPListOutputItem* Item;
    };
    uint32_t NameLength;
    uint16_t Mode;  // permission bits (07777)
    uint8_t Kind;
    uint8_t Flags;
    int64_t Size;
    TDateTime ModifiedLocal;
    TDateTime ModifiedUtc;

    bool FromItem() const { return (Flags & kFromItem) != 0; }
    std::string_view NameView() const { return {Name, NameLength}; }
};

class TFTPListRecords {
  public:
    TFTPListRecords() = default;
    TFTPListRecords(const TFTPListRecords&) = delete;
    TFTPListRecords& operator=(const TFTPListRecords&) = delete;

    size_t Count() const { return count_; }
    TFTPListRecord& operator[](size_t index) const {
        if (index < kSmallRecords)
            return small_[index];
        index -= kSmallRecords;
        return static_cast<TFTPListRecord*>(
            blocks_[index / kRecordsPerBlock]->Data())[index % kRecordsPerBlock];
    }
    // A new record at the end, every field 0.
    TFTPListRecord& Add();
    // A copy of `name` that lives as long as the records.
    std::string_view Keep(std::string_view name);

  private:
    // A small listing stays in ordinary memory; a large one takes huge
    // blocks, which go back to the system as soon as it is freed.
    static constexpr size_t kSmallRecords = 256;
    static constexpr size_t kRecordsPerBlock = THugeBlock::kSize / sizeof(TFTPListRecord);
    static constexpr size_t kSmallNames = 16 * 1024;

    std::unique_ptr<TFTPListRecord[]> small_;
    std::vector<std::unique_ptr<THugeBlock>> blocks_;
    size_t count_ = 0;

    // Names: the block being filled, and every block so far.
    char* nameAt_ = nullptr;
    size_t nameRoom_ = 0;
    std::vector<std::unique_ptr<char[]>> smallNames_;
    std::vector<std::unique_ptr<THugeBlock>> nameBlocks_;
};
