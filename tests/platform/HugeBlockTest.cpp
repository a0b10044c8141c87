// Memory taken in huge pages: mapped blocks, pages given back, and the
// allocator of the large arrays.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HugeBlock.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHuge = THugeBlock::kSize;

bool IsAligned(const void* data, size_t alignment) {
    return reinterpret_cast<uintptr_t>(data) % alignment == 0;
}

// Whether every page of [data, data + bytes) is mapped: msync answers
// ENOMEM for a range that holds an unmapped page.
bool IsMapped(const void* data, size_t bytes) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(data) & ~(kPage - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
    return msync(reinterpret_cast<void*>(first), end - first, MS_ASYNC) == 0;
}

bool IsUnmapped(const void* data, size_t bytes) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(data) & ~(kPage - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
    // Page by page: a range is refused as soon as one page of it is missing.
    for (uintptr_t page = first; page < end; page += kPage) {
        if (msync(reinterpret_cast<void*>(page), kPage, MS_ASYNC) == 0 || errno != ENOMEM)
            return false;
    }
    return true;
}

// The first byte of [begin, end) that is not `value`, or end.
const unsigned char* FirstOtherThan(const unsigned char* begin, const unsigned char* end,
                                    unsigned char value) {
    return std::find_if(begin, end, [value](unsigned char c) { return c != value; });
}

TEST(MapHuge, GivesZeroedAlignedMemoryUsableToItsEnd) {
    const size_t sizes[] = {1,     kPage - 1, kPage,         70000,          kHuge - 1,
                            kHuge, kHuge + 1, 2 * kHuge + 5, 5 * kHuge + 123};
    for (const bool populate : {false, true}) {
        for (const size_t bytes : sizes) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes, populate " << populate);
            auto* data = static_cast<unsigned char*>(MapHuge(bytes, populate));
            ASSERT_NE(data, nullptr);
            EXPECT_TRUE(IsAligned(data, bytes >= kHuge ? kHuge : kPage));
            EXPECT_EQ(FirstOtherThan(data, data + bytes, 0), data + bytes);
            std::memset(data, 0xA5, bytes);
            EXPECT_EQ(data[0], 0xA5);
            EXPECT_EQ(data[bytes - 1], 0xA5);
            // A range of a huge page or more is held in whole huge pages,
            // given back whole.
            const size_t held = bytes >= kHuge ? (bytes + kHuge - 1) / kHuge * kHuge : bytes;
            EXPECT_TRUE(IsMapped(data, held));
            UnmapHuge(data, bytes);
            EXPECT_TRUE(IsUnmapped(data, held));
        }
    }
}

TEST(MapHuge, ReleasedPagesReadZeroAndBytesAroundThemKeepTheirValues) {
    // Offsets into a block of two huge pages filled with one value: the
    // whole pages inside [begin, end) read zero afterwards, all else keeps
    // its value.
    struct Case {
        const char* name;
        size_t begin, end;
        size_t zeroFrom, zeroTo;  // zeroFrom == zeroTo: nothing released
    } cases[] = {
        {"whole pages", kPage, 4 * kPage, kPage, 4 * kPage},
        {"ends inside pages", 100, 3 * kPage + 50, kPage, 3 * kPage},
        {"one byte short of a page at each end", kPage + 1, 3 * kPage - 1, 2 * kPage, 2 * kPage},
        {"inside one page", kPage + 10, 2 * kPage - 10, 0, 0},
        {"empty", 3 * kPage, 3 * kPage, 0, 0},
        {"a whole huge page", kHuge, 2 * kHuge, kHuge, 2 * kHuge},
        {"across the huge pages", kHuge - 3 * kPage + 7, kHuge + 2 * kPage + 9, kHuge - 2 * kPage,
         kHuge + 2 * kPage},
    };
    constexpr size_t kBytes = 2 * kHuge;
    constexpr unsigned char kValue = 0x5A;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* data = static_cast<unsigned char*>(MapHuge(kBytes));
        std::memset(data, kValue, kBytes);
        ReleasePages(data + c.begin, data + c.end);
        EXPECT_EQ(FirstOtherThan(data, data + c.zeroFrom, kValue), data + c.zeroFrom);
        EXPECT_EQ(FirstOtherThan(data + c.zeroFrom, data + c.zeroTo, 0), data + c.zeroTo);
        EXPECT_EQ(FirstOtherThan(data + c.zeroTo, data + kBytes, kValue), data + kBytes);
        // The mapping stays: the released pages take new values.
        EXPECT_TRUE(IsMapped(data, kBytes));
        std::memset(data, 0x11, kBytes);
        EXPECT_EQ(FirstOtherThan(data, data + kBytes, 0x11), data + kBytes);
        UnmapHuge(data, kBytes);
    }
}

