// The listing collection, its directory tree and the sort orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FTPListOutput.h"
#include "TestCaseLabel.h"

namespace {

// Tests the listing collection, the directory tree built over its items, and that tree's sort
// orders. Fill adds rows as items; a TDirEntry is then given directories with AddDirectory before
// files with AddEntry, which files each path under the directory named by its parent part. Each
// sort method is checked against fixed orders and against ExchangeSort, a reference sort over the
// published comparers, on random data with many ties. The name listing is checked against
// CompareNameParts under std::stable_sort, and the sign of each comparer is pinned down case by
// case.
struct TEntryRow {
    std::string Name;
    uint8_t Kind;
    int64_t Size;
    TDateTime Modified;
};

// Sets only kind, name, size and local time; every other field keeps its default.
void Fill(TFTPListOutput& listing, const std::vector<TEntryRow>& entries) {
    for (const auto& e : entries) {
        TFTPListOutputItem& item = listing.AddListItem();
        item.EntryKind = e.Kind;
        item.SetEntryName(e.Name);
        item.EntrySize = e.Size;
        item.ModifiedLocal = e.Modified;
    }
}

std::vector<std::string> NamesOf(const TDirEntry& node) {
    std::vector<std::string> names;
    // Entry paths in tree order, which the filing and sort tests compare.
    for (const auto& entry : node.Entries) names.push_back(entry.Path);
    return names;
}

// The exchange sort that the sort orders are defined by: n passes of
// neighbour swaps where the comparer answers negative.
template <class T, class Compare>
void ExchangeSort(std::vector<T>& v, Compare cmp) {
    const size_t n = v.size();
    for (size_t pass = 0; pass < n; ++pass) {
        for (size_t i = 0; i + 1 < n; ++i) {
            // Swaps only on a negative answer, so equal items never move and the result is stable,
            // and a positive answer means the first belongs first; n passes of neighbour checks
            // settle any input.
            if (cmp(v[i], v[i + 1]) < 0)
                std::swap(v[i], v[i + 1]);
        }
    }
}

TEST(ListOutputCollection, CreatesItemsWithDefaultsInOrder) {
    TFTPListOutput listing;
    EXPECT_EQ(listing.LineStyle, lsUnix);
    EXPECT_FALSE(listing.WriteTotalLine);
    EXPECT_TRUE(listing.LsSwitches.empty());
    TFTPListOutputItem& first = listing.AddListItem();
    TFTPListOutputItem& second = listing.AddListItem();
    first.SetEntryName("a");
    second.SetEntryName("b");
    EXPECT_EQ(listing.Count(), 2);
    EXPECT_EQ(&listing.ItemAt(1), &second);
    // New items start as files with size and hard links 0; SetEntryName also sets LocalName, and
    // ID is the item's index.
    EXPECT_EQ(first.EntryKind, ekFile);
    EXPECT_EQ(first.EntrySize, 0);
    EXPECT_EQ(first.HardLinks, 0);
    EXPECT_EQ(first.LocalName, "a");
    EXPECT_EQ(second.ID(), 1);
    EXPECT_EQ(second.Collection(), &listing);
    // One past the last index throws EListError.
    EXPECT_THROW(listing.ItemAt(2), EListError);
}

TEST(ListOutputCollection, LargeListingsKeepEveryItemInPlaceAndOrder) {
    // Past the first few thousand items the collection keeps them in huge
    // blocks: references stay valid and the order and numbers hold.
    TFTPListOutput listing;
    std::vector<TFTPListOutputItem*> added;
    const int count = 20000;
    // Pointers taken at each add must still match ItemAt after all the later adds.
    for (int i = 0; i < count; ++i) {
        TFTPListOutputItem& item = listing.AddListItem();
        item.SetEntryName("n" + std::to_string(i));
        item.EntrySize = i;
        added.push_back(&item);
    }
    ASSERT_EQ(listing.Count(), count);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(&listing.ItemAt(i), added[i]) << i;
        ASSERT_EQ(added[i]->ID(), i);
        ASSERT_EQ(added[i]->EntryName, "n" + std::to_string(i));
        ASSERT_EQ(added[i]->EntrySize, i);
    }
    EXPECT_THROW(listing.ItemAt(count), EListError);
}

