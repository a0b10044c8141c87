// A sort of records by a 64-bit key each, for the large arrays that a
// listing of a huge folder sorts (its names' leads, its entries' inode
// numbers): a radix sort that moves each record a few times only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HugeBlock.h"

template <class Record>
using TKeySortSpare = std::vector<Record, THugePageAllocator<Record>>;

namespace key_sort {

// Below this many records a comparison sort costs less than the passes of a
// radix sort over its digit counts.
constexpr size_t kRadixFrom = 2048;

// The bits of the keys that differ between the records.
template <class Record, class KeyOf>
uint64_t DifferingBits(const Record* begin, const Record* end, const KeyOf& keyOf) {
    uint64_t differing = 0;
    const uint64_t first = keyOf(*begin);
    for (const Record* record = begin; record != end; ++record) differing |= keyOf(*record) ^ first;
    return differing;
}

// A stable radix sort, least significant digit first, on the bits of the
// keys in which the records differ: as few digits of at most 12 bits (whose
// counts stay in the nearest caches) as cover the range from the lowest
// differing bit to the highest, a digit without a differing bit skipped.
// `flip` is all ones for descending order, whose complements sort ascending.
template <class Record, class KeyOf>
void SortByDigits(Record* begin, Record* end, const KeyOf& keyOf, uint64_t flip,
                  TKeySortSpare<Record>& spare) {
    constexpr int kMostBits = 12;
    constexpr int kMaxDigits = (64 + kMostBits - 1) / kMostBits;
    const uint64_t differing = DifferingBits(begin, end, keyOf);
    if (differing == 0)
        return;
    const int low = __builtin_ctzll(differing);
    const int span = 64 - __builtin_clzll(differing) - low;
    const int digitBits =
        (span + (span + kMostBits - 1) / kMostBits - 1) / ((span + kMostBits - 1) / kMostBits);
    const uint64_t digitMask = (uint64_t{1} << digitBits) - 1;
    int shifts[kMaxDigits];
    int digits = 0;
    for (int shift = low; shift < low + span; shift += digitBits) {
        if ((differing >> shift) & digitMask)
            shifts[digits++] = shift;
    }
    const size_t values = size_t{1} << digitBits;
    std::vector<uint32_t> counts(static_cast<size_t>(digits) * values, 0);
    for (const Record* record = begin; record != end; ++record) {
        const uint64_t key = keyOf(*record) ^ flip;
        for (int k = 0; k < digits; ++k) ++counts[k * values + ((key >> shifts[k]) & digitMask)];
    }
    const size_t count = static_cast<size_t>(end - begin);
    if (spare.size() < count)
        spare.resize(count);
    Record* from = begin;
    Record* to = spare.data();
    for (int k = 0; k < digits; ++k) {
        uint32_t* digitCounts = counts.data() + k * values;
        uint32_t sum = 0;
        for (size_t d = 0; d < values; ++d) {
            const uint32_t here = digitCounts[d];
            digitCounts[d] = sum;
            sum += here;
        }
        const int shift = shifts[k];
        for (const Record* record = from; record != from + count; ++record)
            to[digitCounts[((keyOf(*record) ^ flip) >> shift) & digitMask]++] = *record;
        std::swap(from, to);
    }
    if (from != begin)
        std::copy(from, from + count, begin);
}

}  // namespace key_sort

// Sorts the records by `keyOf(record)`, ascending or descending; records of
// equal keys end in no particular order. `spare` is room the sort may use,
// about as much as the largest share of records that agree in the top 8 of
// the bits in which the keys differ.
template <class Record, class KeyOf>
void SortByKey(Record* begin, Record* end, const KeyOf& keyOf, bool descending,
               TKeySortSpare<Record>& spare) {
    const size_t count = static_cast<size_t>(end - begin);
    const uint64_t flip = descending ? ~uint64_t{0} : 0;
    const auto before = [&keyOf, flip](const Record& a, const Record& b) {
        return (keyOf(a) ^ flip) < (keyOf(b) ^ flip);
    };
    if (count < key_sort::kRadixFrom) {
        std::sort(begin, end, before);
        return;
    }
    const uint64_t differing = key_sort::DifferingBits(begin, end, keyOf);
    if (differing == 0)
        return;
    // The records move in place into buckets by the 8 most significant bits
    // in which they differ (each bucket filled from front to back, so that
    // the moves stay near 256 places); each bucket, small enough to stay in
    // the caches, is then sorted by the bits below.
    const int topBit = 63 - __builtin_clzll(differing);
    const int shift = topBit >= 7 ? topBit - 7 : 0;
    constexpr size_t kBuckets = 256;
    const auto bucketOf = [&keyOf, flip, shift](const Record& record) {
        return static_cast<size_t>(((keyOf(record) ^ flip) >> shift) & (kBuckets - 1));
    };
    size_t heads[kBuckets] = {};
    size_t tails[kBuckets];
    for (const Record* record = begin; record != end; ++record) ++heads[bucketOf(*record)];
    size_t sum = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
        const size_t n = heads[b];
        heads[b] = sum;
        sum += n;
        tails[b] = sum;
    }
    for (size_t b = 0; b < kBuckets; ++b) {
        while (heads[b] < tails[b]) {
            Record moving = begin[heads[b]];
            for (size_t to = bucketOf(moving); to != b; to = bucketOf(moving))
                std::swap(moving, begin[heads[to]++]);
            begin[heads[b]++] = moving;
        }
    }
    size_t start = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
        const size_t bucket = tails[b] - start;
        if (bucket >= key_sort::kRadixFrom && shift > 0)
            key_sort::SortByDigits(begin + start, begin + tails[b], keyOf, flip, spare);
        else if (bucket > 1)
            std::sort(begin + start, begin + tails[b], before);
        start = tails[b];
    }
}
