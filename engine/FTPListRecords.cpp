#include "FTPListRecords.h"

#include <cstring>

TFTPListRecord& TFTPListRecords::Add() {
    const size_t index = count_;
    if (index < kSmallRecords) {
        if (!small_)
            small_ = std::make_unique<TFTPListRecord[]>(kSmallRecords);
    } else if ((index - kSmallRecords) % kRecordsPerBlock == 0) {
        blocks_.push_back(std::make_unique<THugeBlock>());
    }
    ++count_;
    // Small records come zeroed from their array, huge blocks from the
    // system.
    return (*this)[index];
}

std::string_view TFTPListRecords::Keep(std::string_view name) {
    if (name.empty())
        return std::string_view("", 0);
    if (name.size() > nameRoom_) {
        char* block = nullptr;
        size_t size = 0;
        if (name.size() > THugeBlock::kSize / 4) {
            // An outsized name takes a block of its own.
            smallNames_.push_back(std::make_unique_for_overwrite<char[]>(name.size()));
            std::memcpy(smallNames_.back().get(), name.data(), name.size());
            return {smallNames_.back().get(), name.size()};
        }
        if (smallNames_.empty() && nameBlocks_.empty() && name.size() <= kSmallNames) {
            smallNames_.push_back(std::make_unique_for_overwrite<char[]>(kSmallNames));
            block = smallNames_.back().get();
            size = kSmallNames;
        } else {
            nameBlocks_.push_back(std::make_unique<THugeBlock>());
            block = static_cast<char*>(nameBlocks_.back()->Data());
            size = THugeBlock::kSize;
        }
        nameAt_ = block;
        nameRoom_ = size;
    }
    char* kept = nameAt_;
    std::memcpy(kept, name.data(), name.size());
    nameAt_ += name.size();
    nameRoom_ -= name.size();
    return {kept, name.size()};
}