TEST(ListOutputCollection, ItemCopyTakesOnlyTheBaseFields) {
    TFTPListOutput listing;
    TFTPListOutputItem& source = listing.AddListItem();
    source.SourceLine = "src";
    source.EntryKind = ekDirectory;
    source.EntrySize = 77;
    source.ModifiedLocal = 40000.5;
    source.ModifiedUtc = 40000.25;
    source.OwnerText = "bob";
    source.SetEntryName("dir");
    TFTPListOutputItem& copy = listing.AddListItem();
    // Assign copies source line, kind, size, local time and name with LocalName; the UTC time and
    // the owner stay at their defaults.
    copy.Assign(source);
    EXPECT_EQ(copy.SourceLine, "src");
    EXPECT_EQ(copy.EntryKind, ekDirectory);
    EXPECT_EQ(copy.EntrySize, 77);
    EXPECT_EQ(copy.ModifiedLocal, 40000.5);
    EXPECT_EQ(copy.EntryName, "dir");
    EXPECT_EQ(copy.LocalName, "dir");
    EXPECT_EQ(copy.ModifiedUtc, 0);
    EXPECT_EQ(copy.OwnerText, "");
}

TEST(ListOutputTree, FilesIntoSubdirectoriesAndDropsOrphans) {
    TFTPListOutput listing;
    // Both paths under missing lack a listed parent directory.
    Fill(listing, {{"sub", ekDirectory, 0, 0},
                   {"sub/inner", ekDirectory, 0, 0},
                   {"a.txt", ekFile, 1, 0},
                   {"sub/b.txt", ekFile, 1, 0},
                   {"sub/inner/c.txt", ekFile, 1, 0},
                   {"missing/d.txt", ekFile, 1, 0},
                   {"missing/deeper", ekDirectory, 0, 0}});
    // The root: an empty path and no item.
    TDirEntry top("", nullptr);
    // Directories are filed first in listing order, so sub exists before sub/inner arrives;
    // missing/deeper finds no missing directory and is dropped, leaving top with one subdirectory.
    for (int i = 0; i < listing.Count(); ++i) {
        TFTPListOutputItem& item = listing.ItemAt(i);
        if (item.EntryKind == ekDirectory) {
            top.AddDirectory(item.EntryName, &item);
        }
    }
    EXPECT_TRUE(top.AddEntry("a.txt", &listing.ItemAt(2)));
    EXPECT_TRUE(top.AddEntry("sub/b.txt", &listing.ItemAt(3)));
    EXPECT_TRUE(top.AddEntry("sub/inner/c.txt", &listing.ItemAt(4)));
    // Filing compares paths exactly: another delimiter is another directory.
    EXPECT_FALSE(top.AddEntry("sub\\inner\\c.txt", &listing.ItemAt(4)));
    // AddEntry answers false when the parent directory is not in the tree.
    EXPECT_FALSE(top.AddEntry("missing/d.txt", &listing.ItemAt(5)));

    // A directory is also an entry of its parent, in the order added, ahead of the files added
    // later.
    EXPECT_EQ(NamesOf(top), (std::vector<std::string>{"sub", "a.txt"}));
    ASSERT_EQ(top.SubDirs.size(), 1u);
    const TDirEntry& sub = *top.SubDirs[0];
    EXPECT_EQ(sub.DirPath, "sub");
    EXPECT_EQ(NamesOf(sub), (std::vector<std::string>{"sub/inner", "sub/b.txt"}));
    ASSERT_EQ(sub.SubDirs.size(), 1u);
    EXPECT_EQ(NamesOf(*sub.SubDirs[0]), (std::vector<std::string>{"sub/inner/c.txt"}));
}

