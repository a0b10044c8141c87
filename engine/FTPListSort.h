// The orders of a listing's entries: by name, extension, time or size, each
// also reversed. Every comparer here answers as strcmp does: negative when
// its first argument belongs before its second, positive when after, 0 on a
// tie.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "HugeBlock.h"
#include "KeySort.h"
#include "RunTime.h"

enum class TEntryOrder { Names, Extensions, Times, Sizes };

// Entry numbers in the order of a listing; a large listing's in huge pages.
using TPlaces = std::vector<uint32_t, THugePageAllocator<uint32_t>>;

// The keys of the orders other than by name.
struct TSortValues {
    std::string_view Extension;
    TDateTime Time;
    int64_t Size;
};

// Whether a comparer's `result` puts its first argument first, its order
// reversed when asked.
inline bool ComesFirst(int result, bool reversed) {
    return (reversed ? -result : result) < 0;
}

// The order of the listing texts: letters compare without case first, and
// texts equal in that fold are ordered by their bytes, so that the order is
// total and independent of the process locale.
int CompareListingText(std::string_view a, std::string_view b);

// The name comparer of the listings: "." first, then the other names that
// begin with ".", then the rest, each in text order.
int CompareNameParts(std::string_view a, std::string_view b);

// The comparer of an order for the entry with name `na` and values `va`
// against the other: the larger time or size first, then by name.
int CompareEntries(TEntryOrder order, std::string_view na, const TSortValues& va,
                   std::string_view nb, const TSortValues& vb);

// The folded bytes that the names of each class (0: beginning with ".",
// 1: the others) share at their start, kept as the names come.
class TNamePrefixes {
  public:
    void Note(std::string_view name);
    size_t Shared(int nameClass) const { return shared_[nameClass]; }

  private:
    std::string_view first_[2];
    size_t shared_[2] = {std::string_view::npos, std::string_view::npos};
};

// Puts into `places` the entries below `count` that `listed(place, name)`
// admits (giving their names), sorted by name, reversed when asked, and
// among equal names by `rankOf(place)`, the lower first in either
// direction; `nameOf(place)` is the name of an admitted entry. An entry that
// `repeats(kept, place)` finds to repeat one kept before it among equal
// names is left out. `prefixes`, when given, holds the prefixes of the
// names (or shorter ones).
template <class Listed, class NameOf, class RankOf, class Repeats>
void SortPlacesByName(size_t count, const Listed& listed, bool reversed, const NameOf& nameOf,
                      const RankOf& rankOf, const Repeats& repeats, const TNamePrefixes* prefixes,
                      TPlaces& places);

// Sorts `places` stably by the comparer of `order`, reversed when asked.
template <class NameOf, class ValuesOf>
void SortPlaces(TPlaces& places, TEntryOrder order, bool reversed, const NameOf& nameOf,
                const ValuesOf& valuesOf) {
    std::stable_sort(places.begin(), places.end(), [&](uint32_t a, uint32_t b) {
        return ComesFirst(CompareEntries(order, nameOf(a), valuesOf(a), nameOf(b), valuesOf(b)),
                          reversed);
    });
}

namespace listing_sort {

// A place with the key it is sorted by: small, so that a sort moves little.
// The key, the name's lead, holds the eight folded bytes that follow
// the prefix that all names of its class (dotted or not) share, big-endian
// and padded with zero bytes: where two leads differ they order the names
// as the folded texts do (a name that ends inside the window pads with the
// lowest byte, as the shorter-first rule wants); equal leads go on to the
// names.
struct [[gnu::packed]] TSortRecord {
    uint64_t Lead;
    uint32_t Place;
};

// Bytes at the start of `name` that fold to the same as `first`'s, up to
// `limit`.
size_t SharedFoldedBytes(std::string_view first, std::string_view name, size_t limit);
uint64_t LeadOf(std::string_view name, size_t skip);
using TSortRecords = TKeySortSpare<TSortRecord>;

// Sorts the records by Lead, ascending or descending (equal leads in no
// particular order); `spare` is room it may use.
void SortByLead(TSortRecord* begin, TSortRecord* end, bool reversed, TSortRecords& spare);

inline bool IsDotted(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

}  // namespace listing_sort

template <class Listed, class NameOf, class RankOf, class Repeats>
void SortPlacesByName(size_t count, const Listed& listed, bool reversed, const NameOf& nameOf,
                      const RankOf& rankOf, const Repeats& repeats, const TNamePrefixes* prefixes,
                      TPlaces& places) {
    using listing_sort::IsDotted;
    using listing_sort::TSortRecord;
    // Dotted names go first (last when reversed): each class is sorted on
    // its own, by the leads after the prefix that its names share. The
    // dotted ones fill the records from the front, the others from the back.
    listing_sort::TSortRecords records(count);
    size_t dotted = 0;
    size_t others = count;
    TNamePrefixes shared;
    if (prefixes) {
        // The leads are known as the entries come.
        for (size_t i = 0; i < count; ++i) {
            const uint32_t place = static_cast<uint32_t>(i);
            std::string_view name;
            if (!listed(place, name))
                continue;
            const int k = IsDotted(name) ? 0 : 1;
            records[k == 0 ? dotted++ : --others] = {
                listing_sort::LeadOf(name, prefixes->Shared(k)), place};
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t place = static_cast<uint32_t>(i);
            std::string_view name;
            if (!listed(place, name))
                continue;
            shared.Note(name);
            records[IsDotted(name) ? dotted++ : --others] = {0, place};
        }
        for (size_t at = 0; at < dotted; ++at)
            records[at].Lead = listing_sort::LeadOf(nameOf(records[at].Place), shared.Shared(0));
        for (size_t at = others; at < count; ++at)
            records[at].Lead = listing_sort::LeadOf(nameOf(records[at].Place), shared.Shared(1));
    }
    std::reverse(records.begin() + static_cast<ptrdiff_t>(others), records.end());
    places.clear();
    places.reserve(dotted + count - others);
    const auto before = [&](uint32_t a, uint32_t b) {
        const int byName = CompareNameParts(nameOf(a), nameOf(b));
        if (byName != 0)
            return ComesFirst(byName, reversed);
        return rankOf(a) < rankOf(b);
    };
    listing_sort::TSortRecords spare;
    for (int step = 0; step < 2; ++step) {
        const int k = reversed ? 1 - step : step;
        TSortRecord* begin = records.data() + (k == 0 ? 0 : others);
        TSortRecord* end = records.data() + (k == 0 ? dotted : count);
        listing_sort::SortByLead(begin, end, reversed, spare);
        // Leads order the names wherever they differ: only runs of equal
        // leads need the names themselves.
        for (TSortRecord* run = begin; run != end;) {
            TSortRecord* runEnd = run + 1;
            while (runEnd != end && runEnd->Lead == run->Lead) ++runEnd;
            const size_t start = places.size();
            for (TSortRecord* r = run; r != runEnd; ++r) places.push_back(r->Place);
            if (runEnd - run > 1) {
                std::sort(places.begin() + static_cast<ptrdiff_t>(start), places.end(), before);
                // Equal names stand together, the lowest rank first.
                size_t kept = start + 1;
                size_t group = start;
                for (size_t i = start + 1; i < places.size(); ++i) {
                    const uint32_t place = places[i];
                    if (CompareNameParts(nameOf(places[group]), nameOf(place)) != 0)
                        group = kept;
                    bool repeated = false;
                    for (size_t g = group; g < kept && !repeated; ++g)
                        repeated = repeats(places[g], place);
                    if (!repeated)
                        places[kept++] = place;
                }
                places.resize(kept);
            }
            run = runEnd;
        }
    }
}
