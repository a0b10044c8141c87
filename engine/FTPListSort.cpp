#include "FTPListSort.h"

#include <algorithm>
#include <iterator>

int CompareListingText(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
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
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return byBytes;
}

int AscendingText(std::string_view a, std::string_view b) {
    const int result = CompareListingText(a, b);
    return result < 0 ? 1 : (result > 0 ? -1 : 0);
}

int CompareNameParts(std::string_view a, std::string_view b) {
    const bool dotA = !a.empty() && a.front() == '.';
    const bool dotB = !b.empty() && b.front() == '.';
    if (dotB && !dotA)
        return -1;
    if (dotA && !dotB)
        return 1;
    return AscendingText(a, b);
}

int CompareEntries(TEntryOrder order, std::string_view na, const TSortValues& va,
                   std::string_view nb, const TSortValues& vb) {
    switch (order) {
        case TEntryOrder::Extensions: {
            const int result = AscendingText(va.Extension, vb.Extension);
            return result != 0 ? result : CompareNameParts(na, nb);
        }
        // The larger value (later time, bigger size) first.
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

uint64_t LeadOf(std::string_view name, size_t skip) {
    uint64_t lead = 0;
    for (size_t i = skip; i < skip + 8; ++i) {
        const char c = i < name.size() ? UpCaseChar(name[i]) : '\0';
        lead = (lead << 8) | static_cast<unsigned char>(c);
    }
    return lead;
}

void SortByLead(std::vector<TSortRecord>& records, bool reversed) {
    // Place 8 is the most significant: 0 for a dotted name.
    const auto digit = [reversed](const TSortRecord& record, int place) -> uint8_t {
        const uint8_t value =
            place == 8 ? (record.Dotted ? 0 : 1) : static_cast<uint8_t>(record.Lead >> (8 * place));
        return reversed ? static_cast<uint8_t>(~value) : value;
    };
    // Every place's counts in one pass over the records; a place whose byte
    // all records share costs no pass of its own.
    std::vector<size_t> counts(9 * 257, 0);
    for (const TSortRecord& record : records) {
        for (int place = 0; place <= 8; ++place) ++counts[place * 257 + digit(record, place) + 1];
    }
    std::vector<TSortRecord> spare;
    for (int place = 0; place <= 8; ++place) {
        size_t* placeCounts = counts.data() + place * 257;
        if (std::find(placeCounts, placeCounts + 257, records.size()) != placeCounts + 257)
            continue;
        if (spare.empty())
            spare.resize(records.size());
        for (size_t d = 1; d < 257; ++d) placeCounts[d] += placeCounts[d - 1];
        for (const TSortRecord& record : records)
            spare[placeCounts[digit(record, place)]++] = record;
        records.swap(spare);
    }
}

}  // namespace listing_sort
