#include "FTPListRecords.h"

#include <cstring>

namespace {

// The first block of names, and the size from which a name takes a block of
// its own.
constexpr size_t kFirstNames = 4 * 1024;

}  // namespace

TFTPListRecords::TBlock TFTPListRecords::NewBlock(size_t bytes) {
    TBlock block;
    if (bytes == THugeBlock::kSize) {
        block.Huge = std::make_unique<THugeBlock>();
        block.Bytes = static_cast<char*>(block.Huge->Data());
    } else {
        // Zeroed, as a huge block comes from the system.
        block.Small = std::make_unique<char[]>(bytes);
        block.Bytes = block.Small.get();
    }
    return block;
}

TFTPListRecord& TFTPListRecords::Add(std::string_view name) {
    const size_t index = count_;
    size_t block;
    size_t offset;
    Locate(index, block, offset);
    if (block == blocks_.size()) {
        const size_t bytes = BlockCapacity(block) * sizeof(TFTPListRecord);
        blocks_.push_back(NewBlock(block < kGrownBlocks ? bytes : THugeBlock::kSize));
        bytesHeld_ += block < kGrownBlocks ? bytes : THugeBlock::kSize;
    }
    TFTPListRecord& record = blocks_[block].Records[offset];
    const std::string_view kept = Keep(name);
    record.Name = kept.data();
    record.NameLength = static_cast<uint32_t>(kept.size());
    ++count_;
    return record;
}

std::string_view TFTPListRecords::Keep(std::string_view name) {
    if (name.empty())
        return std::string_view("", 0);
    if (name.size() > nameRoom_) {
        // Each block as large as all before it, up to a huge block.
        const size_t grown = nameBlocks_.empty() ? kFirstNames : bytesHeldByNames_;
        const size_t size = grown < THugeBlock::kSize ? grown : THugeBlock::kSize;
        if (name.size() > size / 4) {
            // An outsized name takes a block of its own.
            nameBlocks_.push_back(NewBlock(name.size()));
            bytesHeld_ += name.size();
            bytesHeldByNames_ += name.size();
            std::memcpy(nameBlocks_.back().Bytes, name.data(), name.size());
            return {nameBlocks_.back().Bytes, name.size()};
        }
        nameBlocks_.push_back(NewBlock(size));
        bytesHeld_ += size;
        bytesHeldByNames_ += size;
        nameAt_ = nameBlocks_.back().Bytes;
        nameRoom_ = size;
    }
    char* kept = nameAt_;
    std::memcpy(kept, name.data(), name.size());
    nameAt_ += name.size();
    nameRoom_ -= name.size();
    return {kept, name.size()};
}
