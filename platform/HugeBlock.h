// Large blocks of memory taken straight from the system in huge pages.
#pragma once

#include <cstddef>

// One block of kSize bytes, zeroed, aligned to kSize and advised to be held
// in huge pages: memory that is filled once and freed whole then costs one
// page fault per block instead of one per 4 KiB page, and the processor one
// address translation. Where the system grants no huge pages it is ordinary
// memory. Raises std::bad_alloc when the system has no memory to give.
class THugeBlock {
  public:
    static constexpr size_t kSize = 2 * 1024 * 1024;

    THugeBlock();
    ~THugeBlock();
    THugeBlock(const THugeBlock&) = delete;
    THugeBlock& operator=(const THugeBlock&) = delete;

    void* Data() const { return data_; }

  private:
    void* data_;
};
