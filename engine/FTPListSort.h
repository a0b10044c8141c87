// The sort orders of a listing's entries, for the entries of one section of
// the tree as for the entries of a flat listing: by name, extension, time or
// size, each also reversed, stable, in O(n log n) or better.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "RunTime.h"

enum class TEntryOrder { Names, Extensions, Times, Sizes };

// The keys of the orders other than by name.
struct TSortValues {
    std::string_view Extension;
    TDateTime Time;
    int64_t Size;
};

// The order of the listing texts: letters compare without case first, and
// names equal in that fold are ordered by their bytes, so that the order is
// total and independent of the process locale. <0, 0, >0.
int CompareListingText(std::string_view a, std::string_view b);
// The same as a comparer's result: positive when `a` goes first.
int AscendingText(std::string_view a, std::string_view b);

// The name comparer of the listings: "." first, then the other names that
// begin with ".", then the rest, each in text order; positive when `a`
// belongs before `b`.
int CompareNameParts(std::string_view a, std::string_view b);

// The comparer of an order, positive when the entry with name `na` and
// values `va` belongs before the other; ties by name.
int CompareEntries(TEntryOrder order, std::string_view na, const TSortValues& va,
                   std::string_view nb, const TSortValues& vb);

// Sorts `places` (entry numbers, below 2^31) stably into `order`, reversed
// when asked. `nameOf(place)` is an entry's name; `valuesOf(place)` its
// other keys, asked only for an order other than by name.
template <class NameOf, class ValuesOf>
void SortPlaces(std::vector<uint32_t>& places, TEntryOrder order, bool reversed,
                const NameOf& nameOf, const ValuesOf& valuesOf);

namespace listing_sort {

// What the name sort moves: small, so that most comparisons end on `Lead`
// without reaching the names. `Lead` holds the eight folded bytes that
// follow the prefix all folded names share, big-endian and padded with zero
// bytes: where two leads differ they order the names as the folded texts do
// (a name that ends inside the window pads with the lowest byte, as the
// shorter-first rule wants); equal leads go on to the names.
struct [[gnu::packed]] TSortRecord {
    uint64_t Lead;
    uint32_t Place : 31;
    uint32_t Dotted : 1;  // names beginning with "." go first
};

// Bytes at the start of `name` that fold to the same as `first`'s, up to
// `limit`.
size_t SharedFoldedBytes(std::string_view first, std::string_view name, size_t limit);
uint64_t LeadOf(std::string_view name, size_t skip);
// A stable radix sort of the records by Dotted (dotted first) and then Lead,
// ascending, or both descending when reversed.
void SortByLead(std::vector<TSortRecord>& records, bool reversed);

}  // namespace listing_sort

template <class NameOf, class ValuesOf>
void SortPlaces(std::vector<uint32_t>& places, TEntryOrder order, bool reversed,
                const NameOf& nameOf, const ValuesOf& valuesOf) {
    using listing_sort::TSortRecord;
    const auto before = [&](uint32_t a, uint32_t b) {
        int result = 0;
        if (order == TEntryOrder::Names) {
            result = CompareNameParts(nameOf(a), nameOf(b));
        } else {
            result = CompareEntries(order, nameOf(a), valuesOf(a), nameOf(b), valuesOf(b));
        }
        return (reversed ? -result : result) > 0;
    };
    if (order != TEntryOrder::Names) {
        std::stable_sort(places.begin(), places.end(), before);
        return;
    }
    // The order by name is the order of (Dotted, Lead) wherever these
    // differ: a stable radix sort on them, then the comparer only within
    // runs that they leave tied.
    size_t shared = std::string_view::npos;  // leading bytes that all names share
    if (!places.empty()) {
        const std::string_view first = nameOf(places.front());
        for (uint32_t place : places)
            shared = listing_sort::SharedFoldedBytes(first, nameOf(place), shared);
    }
    std::vector<TSortRecord> records;
    records.reserve(places.size());
    for (uint32_t place : places) {
        const std::string_view name = nameOf(place);
        TSortRecord record;
        record.Lead = listing_sort::LeadOf(name, shared);
        record.Place = place;
        record.Dotted = !name.empty() && name.front() == '.';
        records.push_back(record);
    }
    listing_sort::SortByLead(records, reversed);
    size_t at = 0;
    for (auto run = records.begin(); run != records.end();) {
        auto end = run + 1;
        while (end != records.end() && end->Dotted == run->Dotted && end->Lead == run->Lead) ++end;
        const size_t first = at;
        for (auto r = run; r != end; ++r) places[at++] = r->Place;
        if (end - run > 1)
            std::stable_sort(places.begin() + first, places.begin() + at, before);
        run = end;
    }
}
