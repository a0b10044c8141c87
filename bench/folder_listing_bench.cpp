// Times the service's listing of a real folder in process, without a
// network: the folder's read alone (the floor every server pays), then for
// NLST, LIST and MLSD the fill of the listing (read, and the entries'
// status where the lines show more than names) and the writing of its lines
// into blocks as they would be sent. Best and median of the rounds.
//
//     folder_listing_bench FOLDER [ROUNDS [COMMAND...]]
//
// (default: 5 rounds of NLST, LIST and MLSD)
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FTPListOutput.h"
#include "FTPServer.h"
#include "FtpPathMapping.h"
#include "LocalPath.h"

namespace {

using TClock = std::chrono::steady_clock;

double MillisecondsSince(TClock::time_point start) {
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

struct TTimes {
    std::vector<double> Fill, Write;
    size_t Bytes = 0;
};

double Best(std::vector<double> values) {
    return *std::min_element(values.begin(), values.end());
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The folder's entries read, and nothing else done with them.
double ReadFolder(const std::string& folder, size_t& entries) {
    const TClock::time_point start = TClock::now();
    TDirStream stream(TFileHandle(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    entries = 0;
    while (stream.Next()) ++entries;
    return MillisecondsSince(start);
}

void ListOnce(const TLocalPath& dir, const std::string& command, TTimes& times) {
    TFTPListOutput listing;
    listing.WriteTotalLine = true;
    const bool facts = command == "MLSD";
    const bool longLines = command == "LIST";
    listing.NamesOnly = !facts && listing.ShowsOnlyNames(longLines);
    TClock::time_point start = TClock::now();
    static const TFTPServer server;  // the default settings: the names it can reach
    if (!FillListing(dir, server, listing)) {
        std::fprintf(stderr, "folder_listing_bench: cannot read %s\n", dir.Text().c_str());
        std::exit(2);
    }
    times.Fill.push_back(MillisecondsSince(start));
    size_t bytes = 0;
    start = TClock::now();
    TFTPListLines lines([&bytes](std::string_view block) { bytes += block.size(); });
    if (facts)
        listing.WriteFactsListingTo(lines, mlsxType | mlsxSize | mlsxModify);
    else
        listing.WriteListingTo(lines, longLines);
    lines.Finish();
    times.Write.push_back(MillisecondsSince(start));
    times.Bytes = bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: folder_listing_bench FOLDER [ROUNDS [COMMAND...]]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // The folder as a user's root, listed as "/".
    const TLocalPath dir{folder, std::string(1, '/')};

    std::vector<double> reads;
    size_t entries = 0;
    std::vector<std::string> commands(argv + std::min(argc, 3), argv + argc);
    if (commands.empty())
        commands = {"NLST", "LIST", "MLSD"};
    std::vector<TTimes> times(commands.size());
    // Rounds go over every command in turn, so that a passing load falls on
    // all of them alike.
    for (int round = 0; round < rounds; ++round) {
        reads.push_back(ReadFolder(folder, entries));
        for (size_t c = 0; c < commands.size(); ++c) ListOnce(dir, commands[c], times[c]);
    }
    std::printf("%zu entries, %d rounds (ms: best / median)\n", entries, rounds);
    std::printf("%-5s %17s\n", "read", "");
    std::printf("%-5s %8.1f / %6.1f\n", "", Best(reads), Median(reads));
    std::printf("%-5s %17s %17s %17s %12s\n", "cmd", "fill", "write", "total", "bytes");
    for (size_t c = 0; c < commands.size(); ++c) {
        std::vector<double> totals;
        for (size_t r = 0; r < times[c].Fill.size(); ++r)
            totals.push_back(times[c].Fill[r] + times[c].Write[r]);
        std::printf("%-5s %8.1f / %6.1f %8.1f / %6.1f %8.1f / %6.1f %12zu\n", commands[c].c_str(),
                    Best(times[c].Fill), Median(times[c].Fill), Best(times[c].Write),
                    Median(times[c].Write), Best(totals), Median(totals), times[c].Bytes);
    }
    return 0;
}