TEST(ListOutputTree, DuplicateTestComparesExactly) {
    TFTPListOutput listing;
    Fill(listing, {{"Readme", ekFile, 1, 0}, {"README", ekFile, 2, 0}, {"Readme", ekFile, 3, 0}});
    TDirEntry top("", nullptr);
    for (int i = 0; i < listing.Count(); ++i) {
        // Readme comes twice and README once: the second Readme is not kept although AddEntry
        // still answers true, while README differs by case and stays, leaving sizes 1 and 2.
        EXPECT_TRUE(top.AddEntry(listing.ItemAt(i).EntryName, &listing.ItemAt(i)));
    }
    ASSERT_EQ(top.Entries.size(), 2u);
    EXPECT_EQ(top.Entries[0].Item->EntrySize, 1);
    EXPECT_EQ(top.Entries[1].Item->EntrySize, 2);
}

struct TSortCase {
    const char* Label;
    // The sort method to call on the tree, through a member pointer.
    void (TDirEntry::*Sort)();
    // Affects size order, where a directory's counted size depends on the line style.
    TFTPListLineStyle Style;
    std::vector<std::string> Expected;
};

void PrintTo(const TSortCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class ListOutputSort : public ::testing::TestWithParam<TSortCase> {};

TEST_P(ListOutputSort, OrdersTheTopEntries) {
    const TSortCase& c = GetParam();
    TFTPListOutput listing;
    listing.LineStyle = c.Style;
    // Ties in time (40000, 40001, 40003) and in size (100) make each order's tie-break visible.
    Fill(listing, {{"beta.txt", ekFile, 600, 40001},
                   {".", ekDirectory, 0, 40000},
                   {"Alpha.c", ekFile, 100, 40003},
                   {"..", ekDirectory, 0, 40000},
                   {"dir", ekDirectory, 0, 40002},
                   {".hidden", ekFile, 10, 40001},
                   {"alpha.c", ekFile, 100, 40003}});
    TDirEntry top("", nullptr);
    for (int i = 0; i < listing.Count(); ++i) {
        top.AddEntry(listing.ItemAt(i).EntryName, &listing.ItemAt(i));
    }
    (top.*c.Sort)();
    EXPECT_EQ(NamesOf(top), c.Expected) << c.Label;
}

// Size on Unix: beta.txt at 600, then the three directories at 512 in name order, then the two
// 100-byte files and .hidden at 10; with the DOS style the directories count 0 and fall to the
// end. In time order Alpha.c and alpha.c tie at 40003 and keep name order, A before a. In
// extension order dir, which has none, leads and .hidden falls between the .c files and beta.txt.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListOutputSort,
    ::testing::Values(TSortCase{"name: dot first, other dot names, then the rest",
                                &TDirEntry::SortByName,
                                lsUnix,
                                {".", "..", ".hidden", "Alpha.c", "alpha.c", "beta.txt", "dir"}},
                      TSortCase{"name reversed is the exact reverse",
                                &TDirEntry::SortByNameReversed,
                                lsUnix,
                                {"dir", "beta.txt", "alpha.c", "Alpha.c", ".hidden", "..", "."}},
                      TSortCase{"time: newest first, equal times by name",
                                &TDirEntry::SortByTime,
                                lsUnix,
                                {"Alpha.c", "alpha.c", "dir", ".hidden", "beta.txt", ".", ".."}},
                      TSortCase{"time reversed",
                                &TDirEntry::SortByTimeReversed,
                                lsUnix,
                                {"..", ".", "beta.txt", ".hidden", "dir", "alpha.c", "Alpha.c"}},
                      TSortCase{"size: a Unix directory counts 512",
                                &TDirEntry::SortBySize,
                                lsUnix,
                                {"beta.txt", ".", "..", "dir", "Alpha.c", "alpha.c", ".hidden"}},
                      TSortCase{"size: a DOS directory counts 0",
                                &TDirEntry::SortBySize,
                                lsDos,
                                {"beta.txt", "Alpha.c", "alpha.c", ".hidden", ".", "..", "dir"}},
                      TSortCase{"size reversed",
                                &TDirEntry::SortBySizeReversed,
                                lsUnix,
                                {".hidden", "alpha.c", "Alpha.c", "dir", "..", ".", "beta.txt"}},
                      TSortCase{"extension, then name",
                                &TDirEntry::SortByExtension,
                                lsUnix,
                                {"dir", ".", "..", "Alpha.c", "alpha.c", ".hidden", "beta.txt"}},
                      TSortCase{"extension reversed",
                                &TDirEntry::SortByExtensionReversed,
                                lsUnix,
                                {"beta.txt", ".hidden", "alpha.c", "Alpha.c", "..", ".", "dir"}}));

