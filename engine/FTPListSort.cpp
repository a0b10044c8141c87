/*
 * Orders listing entries: names compare case-insensitively, with exact bytes breaking ties, and
 * names that IsDotted accepts go first. Extension, time and size orders fall back on the names.
 * TNamePrefixes tracks how many folded leading bytes all noted names share, separately for dotted
 * and other names. LeadOf packs eight folded bytes into an integer key for SortByLead.
 */
#include "FTPListSort.h"

#include <cstring>

int CompareListingText(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    // The first raw difference breaks a tie only when folded texts and lengths match: "ABC" sorts
    // before "abc", since 'A' is 0x41 and 'a' 0x61.
    int byBytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char fa = static_cast<unsigned char>(UpCaseChar(a[i]));
        const unsigned char fb = static_cast<unsigned char>(UpCaseChar(b[i]));
        if (fa != fb)
            return fa < fb ? -1 : 1;
        if (byBytes == 0 && a[i] != b[i]) {
            byBytes = static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
        }
    }
    // Length outranks the raw tie-breaker: "ab" comes before "ABC".
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return byBytes;
}

int CompareNameParts(std::string_view a, std::string_view b) {
    const bool dotA = listing_sort::IsDotted(a);
    const bool dotB = listing_sort::IsDotted(b);
    if (dotA && !dotB)
        return -1;
    if (dotB && !dotA)
        return 1;
    return CompareListingText(a, b);
}

int CompareEntries(TEntryOrder order, std::string_view na, const TSortValues& va,
                   std::string_view nb, const TSortValues& vb) {
    switch (order) {
        case TEntryOrder::Extensions: {
            const int result = CompareListingText(va.Extension, vb.Extension);
            return result != 0 ? result : CompareNameParts(na, nb);
        }
        case TEntryOrder::Times:
            // Larger times and sizes come first; equal values fall back on the name order.
            return va.Time != vb.Time ? (va.Time > vb.Time ? -1 : 1) : CompareNameParts(na, nb);
        case TEntryOrder::Sizes:
            return va.Size != vb.Size ? (va.Size > vb.Size ? -1 : 1) : CompareNameParts(na, nb);
        case TEntryOrder::Names:
            break;
    }
    return CompareNameParts(na, nb);
}

void TNamePrefixes::Note(std::string_view name) {
    // Slot 0 is for dotted names, slot 1 for the rest; npos means no name of that group yet.
    const int k = listing_sort::IsDotted(name) ? 0 : 1;
    if (shared_[k] == std::string_view::npos) {
        first_[k] = name;
        shared_[k] = name.size();
        return;
    }
    // Mostly the name begins with the very bytes of the prefix.
    const size_t shared = shared_[k];
    // Equal raw bytes stay equal after folding, so the prefix stands. shared == 8 is handled apart
    // because a 64-bit shift is undefined; shared == 0 gives mask 0 and returns at once.
    if (shared <= 8 && name.size() >= 8 && first_[k].size() >= 8) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, first_[k].data(), 8);
        std::memcpy(&b, name.data(), 8);
        const uint64_t mask = shared == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * shared)) - 1;
        if (((a ^ b) & mask) == 0)
            return;
    } else if (name.size() >= shared && std::memcmp(first_[k].data(), name.data(), shared) == 0) {
        return;
    }
    // The prefix can only shrink: "Report1" followed by "report2" gives 6.
    shared_[k] = listing_sort::SharedFoldedBytes(first_[k], name, shared);
}

namespace listing_sort {

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;

// The eight bytes with every ASCII lower-case letter made upper-case, as
// UpCaseChar does byte by byte.
uint64_t FoldLetters(uint64_t bytes) {
    // Low seven bits plus 0x1F reach 0x80 from 'a' up, plus 0x05 from '{' up, with no carry
    // between bytes. 'q' (0x71) gives 0x90 and 0x76, so it drops by 0x20 to 'Q'.
    const uint64_t low7 = bytes & (0x7F * kEveryByte);
    const uint64_t fromA = low7 + (0x80 - 'a') * kEveryByte;      // high bit: >= 'a'
    const uint64_t pastZ = low7 + (0x80 - 'z' - 1) * kEveryByte;  // high bit: > 'z'
    const uint64_t lower = fromA & ~pastZ & ~bytes & (0x80 * kEveryByte);
    return bytes - (lower >> 2);  // 0x80 >> 2 is the 0x20 between the cases
}

}  // namespace

size_t SharedFoldedBytes(std::string_view first, std::string_view name, size_t limit) {
    limit = std::min({limit, first.size(), name.size()});
    size_t same = 0;
    // Eight bytes at a time where both texts hold them, the prefix being
    // shorter than the texts mostly.
    const size_t words = std::min(first.size(), name.size()) / 8 * 8;
    for (; same < limit && same < words; same += 8) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, first.data() + same, 8);
        std::memcpy(&b, name.data() + same, 8);
        const uint64_t differ = FoldLetters(a) ^ FoldLetters(b);
        // Trailing zero bits divided by 8 count the equal bytes; the result is capped because a
        // word can run past limit.
        if (differ != 0)
            return std::min(limit, same + static_cast<size_t>(__builtin_ctzll(differ)) / 8);
    }
    if (same >= limit)
        return limit;
    while (same < limit && UpCaseChar(first[same]) == UpCaseChar(name[same])) ++same;
    return same;
}

uint64_t LeadOf(std::string_view name, size_t skip) {
    // The byte loop puts the first byte highest, and the load is byte-swapped to match. Short
    // names pad with zeros: "ab" gives 0x4142000000000000, which sorts before "abc".
    if (name.size() >= skip + 8) {
        uint64_t bytes;
        std::memcpy(&bytes, name.data() + skip, 8);
        return __builtin_bswap64(FoldLetters(bytes));
    }
    uint64_t lead = 0;
    for (size_t i = skip; i < skip + 8; ++i) {
        const char c = i < name.size() ? UpCaseChar(name[i]) : '\0';
        lead = (lead << 8) | static_cast<unsigned char>(c);
    }
    return lead;
}

void SortByLead(TSortRecord* begin, TSortRecord* end, bool reversed, TSortRecords& spare) {
    SortByKey(
        begin, end, [](const TSortRecord& record) { return record.Lead; }, reversed, spare);
}

}  // namespace listing_sort
