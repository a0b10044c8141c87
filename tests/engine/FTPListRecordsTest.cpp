// The compact records of a listing: every entry found again at its place
// across the blocks, and memory in proportion to the entries.
#include <gtest/gtest.h>

#include <string>

#include "FTPListRecords.h"

namespace {

std::string NameOf(size_t i) {
    return "entry-" + std::to_string(i) + (i % 7 == 0 ? std::string(200, 'x') : "");
}

TEST(ListRecords, KeepEveryEntryAtItsPlace) {
    TFTPListRecords records;
    const size_t count = 200000;
    for (size_t i = 0; i < count; ++i) records.Add(NameOf(i)).Size = static_cast<int64_t>(i);
    ASSERT_EQ(records.Count(), count);
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(records[i].AddedName(), NameOf(i)) << i;
        ASSERT_EQ(records[i].Size, static_cast<int64_t>(i)) << i;
        ASSERT_EQ(records[i].Flags, 0) << i;
    }
    // An outsized name is kept whole as well.
    const std::string huge(3 * 1024 * 1024, 'h');
    EXPECT_EQ(records.Add(huge).AddedName(), huge);
    EXPECT_EQ(records.Add("").AddedName(), "");
}

TEST(ListRecords, HoldMemoryInProportionToTheEntries) {
    for (const size_t count : {1u, 300u, 5000u, 100000u}) {
        TFTPListRecords records;
        size_t needed = 0;
        for (size_t i = 0; i < count; ++i) {
            const std::string name = NameOf(i);
            records.Add(name);
            needed += sizeof(TFTPListRecord) + name.size();
        }
        EXPECT_LE(records.BytesHeld(), 2 * needed + 8 * 1024) << count;
    }
}

}  // namespace
