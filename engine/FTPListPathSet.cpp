/*
 * Adds paths by linear probing in a power-of-two table whose slots hold a hash tag and a 1-based
 * place in paths_. The views in paths_ point at copies in the monotonic buffer. Rehash rebuilds
 * every slot from paths_ when Insert or Reserve needs room.
 */
#include "FTPListPathSet.h"

#include <algorithm>
#include <functional>

namespace {

// The table stays at most half full, so that probes stay short.
size_t SlotsFor(size_t count) {
    // Doubles from 16 until twice count fits: for 20 paths, 16 and 32 fall short of 40, so 64.
    size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    return slots;
}

uint32_t TagOf(size_t hash) {
    // The upper 32 bits of a 64-bit hash, while the slot index uses the low bits.
    return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32);
}

}  // namespace

bool TFTPListPathSet::Insert(std::string_view path) {
    // Growing before probing keeps a free slot to end every probe; the first insert, on an empty
    // table, makes 16 slots.
    if (2 * (paths_.size() + 1) > slots_.size())
        Rehash(SlotsFor(paths_.size() + 1));
    const size_t hash = std::hash<std::string_view>()(path);
    const uint32_t tag = TagOf(hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        TSlot& slot = slots_[i];
        if (slot.Place == 0) {
            // At least one byte is asked for, so an empty path still gets storage.
            char* copy = static_cast<char*>(text_.allocate(std::max<size_t>(path.size(), 1), 1));
            std::copy(path.begin(), path.end(), copy);
            paths_.emplace_back(copy, path.size());
            slot = {tag, static_cast<uint32_t>(paths_.size())};
            return true;
        }
        if (slot.Tag == tag && paths_[slot.Place - 1] == path)
            return false;
    }
}

void TFTPListPathSet::Reserve(size_t count) {
    paths_.reserve(count);
    if (SlotsFor(count) > slots_.size())
        Rehash(SlotsFor(count));
}

void TFTPListPathSet::Rehash(size_t slots) {
    slots_.assign(slots, TSlot{0, 0});
    const size_t mask = slots - 1;
    for (size_t place = 0; place < paths_.size(); ++place) {
        const size_t hash = std::hash<std::string_view>()(paths_[place]);
        size_t i = hash & mask;
        while (slots_[i].Place != 0) i = (i + 1) & mask;
        slots_[i] = {TagOf(hash), static_cast<uint32_t>(place + 1)};
    }
}
