// The entries of one listing as the listing collection keeps them: a small
// record of fixed size per entry, the names side by side in blocks, and the
// values of the entries (size and times) beside the records once any entry
// has one, so that a listing of names alone holds names alone. All of them
// grow with the listing, block after block, each as large as all before it
// up to huge blocks: a folder of a few hundred entries takes a few
// kilobytes, one of a million entries tens of megabytes, given back whole
// when the listing goes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "HugeBlock.h"
#include "RunTime.h"

// One entry: what a folder's read gives of it but its values. When the host
// reaches the entry as a full item, the item stands for it from then on;
// the record keeps its name as it was added.
struct TFTPListRecord {
    // Flags.
    static constexpr uint8_t kHasItem = 1;    // an item stands for the entry
    static constexpr uint8_t kModeKnown = 2;  // `Mode` holds its permissions
    static constexpr uint8_t kLineBreak = 4;  // the name holds a CR or LF
    static constexpr uint8_t kDotName = 8;    // the name is "." or ".."
    static constexpr uint8_t kUtcTime = 16;   // the values' time is in UTC

    const char* Name;  // in the records' name blocks
    uint32_t NameLength;
    uint16_t Mode;  // permission bits (07777)
    uint8_t Kind;
    uint8_t Flags;

    bool HasItem() const { return (Flags & kHasItem) != 0; }
    // The name as added (an item that stands for the entry may have been
    // renamed since).
    std::string_view AddedName() const { return {Name, NameLength}; }
};

// An entry's values; all 0 where none is given. The time is in UTC where
// the record says so (its local time is that moment's), else in local time.
struct TFTPListValues {
    int64_t Size;
    TDateTime Modified;
};

class TFTPListRecords {
  public:
    TFTPListRecords() = default;
    TFTPListRecords(const TFTPListRecords&) = delete;
    TFTPListRecords& operator=(const TFTPListRecords&) = delete;

    size_t Count() const { return count_; }
    TFTPListRecord& operator[](size_t index) const {
        const TPlace place = Locate(index);
        return blocks_[place.Block].Records[place.Offset];
    }
    // A new record at the end, every field 0, named `name` (copied).
    TFTPListRecord& Add(std::string_view name) {
        // The records of a large listing come here one by one.
        if (recordRoom_ == 0)
            StartRecords();
        TFTPListRecord& record = *recordAt_++;
        --recordRoom_;
        ++count_;
        const std::string_view kept = Keep(name);
        record.Name = kept.data();
        record.NameLength = static_cast<uint32_t>(kept.size());
        return record;
    }
    // A copy of `name` that lives as long as the records.
    std::string_view Keep(std::string_view name) {
        if (name.empty() || name.size() > nameRoom_)
            return KeepElsewhere(name);
        char* kept = nameAt_;
        std::memcpy(kept, name.data(), name.size());
        nameAt_ += name.size();
        nameRoom_ -= name.size();
        return {kept, name.size()};
    }

    TFTPListValues Values(size_t index) const {
        const TPlace place = Locate(index);
        const TFTPListValues* values = blocks_[place.Block].Values;
        return values ? values[place.Offset] : TFTPListValues{0, 0};
    }
    void SetValues(size_t index, const TFTPListValues& values);
    // Asks for the memory of record `index` and of its values ahead of use.
    void Prefetch(size_t index) const {
        const TPlace place = Locate(index);
        const TBlock& block = blocks_[place.Block];
        __builtin_prefetch(&block.Records[place.Offset]);
        if (block.Values)
            __builtin_prefetch(&block.Values[place.Offset]);
    }
    // Takes the records at `places` (ascending) out; the others move up in
    // their order.
    void Remove(const std::vector<uint32_t>& places);

    // The memory the records, their values and their names hold.
    size_t BytesHeld() const { return bytesHeld_; }

  private:
    // The first block holds kFirstBlock records, every later one as many as
    // all before it, up to kGrownBlocks blocks; from then on every block
    // holds kHugeRecords, records in a huge block.
    static constexpr size_t kFirstBlock = 64;
    static constexpr size_t kHugeRecords = THugeBlock::kSize / sizeof(TFTPListRecord);
    static constexpr size_t kGrownBlocks = std::bit_width(kHugeRecords / kFirstBlock);
    static constexpr size_t kGrownRecords = kFirstBlock << (kGrownBlocks - 1);
    static_assert(std::has_single_bit(kHugeRecords / kFirstBlock));
    static_assert(kGrownRecords == kHugeRecords);

    struct TPlace {
        size_t Block;
        size_t Offset;
    };
    static size_t BlockCapacity(size_t block) {
        return block == 0 ? kFirstBlock
                          : (block < kGrownBlocks ? kFirstBlock << (block - 1) : kHugeRecords);
    }
    static TPlace Locate(size_t index) {
        if (index < kGrownRecords) {
            // Block b > 0 starts at kFirstBlock << (b - 1).
            const size_t scaled = index / kFirstBlock;
            if (scaled == 0)
                return {0, index};
            const size_t block = static_cast<size_t>(std::bit_width(scaled));
            return {block, index - (kFirstBlock << (block - 1))};
        }
        const size_t beyond = index - kGrownRecords;
        return {kGrownBlocks + beyond / kHugeRecords, beyond % kHugeRecords};
    }

    // Memory of `bytes`, zeroed: from the heap while small, else straight
    // from the system (in huge pages once large).
    class TMemory {
      public:
        explicit TMemory(size_t bytes);
        ~TMemory();
        TMemory(TMemory&& other) noexcept;
        TMemory(const TMemory&) = delete;
        TMemory& operator=(const TMemory&) = delete;
        TMemory& operator=(TMemory&&) = delete;

        char* Data() const { return data_; }

      private:
        static constexpr size_t kMappedFrom = 64 * 1024;

        char* data_;
        size_t bytes_;
    };
    char* Take(size_t bytes);
    // Where the next records go: the block that holds record `count_`,
    // taken when it is new.
    void StartRecords();
    std::string_view KeepElsewhere(std::string_view name);

    struct TBlock {
        TFTPListRecord* Records;
        TFTPListValues* Values;  // none while no entry of the block has values
    };
    std::vector<TBlock> blocks_;
    std::vector<TMemory> memory_;
    size_t count_ = 0;
    TFTPListRecord* recordAt_ = nullptr;  // where record `count_` goes
    size_t recordRoom_ = 0;               // records that fit from there on
    size_t bytesHeld_ = 0;

    // Names: the block being filled, and how much the name blocks hold.
    char* nameAt_ = nullptr;
    size_t nameRoom_ = 0;
    size_t nameBytes_ = 0;
};