TEST(ListOutputSort, SectionsByTimeRunOldestFirstWhileEntriesRunNewestFirst) {
    TFTPListOutput listing;
    Fill(listing, {{"new", ekDirectory, 0, 40005},
                   {"old", ekDirectory, 0, 40001},
                   {"mid", ekDirectory, 0, 40003}});
    TDirEntry top("", nullptr);
    for (int i = 0; i < listing.Count(); ++i) {
        top.AddDirectory(listing.ItemAt(i).EntryName, &listing.ItemAt(i));
    }
    // SortByTime also orders SubDirs, but oldest first: entries run new, mid, old while sections
    // run old, mid, new.
    top.SortByTime();
    EXPECT_EQ(NamesOf(top), (std::vector<std::string>{"new", "mid", "old"}));
    std::vector<std::string> sections;
    for (const auto& child : top.SubDirs) sections.push_back(child->DirPath);
    EXPECT_EQ(sections, (std::vector<std::string>{"old", "mid", "new"}));
}

// The stable sorts must give exactly what the defining exchange sort gives,
// for every order, on data with many ties.
TEST(ListOutputSort, MatchesTheExchangeSortOnRandomData) {
    using TCmp = int (*)(const TFTPListOutputItem&, const TFTPListOutputItem&);
    // Each sort method paired with the comparer that defines it, normal and reversed.
    const std::vector<std::pair<void (TDirEntry::*)(), TCmp>> orders = {
        {&TDirEntry::SortByName, CompareNames},
        {&TDirEntry::SortByTime, CompareTimes},
        {&TDirEntry::SortByExtension, CompareExtensions},
        {&TDirEntry::SortBySize, CompareSizes},
        {&TDirEntry::SortByNameReversed, CompareNamesReversed},
        {&TDirEntry::SortByTimeReversed, CompareTimesReversed},
        {&TDirEntry::SortByExtensionReversed, CompareExtensionsReversed},
        {&TDirEntry::SortBySizeReversed, CompareSizesReversed}};
    // A fixed seed makes every round the same on each run.
    std::mt19937 random(12345);
    // Dot names, case pairs, an extension pair and a name of high bytes; with a digit 0 to 2
    // appended and three folder prefixes, names often collide.
    const std::vector<std::string> stems = {"a",   "B",   "b",   ".x", "..",       ".",
                                            "c.d", "C.D", "e.f", "_",  "\xc3\xa9", "ab"};
    const std::vector<std::string> folders = {"", "p/", "q\\"};
    for (int round = 0; round < 20; ++round) {
        TFTPListOutput listing;
        for (int i = 0; i < 60; ++i) {
            TFTPListOutputItem& item = listing.AddListItem();
            item.EntryKind = random() % 4 == 0 ? ekDirectory : ekFile;
            item.SetEntryName(folders[random() % folders.size()] + stems[random() % stems.size()] +
                              std::to_string(random() % 3));
            // Sizes of 0, 256, 512 or 768 and one of three times, so many comparisons tie and
            // stability decides the order.
            item.EntrySize = static_cast<int64_t>(random() % 4) * 256;
            item.ModifiedLocal = 40000 + random() % 3;
        }
        for (const auto& [sort, cmp] : orders) {
            std::vector<TFTPListOutputItem*> expected;
            TDirEntry top("", nullptr);
            for (int i = 0; i < listing.Count(); ++i) {
                // Unique paths per item so that nothing is dropped as a duplicate.
                top.Entries.push_back({std::to_string(i), &listing.ItemAt(i)});
                expected.push_back(&listing.ItemAt(i));
            }
            // The comparer's answer is used with its sign as it is; the lambda only dereferences
            // the pointers.
            ExchangeSort(expected, [cmp](TFTPListOutputItem* a, TFTPListOutputItem* b) {
                return cmp(*a, *b);
            });
            (top.*sort)();
            std::vector<TFTPListOutputItem*> actual;
            for (const auto& entry : top.Entries) actual.push_back(entry.Item);
            // Same items in the same order, ties included, for each of the eight orders.
            ASSERT_EQ(actual, expected) << "round " << round;
        }
    }
}

