// Large blocks of memory taken straight from the system in huge pages.
#pragma once

#include <cstddef>
#include <new>

// Maps `bytes`, zeroed, aligned to a huge page and advised to be held in
// huge pages (rounded up to whole huge pages when it is one or more): memory
// that is filled once and freed whole then costs one page fault per 2 MiB
// instead of one per 4 KiB, and the processor one address translation.
// Where the system grants no huge pages it is ordinary memory. With
// `populate`, every page is put in place at once, for memory that is filled
// soon after. Raises std::bad_alloc when the system has no memory to give.
// UnmapHuge gives back what MapHuge took.
void* MapHuge(size_t bytes, bool populate = false);
void UnmapHuge(void* data, size_t bytes);
// Gives the whole pages within [begin, end) back to the system while their
// mapping stays: memory whose contents are done with (read again, it holds
// zeros).
void ReleasePages(const void* begin, const void* end);

// One block of kSize bytes from MapHuge.
class THugeBlock {
  public:
    static constexpr size_t kSize = 2 * 1024 * 1024;

    THugeBlock() : data_(MapHuge(kSize)) {}
    ~THugeBlock() { UnmapHuge(data_, kSize); }
    THugeBlock(const THugeBlock&) = delete;
    THugeBlock& operator=(const THugeBlock&) = delete;

    void* Data() const { return data_; }

  private:
    void* data_;
};

// An allocator for the large arrays of trivial elements that a large piece
// of work builds and drops (the sort of a huge listing): an array of a huge
// page or more comes from MapHuge; a middling one too, its pages put in
// place at once (page by page each would cost a fault); a small one from the
// heap. Elements are made as std::allocator makes them (zero where no value
// is given), fresh memory or not.
template <class T>
class THugePageAllocator {
  public:
    using value_type = T;

    THugePageAllocator() = default;
    template <class U>
    THugePageAllocator(const THugePageAllocator<U>&) {}

    T* allocate(size_t count) {
        const size_t bytes = count * sizeof(T);
        if (bytes >= kMappedFrom)
            return static_cast<T*>(MapHuge(bytes, bytes < THugeBlock::kSize));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* data, size_t count) {
        const size_t bytes = count * sizeof(T);
        if (bytes >= kMappedFrom)
            UnmapHuge(data, bytes);
        else
            ::operator delete(data);
    }

    template <class U>
    bool operator==(const THugePageAllocator<U>&) const {
        return true;
    }

    // Arrays of this many bytes or more are mapped.
    static constexpr size_t kMappedFrom = 64 * 1024;
};
