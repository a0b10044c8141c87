// The entries of one listing as the listing collection keeps them: a record
// of fixed size per entry, and the names side by side in blocks. Both grow
// with the listing, block after block, each as large as all before it up to
// huge blocks: a folder of a few hundred entries takes a few kilobytes, one
// of a million entries tens of megabytes, given back whole when the listing
// goes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "HugeBlock.h"
#include "RunTime.h"

// One entry: what a folder's read gives (name, kind, size, times,
// permissions). When the host reaches the entry as a full item, the item
// stands for it from then on; the record keeps its name as it was added.
struct TFTPListRecord {
    // Flags.
    static constexpr uint8_t kHasItem = 1;    // an item stands for the entry
    static constexpr uint8_t kModeKnown = 2;  // `Mode` holds its permissions

    const char* Name;  // in the records' name blocks
    uint32_t NameLength;
    uint16_t Mode;  // permission bits (07777)
    uint8_t Kind;
    uint8_t Flags;
    int64_t Size;
    TDateTime ModifiedLocal;
    TDateTime ModifiedUtc;

    bool HasItem() const { return (Flags & kHasItem) != 0; }
    // The name as added (an item that stands for the entry may have been
    // renamed since).
    std::string_view AddedName() const { return {Name, NameLength}; }
};

class TFTPListRecords {
  public:
    TFTPListRecords() = default;
    TFTPListRecords(const TFTPListRecords&) = delete;
    TFTPListRecords& operator=(const TFTPListRecords&) = delete;

    size_t Count() const { return count_; }
    TFTPListRecord& operator[](size_t index) const {
        size_t block;
        size_t offset;
        Locate(index, block, offset);
        return blocks_[block].Records[offset];
    }
    // A new record at the end, every field 0, named `name` (copied).
    TFTPListRecord& Add(std::string_view name);
    // A copy of `name` that lives as long as the records.
    std::string_view Keep(std::string_view name);
    // The memory the records and their names hold.
    size_t BytesHeld() const { return bytesHeld_; }

  private:
    // The first block holds kFirstBlock records, every later one as many as
    // all before it, up to kGrownBlocks blocks; from then on every block is
    // a huge block.
    static constexpr size_t kFirstBlock = 64;
    static constexpr size_t kGrownBlocks = 10;
    static constexpr size_t kGrownRecords = kFirstBlock << (kGrownBlocks - 1);
    static constexpr size_t kRecordsPerHugeBlock = THugeBlock::kSize / sizeof(TFTPListRecord);
    static_assert(kGrownRecords / 2 * sizeof(TFTPListRecord) < THugeBlock::kSize);

    static size_t BlockCapacity(size_t block) {
        return block == 0
                   ? kFirstBlock
                   : (block < kGrownBlocks ? kFirstBlock << (block - 1) : kRecordsPerHugeBlock);
    }
    static void Locate(size_t index, size_t& block, size_t& offset) {
        if (index < kGrownRecords) {
            // Block b > 0 starts at kFirstBlock << (b - 1).
            const size_t scaled = index / kFirstBlock;
            block = scaled == 0 ? 0 : static_cast<size_t>(std::bit_width(scaled));
            offset = block == 0 ? index : index - (kFirstBlock << (block - 1));
            return;
        }
        const size_t beyond = index - kGrownRecords;
        block = kGrownBlocks + beyond / kRecordsPerHugeBlock;
        offset = beyond % kRecordsPerHugeBlock;
    }

    // A block of records or of names: ordinary memory while small, a huge
    // block once large.
    struct TBlock {
        std::unique_ptr<char[]> Small;
        std::unique_ptr<THugeBlock> Huge;
        union {
            TFTPListRecord* Records;
            char* Bytes;
        };
    };
    static TBlock NewBlock(size_t bytes);

    std::vector<TBlock> blocks_;
    size_t count_ = 0;
    size_t bytesHeld_ = 0;

    // Names: the block being filled and every block so far.
    char* nameAt_ = nullptr;
    size_t nameRoom_ = 0;
    size_t bytesHeldByNames_ = 0;
    std::vector<TBlock> nameBlocks_;
};
