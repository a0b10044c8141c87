#include "HugeBlock.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

THugeBlock::THugeBlock() {
    // Twice the size, so that an aligned block lies within; the rest goes
    // back at once.
    void* mapped =
        mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kSize - 1) & ~(uintptr_t{kSize} - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    // Less than kSize lies before the block: something always lies after it.
    munmap(reinterpret_cast<void*>(aligned + kSize), start + 2 * kSize - (aligned + kSize));
    data_ = reinterpret_cast<void*>(aligned);
    madvise(data_, kSize, MADV_HUGEPAGE);
}

THugeBlock::~THugeBlock() {
    munmap(data_, kSize);
}