template <class T>
using THugeVector = std::vector<T, THugePageAllocator<T>>;

// Element counts on both sides of the size from which the allocator maps.
constexpr size_t kMappedCount = THugePageAllocator<uint32_t>::kMappedFrom / sizeof(uint32_t);
const size_t kCounts[] = {
    1, 1000, kMappedCount - 1, kMappedCount, kHuge / sizeof(uint32_t) + 3, 1 << 20};

TEST(HugePageAllocator, ElementsComeZeroedFreshOrReused) {
    for (const size_t count : kCounts) {
        SCOPED_TRACE(testing::Message() << count << " elements");
        {
            // Heap memory that held other values: a block of the same size
            // is likely the very one.
            THugeVector<uint32_t> dirty(count, 0xFFFFFFFFu);
        }
        THugeVector<uint32_t> values(count);
        EXPECT_EQ(std::count(values.begin(), values.end(), 0u), static_cast<ptrdiff_t>(count));
        // Shrunk and grown again within its capacity, the regrown part is
        // zero, not what it held before.
        std::fill(values.begin(), values.end(), 0xFFFFFFFFu);
        const size_t capacity = values.capacity();
        values.resize(count / 2);
        values.resize(count);
        ASSERT_EQ(values.capacity(), capacity);
        EXPECT_EQ(std::count(values.begin(), values.begin() + count / 2, 0xFFFFFFFFu),
                  static_cast<ptrdiff_t>(count / 2));
        EXPECT_EQ(std::count(values.begin() + count / 2, values.end(), 0u),
                  static_cast<ptrdiff_t>(count - count / 2));
        // Elements added one at a time are zero as well.
        values.clear();
        for (size_t k = 0; k < count; ++k) values.emplace_back();
        EXPECT_EQ(std::count(values.begin(), values.end(), 0u), static_cast<ptrdiff_t>(count));
    }
}

// A record of a size that is no power of two, packed as the sort's keys.
struct [[gnu::packed]] TTwelveBytes {
    uint64_t Key;
    uint32_t Place;
};

template <class T>
void AllocateAndFreeAround(size_t mappedFrom) {
    THugePageAllocator<T> allocator;
    const size_t first = mappedFrom / sizeof(T);
    for (size_t count = first - 2; count <= first + 2; ++count) {
        const size_t bytes = count * sizeof(T);
        SCOPED_TRACE(testing::Message() << count << " elements, " << bytes << " bytes");
        T* data = allocator.allocate(count);
        auto* raw = reinterpret_cast<unsigned char*>(data);
        std::memset(raw, 0xC3, bytes);
        EXPECT_EQ(raw[bytes - 1], 0xC3);
        const bool mapped = bytes >= mappedFrom;
        if (mapped) {
            EXPECT_TRUE(IsAligned(data, kHuge));
        }
        // Each block goes back the way it came (a heap block to the heap,
        // a mapped one to the system): the sanitizers and the heap's own
        // checks catch any other way.
        allocator.deallocate(data, count);
        if (mapped) {
            EXPECT_TRUE(IsUnmapped(data, bytes));
        }
    }
}

TEST(HugePageAllocator, BlocksGoBackAsTheyCameAcrossTheMappedSize) {
    AllocateAndFreeAround<char>(THugePageAllocator<char>::kMappedFrom);
    AllocateAndFreeAround<uint32_t>(THugePageAllocator<uint32_t>::kMappedFrom);
    AllocateAndFreeAround<TTwelveBytes>(THugePageAllocator<TTwelveBytes>::kMappedFrom);
    // Vectors that grow and shrink across it.
    THugeVector<uint32_t> values;
    for (size_t count = 1; count <= 4 * kMappedCount; count = count * 3 / 2 + 1) {
        values.resize(count, 7u);
        values.shrink_to_fit();
    }
    EXPECT_EQ(std::count(values.begin(), values.end(), 7u), static_cast<ptrdiff_t>(values.size()));
}

}  // namespace
