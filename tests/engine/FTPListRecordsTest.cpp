// The compact records of a listing: every entry and its values found again
// at its place across the blocks, and memory in proportion to the entries.
#include <gtest/gtest.h>

#include <string>

#include "FTPListRecords.h"

namespace {

std::string NameOf(size_t i) {
    return "entry-" + std::to_string(i) + (i % 7 == 0 ? std::string(200, 'x') : "");
}

TEST(ListRecords, KeepEveryEntryAtItsPlace) {
    TFTPListRecords records;
    const size_t count = 300000;
    for (size_t i = 0; i < count; ++i) {
        records.Add(NameOf(i)).Mode = static_cast<uint16_t>(i % 4096);
        // Values for some entries only, from the middle of the first huge
        // block on.
        if (i % 3 == 0 && i > 100000)
            records.SetValues(i, {static_cast<int64_t>(i), 1.0 + i});
    }
    ASSERT_EQ(records.Count(), count);
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(records[i].AddedName(), NameOf(i)) << i;
        ASSERT_EQ(records[i].Mode, i % 4096) << i;
        ASSERT_EQ(records[i].Flags, 0) << i;
        const TFTPListValues values = records.Values(i);
        const bool set = i % 3 == 0 && i > 100000;
        ASSERT_EQ(values.Size, set ? static_cast<int64_t>(i) : 0) << i;
        ASSERT_EQ(values.Modified, set ? 1.0 + i : 0) << i;
    }
    // An outsized name is kept whole as well.
    const std::string huge(3 * 1024 * 1024, 'h');
    EXPECT_EQ(records.Add(huge).AddedName(), huge);
    EXPECT_EQ(records.Add("").AddedName(), "");
}

TEST(ListRecords, HoldMemoryInProportionToTheEntries) {
    for (const bool withValues : {false, true}) {
        for (const size_t count : {1u, 300u, 5000u, 100000u, 400000u}) {
            TFTPListRecords records;
            size_t needed = 0;
            for (size_t i = 0; i < count; ++i) {
                const std::string name = NameOf(i);
                records.Add(name);
                needed += sizeof(TFTPListRecord) + name.size();
                if (withValues) {
                    records.SetValues(i, {1, 2});
                    needed += sizeof(TFTPListValues);
                }
            }
            EXPECT_LE(records.BytesHeld(), 2 * needed + 8 * 1024) << count << " " << withValues;
        }
    }
}

}  // namespace
