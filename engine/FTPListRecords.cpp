#include "FTPListRecords.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The first block of names, and the size from which a name takes a block of
// its own.
constexpr size_t kFirstNames = 4 * 1024;

}  // namespace

TFTPListRecords::TMemory::TMemory(size_t bytes) : bytes_(bytes) {
    // Zeroed by the system where it comes straight from it, its pages put in
    // place at once (a block is filled soon after); from the heap a block
    // would be zeroed once more on top of that.
    data_ = static_cast<char*>(bytes >= kMappedFrom ? MapHuge(bytes, true) : std::calloc(bytes, 1));
    if (!data_)
        throw std::bad_alloc();
}

TFTPListRecords::TMemory::~TMemory() {
    if (!data_)
        return;
    if (bytes_ >= kMappedFrom)
        UnmapHuge(data_, bytes_);
    else
        std::free(data_);
}

TFTPListRecords::TMemory::TMemory(TMemory&& other) noexcept
    : data_(other.data_), bytes_(other.bytes_) {
    other.data_ = nullptr;
}

char* TFTPListRecords::Take(size_t bytes) {
    memory_.emplace_back(bytes);
    bytesHeld_ += bytes;
    return memory_.back().Data();
}

void TFTPListRecords::StartRecords() {
    const TPlace place = Locate(count_);
    if (place.Block == blocks_.size()) {
        const size_t bytes = BlockCapacity(place.Block) * sizeof(TFTPListRecord);
        blocks_.push_back({reinterpret_cast<TFTPListRecord*>(Take(bytes)), nullptr});
    }
    recordAt_ = blocks_[place.Block].Records + place.Offset;
    recordRoom_ = BlockCapacity(place.Block) - place.Offset;
}

void TFTPListRecords::SetValues(size_t index, const TFTPListValues& values) {
    const TPlace place = Locate(index);
    TBlock& block = blocks_[place.Block];
    if (!block.Values) {
        if (values.Size == 0 && values.Modified == 0)
            return;
        const size_t bytes = BlockCapacity(place.Block) * sizeof(TFTPListValues);
        block.Values = reinterpret_cast<TFTPListValues*>(Take(bytes));
    }
    block.Values[place.Offset] = values;
}

void TFTPListRecords::Remove(const std::vector<uint32_t>& places) {
    if (places.empty())
        return;
    size_t to = places.front();
    size_t next = 0;
    for (size_t from = places.front(); from < count_; ++from) {
        if (next < places.size() && places[next] == from) {
            ++next;
            continue;
        }
        (*this)[to] = (*this)[from];
        SetValues(to, Values(from));
        ++to;
    }
    // What lies past the end is 0 again, as a new record expects it.
    for (size_t vacated = to; vacated < count_; ++vacated) {
        (*this)[vacated] = TFTPListRecord{};
        SetValues(vacated, {0, 0});
    }
    count_ = to;
    // The next record goes right after the ones that stay.
    recordAt_ = nullptr;
    recordRoom_ = 0;
}

std::string_view TFTPListRecords::KeepElsewhere(std::string_view name) {
    if (name.empty())
        return std::string_view("", 0);
    // Each block as large as all before it, up to a huge block.
    const size_t grown = nameBytes_ == 0 ? kFirstNames : nameBytes_;
    const size_t size = grown < THugeBlock::kSize ? grown : THugeBlock::kSize;
    if (name.size() > size / 4) {
        // An outsized name takes a block of its own.
        char* own = Take(name.size());
        nameBytes_ += name.size();
        std::memcpy(own, name.data(), name.size());
        return {own, name.size()};
    }
    nameAt_ = Take(size);
    nameBytes_ += size;
    nameRoom_ = size;
    return Keep(name);
}