TEST(ListOutputSort, EmptyTreeStaysEmpty) {
    TDirEntry top("", nullptr);
    // A sort on an empty tree must leave both entries and subdirectories empty.
    top.SortBySizeReversed();
    EXPECT_TRUE(top.Entries.empty());
    EXPECT_TRUE(top.SubDirs.empty());
}

// A folder's entries as a listing sorts them: exactly the order of the name
// comparer, each name once (the first added), on names that share long
// prefixes, differ by case or by a byte past the first eight, begin with
// dots or are duplicates; many enough for the sort of large listings.
TEST(ListOutputOrder, LargeListingsFollowTheNameComparer) {
    std::mt19937 random(2718);
    const std::vector<std::string> prefixes = {
        "entry_0", "Entry_0", ".hidden_", "", "e", "\xc3\xa9t\xc3\xa9-", "entry_0000000"};
    const std::string letters = "aAbB0._-~zZ\x7f\xc3";  // no "/": an item's name is a path
    // Seeded with edge names: the two dot entries, other dot names, a case pair and the empty
    // name.
    std::vector<std::string> names = {".", "..", "...", ".a", "A", "a", ""};
    for (int i = 0; i < 20000; ++i) {
        std::string name = prefixes[random() % prefixes.size()];
        for (size_t k = random() % 12; k > 0; --k) name += letters[random() % letters.size()];
        names.push_back(name);
        // About one name in ten is added twice, so the expected list keeps only its first
        // occurrence.
        if (random() % 10 == 0)
            names.push_back(name);  // listed once
    }
    // r reverses the order and a lets . and .. in; only those two names are filtered, so ... and
    // .a are listed either way.
    for (const char* switches : {"", "r", "a", "ar"}) {
        SCOPED_TRACE(switches);
        const std::string shown(switches);
        const bool reversed = shown.find('r') != std::string::npos;
        const bool dots = shown.find('a') != std::string::npos;
        std::vector<std::string> expected;
        std::set<std::string> seen;
        for (const std::string& name : names) {
            const bool dotEntry = name == "." || name == "..";
            if ((dots || !dotEntry) && seen.insert(name).second)
                expected.push_back(name);
        }
        // A stable sort, so names the comparer calls equal keep their first-seen order; the answer
        // is negated when reversed.
        std::stable_sort(expected.begin(), expected.end(),
                         [reversed](const std::string& a, const std::string& b) {
                             const int result = CompareNameParts(a, b);
                             return (reversed ? -result : result) < 0;
                         });
        // Compact entries, and full items.
        for (const bool compact : {true, false}) {
            TFTPListOutput listing;
            listing.LsSwitches = switches;
            for (const std::string& name : names) {
                if (compact)
                    listing.AddEntry({name, ekFile});
                else
                    listing.AddListItem().SetEntryName(name);
            }
            TStringList lines;
            // Writes one name per line into lines, following LsSwitches.
            listing.WriteNameListing(lines);
            ASSERT_EQ(lines.Lines(), expected) << compact;
        }
    }
}

