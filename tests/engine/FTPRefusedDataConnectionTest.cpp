// A command refused before it uses its data connection: a client that had
// already connected to the passive port (as most clients do right after
// PASV or EPSV) reads an orderly end of that connection, never a reset; the
// port no longer listens once the refusal has been read, and the session
// goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionEnds.h"
#include "FtpCommandTestKit.h"
#include "FtpTestHost.h"
#include "FtpTestListing.h"
#include "LoopbackClient.h"

namespace {

uint16_t ExtendedPassivePort(const std::string& reply) {
    const size_t start = reply.find("(|||");
    if (reply.compare(0, 3, "229") != 0 || start == std::string::npos) {
        throw std::runtime_error("EPSV refused: " + reply);
    }
    return static_cast<uint16_t>(std::stoi(reply.substr(start + 4)));
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RefusedDataConnection, AClientAlreadyConnectedReadsAnOrderlyEnd) {
    TFtpTestHost host{TFtpTestHost::TAccount{"u", "p"}};
    host.Server.DefaultDataPort = 0;
    InstallListingEvent(host);
    std::ofstream(host.Root() + "/kept.txt") << "kept";
    host.Start();
    auto client = host.Login("u", "p");

    struct Case {
        const char* line;
        const char* replyStart;
    };
    const Case cases[] = {
        {"LIST /nothere", "450 /nothere: No such file or directory"},
        {"NLST /nothere", "450 /nothere: No such file or directory"},
        {"MLSD /nothere", "550 /nothere: No such file or directory"},
        {"RETR /nothere", "550 /nothere: No such file or directory"},
        {"STOR /missing/new.txt", "550 Cannot create file "},  // names the local file
        {"APPE /missing/new.txt", "550 /missing/new.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const uint16_t port = ExtendedPassivePort(Ask(*client, "EPSV").back());
        TLoopbackClient data("127.0.0.1", port);

        const std::string reply = Ask(*client, c.line).back();
        EXPECT_EQ(reply.rfind(c.replyStart, 0), 0u) << reply;
        EXPECT_EQ(EndSeenBy(data.Fd()), "end");
        EXPECT_FALSE(ThisProcessListensOn(port));

        // The session goes on: a listing over a new data connection.
        auto listing = OpenPassiveData(*client);
        client->SendLine("NLST /");
        EXPECT_EQ(client->ReadReplyCode(), 125);
        EXPECT_NE(listing->ReadUntilClose().find("kept.txt\r\n"), std::string::npos);
        EXPECT_EQ(client->ReadReplyCode(), 226);
    }
    EXPECT_EQ(FileText(host.Root() + "/kept.txt"), "kept");
    EXPECT_FALSE(std::ifstream(host.Root() + "/missing").good());
}

}  // namespace
