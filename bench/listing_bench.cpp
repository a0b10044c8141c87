// Times LIST, NLST and MLSD of directories of 10,000 and 100,000 entries through
// the FTP engine over loopback: from the command to the final reply, with
// the host filling the listing and the client reading every byte.
// Targets: the 100,000-entry listing in under a second, and the
// 100,000/10,000 time ratio below 15. Exit status 1 when a target is missed.
//
//     listing_bench [ENTRIES...]
//
// times directories of the sizes given instead, against no target.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DataChannel.h"
#include "FTPList.h"
#include "FTPListOutput.h"
#include "FTPServer.h"
#include "TcpConnection.h"
#include "UserAccounts.h"

namespace {

using TClock = std::chrono::steady_clock;

// Skips lines that begin a continued reply ("ddd-") and returns the first line that does not.
std::string ReadReply(TTCPConnection& control) {
    std::string line = control.ReadLn();
    while (line.size() >= 4 && line[3] == '-') line = control.ReadLn();
    return line;
}

std::string Command(TTCPConnection& control, const std::string& line) {
    control.WriteLn(line);
    return ReadReply(control);
}

// The port of a 227 reply: "... (h1,h2,h3,h4,p1,p2).".
uint16_t PassivePort(const std::string& reply) {
    // The text between the parentheses goes to TDataChannel::ParsePORT. The address it parses is
    // discarded, and the connection goes to 127.0.0.1. A reply without parentheses or with an
    // unparsable text throws.
    const size_t open = reply.find('(');
    const size_t close = reply.find(')', open);
    std::string address;
    int32_t port = 0;
    if (open == std::string::npos || close == std::string::npos ||
        !TDataChannel::ParsePORT(reply.substr(open + 1, close - open - 1), address, port))
        throw std::runtime_error("PASV: " + reply);
    return static_cast<uint16_t>(port);
}

struct TRun {
    double Milliseconds;
    size_t Bytes;
};

// The data connection is made before the clock starts, so the time covers only the command up to
// its final reply. With that connection already open, anything other than a 125 is taken as an
// error. The data is read until ReadSome returns 0.
TRun TimeListing(TTCPConnection& control, const std::string& command) {
    std::string pasv = Command(control, "PASV");
    auto data = TTCPConnection::ConnectTo("127.0.0.1", PassivePort(pasv), 5000);
    const auto start = TClock::now();
    control.WriteLn(command);
    std::string preliminary = ReadReply(control);
    if (preliminary.compare(0, 3, "125") != 0) {
        throw std::runtime_error(command + ": " + preliminary);
    }
    std::vector<char> buffer(1 << 20);
    size_t bytes = 0;
    while (size_t got = data->ReadSome(buffer.data(), buffer.size())) bytes += got;
    std::string final = ReadReply(control);
    const auto end = TClock::now();
    if (final.compare(0, 3, "226") != 0)
        throw std::runtime_error(command + ": " + final);
    return {std::chrono::duration<double, std::milli>(end - start).count(), bytes};
}

}  // namespace

// Sizes given as arguments switch off the targets; the default pair is 10,000 and 100,000.
int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    const bool targets = sizes.empty();
    if (targets)
        sizes = {10000, 100000};
    TUserManager users;
    {
        auto lock = users.Accounts().Lock();
        TUserAccount& account = users.Accounts().AddAccount();
        account.UserName = "bench";
        account.Password = "bench";
    }
    // Shared with the listing callback, which reads it on every listing; it is set before each
    // size's rounds.
    int entries = 0;
    TFTPServer server;
    server.UserAccounts = &users;
    server.DefaultDataPort = 0;
    // Ignores the requested path and makes up entries. i*7919 % entries shuffles the names; for
    // 10,000 entries, i=1 gives entry-7919.dat. Because 7919 shares no factor with 10,000 or
    // 100,000, the names stay distinct for the default sizes. The product is computed in 64 bits
    // so that large sizes do not overflow int.
    server.OnListDirectory = [&entries](TFTPServerContext&, const std::string&,
                                        TFTPListOutput& listing, const std::string&,
                                        const std::string&) {
        // As the service fills a listing from a folder: compact entries, of
        // names alone where the lines show nothing else.
        const TDateTime base = Now() - 400;
        for (int i = 0; i < entries; ++i) {
            const std::string name =
                "entry-" + std::to_string(int64_t{i} * 7919 % entries) + ".dat";
            // Every tenth entry is a directory.
            const uint8_t kind = i % 10 == 0 ? ekDirectory : ekFile;
            if (listing.NamesOnly)
                listing.AddEntry({name, kind});
            else
                listing.AddEntry(
                    {name, kind, static_cast<int64_t>(i) * 37, base + (i % 500), 0, 0644});
        }
    };
    server.AddBinding("127.0.0.1", 0);
    server.SetActive(true);

    int status = 0;
    try {
        auto control = TTCPConnection::ConnectTo("127.0.0.1", server.BoundPort(0), 5000);
        ReadReply(*control);
        Command(*control, "USER bench");
        Command(*control, "PASS bench");

        std::printf("%-6s %8s %12s %12s\n", "cmd", "entries", "best ms", "bytes");
        for (const char* command : {"LIST", "NLST", "MLSD"}) {
            std::vector<double> best;
            for (int size : sizes) {
                entries = size;
                // The fastest of three rounds is kept, along with its byte count.
                TRun fastest{1e18, 0};
                for (int round = 0; round < 3; ++round) {
                    TRun run = TimeListing(*control, command);
                    if (run.Milliseconds < fastest.Milliseconds)
                        fastest = run;
                }
                best.push_back(fastest.Milliseconds);
                std::printf("%-6s %8d %12.1f %12zu\n", command, size, fastest.Milliseconds,
                            fastest.Bytes);
            }
            if (!targets)
                continue;
            // With the default sizes, best[0] is 10,000 entries and best[1] is 100,000; 50 ms and
            // 600 ms give a ratio of 12, which meets the target.
            const double ratio = best[1] / best[0];
            const bool underSecond = best[1] < 1000.0;
            const bool ratioOk = ratio < 15.0;
            std::printf("%-6s 100k/10k ratio %.2f (target < 15: %s), 100k under 1 s: %s\n", command,
                        ratio, ratioOk ? "met" : "MISSED", underSecond ? "met" : "MISSED");
            if (!underSecond || !ratioOk)
                status = 1;
        }
        Command(*control, "QUIT");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "listing_bench: %s\n", error.what());
        status = 2;
    }
    // The server is stopped before the accounts object it points to goes out of scope.
    server.SetActive(false);
    server.UserAccounts = nullptr;
    return status;
}
