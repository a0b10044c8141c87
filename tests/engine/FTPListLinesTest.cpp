// The lines of a listing: one string per line, or joined for a data
// connection, which sends every string followed by CR LF.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FTPListLines.h"
#include "FTPListPathSet.h"
#include "TestCaseLabel.h"

namespace {

struct TLinesCase {
    const char* Label;
    std::vector<std::string> Lines;
};

void PrintTo(const TLinesCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class ListLinesJoined : public ::testing::TestWithParam<TLinesCase> {};

TEST_P(ListLinesJoined, SendTheSameBytesAsSingleLines) {
    const TLinesCase& c = GetParam();
    TStringList single;
    TStringList joined;
    single.Add("before");
    joined.Add("before");
    TFTPListLines one(single, false);
    TFTPListLines many(joined, true);
    for (const std::string& line : c.Lines) {
        one.Add(line);
        many.Open() += line;
        many.Close();
    }
    one.Finish();
    many.Finish();
    EXPECT_EQ(single.Count(), static_cast<int>(c.Lines.size()) + 1);
    EXPECT_EQ(joined.Text(), single.Text());
    EXPECT_LE(joined.Count(), single.Count());
}

std::vector<std::string> ManyLines(size_t count, size_t width) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        lines.push_back(std::to_string(i) + std::string(width, i % 2 ? 'x' : ' '));
    }
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListLinesJoined,
    ::testing::Values(TLinesCase{"none", {}}, TLinesCase{"one empty line", {""}},
                      TLinesCase{"empty lines around text", {"", "a", "", ""}},
                      TLinesCase{"blocks of short lines", ManyLines(20000, 10)},
                      TLinesCase{"lines longer than a block", ManyLines(5, 100000)},
                      TLinesCase{"empty lines at a block's end", [] {
                                     auto lines = ManyLines(700, 100);
                                     lines.insert(lines.end(), 3, "");
                                     return lines;
                                 }()}));

TEST(ListPathSet, FindsEveryPathAgainAfterGrowing) {
    TFTPListPathSet set;
    std::vector<std::string> paths = {"", "a", "A", "sub/a", "sub\\a"};
    for (int i = 0; i < 5000; ++i) paths.push_back("entry_" + std::to_string(i) + ".txt");
    for (const std::string& path : paths) EXPECT_TRUE(set.Insert(path)) << path;
    for (const std::string& path : paths) EXPECT_FALSE(set.Insert(path)) << path;
    EXPECT_TRUE(set.Insert("entry_5000.txt"));
}

}  // namespace
