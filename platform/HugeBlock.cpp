#include "HugeBlock.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

// What is mapped for `bytes`: a range of a huge page or more in whole huge
// pages, so that its end is not left to pages of the usual size (each of
// which costs a fault of its own); a smaller one in whole pages of the usual
// size.
size_t WholePages(size_t bytes) {
    const size_t page = bytes >= THugeBlock::kSize ? THugeBlock::kSize : 4096;
    return (bytes + page - 1) & ~(page - 1);
}

}  // namespace

void* MapHuge(size_t bytes, bool populate) {
    const size_t size = WholePages(bytes);
    // A huge page more than asked, so that an aligned range lies within; the
    // rest goes back at once.
    void* mapped = mmap(nullptr, size + THugeBlock::kSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + THugeBlock::kSize - 1) & ~(uintptr_t{THugeBlock::kSize} - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    // Less than a huge page lies before the range: something always lies
    // after it.
    munmap(reinterpret_cast<void*>(aligned + size),
           start + size + THugeBlock::kSize - (aligned + size));
    void* data = reinterpret_cast<void*>(aligned);
    madvise(data, size, MADV_HUGEPAGE);
    // In one call rather than a fault per page; a system without it faults
    // the pages in as they are touched.
    if (populate)
        madvise(data, size, MADV_POPULATE_WRITE);
    return data;
}

void UnmapHuge(void* data, size_t bytes) {
    munmap(data, WholePages(bytes));
}

void ReleasePages(const void* begin, const void* end) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(kPage - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}
