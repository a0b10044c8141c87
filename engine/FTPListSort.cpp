#include "FTPListSort.h"

#include <cstring>

int CompareListingText(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    int byBytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char fa = static_cast<unsigned char>(UpCaseChar(a[i]));
        const unsigned char fb = static_cast<unsigned char>(UpCaseChar(b[i]));
        if (fa != fb)
            return fa < fb ? 1 : -1;
        if (byBytes == 0 && a[i] != b[i]) {
            byBytes = static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? 1 : -1;
        }
    }
    if (a.size() != b.size())
        return a.size() < b.size() ? 1 : -1;
    return byBytes;
}

int CompareNameParts(std::string_view a, std::string_view b) {
    const bool dotA = listing_sort::IsDotted(a);
    const bool dotB = listing_sort::IsDotted(b);
    if (dotB && !dotA)
        return -1;
    if (dotA && !dotB)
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
            return va.Time != vb.Time ? (va.Time > vb.Time ? 1 : -1) : CompareNameParts(na, nb);
        case TEntryOrder::Sizes:
            return va.Size != vb.Size ? (va.Size > vb.Size ? 1 : -1) : CompareNameParts(na, nb);
        case TEntryOrder::Names:
            break;
    }
    return CompareNameParts(na, nb);
}

namespace listing_sort {

size_t SharedFoldedBytes(std::string_view first, std::string_view name, size_t limit) {
    limit = std::min({limit, first.size(), name.size()});
    size_t same = 0;
    while (same < limit && UpCaseChar(first[same]) == UpCaseChar(name[same])) ++same;
    return same;
}

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;

// The eight bytes with every ASCII lower-case letter made upper-case, as
// UpCaseChar does byte by byte.
uint64_t FoldLetters(uint64_t bytes) {
    const uint64_t low7 = bytes & (0x7F * kEveryByte);
    const uint64_t fromA = low7 + (0x80 - 'a') * kEveryByte;      // high bit: >= 'a'
    const uint64_t pastZ = low7 + (0x80 - 'z' - 1) * kEveryByte;  // high bit: > 'z'
    const uint64_t lower = fromA & ~pastZ & ~bytes & (0x80 * kEveryByte);
    return bytes - (lower >> 2);  // 0x80 >> 2 is the 0x20 between the cases
}

}  // namespace

uint64_t LeadOf(std::string_view name, size_t skip) {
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

namespace {

// Below this many records a comparison sort costs less than the passes of
// the radix sort over its digit counts.
constexpr size_t kRadixFrom = 2048;
constexpr int kDigitBits = 16;
constexpr int kDigits = 64 / kDigitBits;
constexpr size_t kDigitValues = size_t{1} << kDigitBits;

}  // namespace

void SortByLead(TSortRecord* begin, TSortRecord* end, bool reversed,
                std::vector<TSortRecord>& spare) {
    const size_t count = static_cast<size_t>(end - begin);
    if (count < kRadixFrom) {
        std::sort(begin, end, [reversed](const TSortRecord& a, const TSortRecord& b) {
            if (a.Lead != b.Lead)
                return reversed ? a.Lead > b.Lead : a.Lead < b.Lead;
            return a.Place < b.Place;
        });
        return;
    }
    // A stable radix sort, least significant digit first; a digit that every
    // record shares costs no pass. Descending order sorts the complements.
    const uint64_t flip = reversed ? ~uint64_t{0} : 0;
    const auto digit = [flip](const TSortRecord& record, int place) {
        return static_cast<size_t>(((record.Lead ^ flip) >> (kDigitBits * place)) &
                                   (kDigitValues - 1));
    };
    std::vector<uint32_t> counts(kDigits * kDigitValues, 0);
    for (const TSortRecord* record = begin; record != end; ++record) {
        for (int place = 0; place < kDigits; ++place)
            ++counts[place * kDigitValues + digit(*record, place)];
    }
    if (spare.size() < count)
        spare.resize(count);
    TSortRecord* from = begin;
    TSortRecord* to = spare.data();
    for (int place = 0; place < kDigits; ++place) {
        uint32_t* placeCounts = counts.data() + place * kDigitValues;
        if (placeCounts[digit(*from, place)] == count)
            continue;
        uint32_t sum = 0;
        for (size_t d = 0; d < kDigitValues; ++d) {
            const uint32_t n = placeCounts[d];
            placeCounts[d] = sum;
            sum += n;
        }
        for (const TSortRecord* record = from; record != from + count; ++record)
            to[placeCounts[digit(*record, place)]++] = *record;
        std::swap(from, to);
    }
    if (from != begin)
        std::copy(from, from + count, begin);
}

}  // namespace listing_sort