// The collection's published comparers answer positive when the first
// belongs before the second; the orders they are built on answer the other
// way, as strcmp.
TEST(ListOutputOrder, PublishedComparersKeepTheirSign) {
    TFTPListOutput listing;
    Fill(listing, {{"early.z", ekFile, 900, 40001},
                   {"late.a", ekFile, 5, 40009},
                   {".dotted", ekFile, 5, 40009},
                   {"late.a", ekFile, 5, 40009}});
    const TFTPListOutputItem& early = listing.ItemAt(0);
    const TFTPListOutputItem& late = listing.ItemAt(1);
    const TFTPListOutputItem& dotted = listing.ItemAt(2);
    const TFTPListOutputItem& lateAgain = listing.ItemAt(3);
    // Directory entries over early and late with paths b and a, so the path and time comparers
    // disagree.
    TDirEntry older("b", &listing.ItemAt(0));
    TDirEntry newer("a", &listing.ItemAt(1));
    // The extension, time and size of early and late, as CompareEntries takes them.
    const TSortValues earlyValues{".z", 40001, 900};
    const TSortValues lateValues{".a", 40009, 5};
    constexpr TEntryOrder kTimes = TEntryOrder::Times;
    constexpr TEntryOrder kSizes = TEntryOrder::Sizes;
    // With the published comparers, early before late by name gives 1, late against dotted gives
    // -1 because a dotted name goes first, and the older directory gives 1 because sections run
    // oldest first.
    const struct {
        const char* Label;
        std::function<int()> Compare;
        int Expected;
    } cases[] = {
        {"names: the earlier name", [&] { return CompareNames(early, late); }, 1},
        {"names: a dotted name first", [&] { return CompareNames(late, dotted); }, -1},
        {"names: a tie", [&] { return CompareNames(late, lateAgain); }, 0},
        {"names reversed", [&] { return CompareNamesReversed(early, late); }, -1},
        {"times: the later", [&] { return CompareTimes(late, early); }, 1},
        {"times reversed", [&] { return CompareTimesReversed(late, early); }, -1},
        {"sizes: the larger", [&] { return CompareSizes(early, late); }, 1},
        {"sizes reversed", [&] { return CompareSizesReversed(early, late); }, -1},
        {"extensions: the earlier", [&] { return CompareExtensions(late, early); }, 1},
        {"extensions reversed", [&] { return CompareExtensionsReversed(late, early); }, -1},
        {"paths: the earlier path", [&] { return CompareDirPaths(newer, older); }, 1},
        {"paths reversed", [&] { return CompareDirPathsReversed(newer, older); }, -1},
        {"dir times: the older", [&] { return CompareDirTimes(older, newer); }, 1},
        {"dir times reversed", [&] { return CompareDirTimesReversed(older, newer); }, -1},
        {"dir times: a tie goes to the paths", [&] { return CompareDirTimes(older, older); }, 0},
        // The orders beneath answer the other way.
        {"beneath: the later",
         [&] { return CompareEntries(kTimes, "l", lateValues, "e", earlyValues); }, -1},
        {"beneath: the larger",
         [&] { return CompareEntries(kSizes, "e", earlyValues, "l", lateValues); }, -1},
        {"beneath: a dotted name first", [] { return CompareNameParts(".dotted", "a"); }, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Compare(), c.Expected) << c.Label;
}

TEST(ListOutputOrder, TextOrderIsTotalAndIgnoresTheLocale) {
    // Negative when the first goes first, as strcmp.
    EXPECT_LT(CompareListingText("apple", "Banana"), 0);
    EXPECT_LT(CompareListingText("B", "b"), 0);
    EXPECT_GT(CompareListingText("b", "B"), 0);
    EXPECT_EQ(CompareListingText("same", "same"), 0);
    EXPECT_LT(CompareListingText(".", ".."), 0);
    // The extension runs from the last dot; a backslash after that dot, or no dot at all, means no
    // extension.
    EXPECT_EQ(ListingExtension("a.tar.gz"), ".gz");
    EXPECT_EQ(ListingExtension("dir.d\\file"), "");
    EXPECT_EQ(ListingExtension("noext"), "");
}

}  // namespace
