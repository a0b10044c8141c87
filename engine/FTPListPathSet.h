// The set of paths filed in one directory of a listing's tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

// Texts compared exactly (names that differ only in case are different files
// here). The set keeps its own copies in blocks (no allocation per path) and
// finds them through an open-addressed table of hash tags, so that adding a
// new path reaches one place in memory, not a bucket and then a node.
class TFTPListPathSet {
  public:
    TFTPListPathSet() = default;
    TFTPListPathSet(const TFTPListPathSet&) = delete;
    TFTPListPathSet& operator=(const TFTPListPathSet&) = delete;

    // Adds `path`; false when it was there already.
    bool Insert(std::string_view path);
    // Room for `count` paths without a rehash.
    void Reserve(size_t count);

  private:
    struct TSlot {
        uint32_t Tag;    // high bits of the hash
        uint32_t Place;  // 1 + the path's place in paths_; 0 for a free slot
    };
    void Rehash(size_t slots);

    std::pmr::monotonic_buffer_resource text_;
    std::vector<std::string_view> paths_;
    std::vector<TSlot> slots_;
};
