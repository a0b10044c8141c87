// The lines of a listing: one string per line, or sent in blocks as they
// are made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FTPListLines.h"
#include "TestCaseLabel.h"

namespace {

// Checks that TFTPListLines produces the same text whether it adds lines to a TStringList or
// streams them through a callback. Each line is opened with Open, which the line text is appended
// to, and ended with Close; Finish is called on both before they are compared. The streamed blocks
// must be whole CRLF-ended lines, bounded in size, and there must be more than one once a listing
// is large.
struct TLinesCase {
    const char* Label;
    std::vector<std::string> Lines;
};

void PrintTo(const TLinesCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class ListLinesSent : public ::testing::TestWithParam<TLinesCase> {};

TEST_P(ListLinesSent, SendTheSameBytesAsSingleLines) {
    const TLinesCase& c = GetParam();
    TStringList single;
    single.Add("before");
    // Sent as they are made: blocks of whole lines, none far beyond 64 KiB
    // but for a single longer line.
    std::string sent = "before\r\n";
    std::vector<size_t> blocks;
    TFTPListLines one(single);
    TFTPListLines sending([&](std::string_view block) {
        EXPECT_TRUE(block.ends_with("\r\n"));
        blocks.push_back(block.size());
        sent.append(block);
    });
    for (const std::string& line : c.Lines) {
        one.Add(line);
        sending.Open() += line;
        sending.Close();
    }
    one.Finish();
    sending.Finish();
    EXPECT_EQ(single.Count(), static_cast<int>(c.Lines.size()) + 1);
    EXPECT_EQ(sent, single.Text());
    // The bound allows about 64 KiB of lines plus one line of 100000 characters with its index and
    // CRLF.
    for (size_t size : blocks) EXPECT_LT(size, 64 * 1024 + 100002u);
    if (c.Lines.size() > 1000) {
        EXPECT_GT(blocks.size(), 1u);
    }
}

std::vector<std::string> ManyLines(size_t count, size_t width) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        // Each line is its index followed by width characters, spaces when the index is even, so
        // some lines end in spaces.
        lines.push_back(std::to_string(i) + std::string(width, i % 2 ? 'x' : ' '));
    }
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListLinesSent,
    ::testing::Values(TLinesCase{"none", {}}, TLinesCase{"one empty line", {""}},
                      TLinesCase{"empty lines around text", {"", "a", "", ""}},
                      TLinesCase{"blocks of short lines", ManyLines(20000, 10)},
                      TLinesCase{"lines longer than a block", ManyLines(5, 100000)},
                      TLinesCase{"empty lines at a block's end", [] {
                                     // 700 lines of about 100 bytes come to more than 64 KiB, so
                                     // the three trailing empty lines follow text that has already
                                     // passed a block's size.
                                     auto lines = ManyLines(700, 100);
                                     lines.insert(lines.end(), 3, "");
                                     return lines;
                                 }()}));

}  // namespace
