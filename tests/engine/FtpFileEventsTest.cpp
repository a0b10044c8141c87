// The test host's file events: every FTP path stays beneath the host's root
// and names exactly the file it spells.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "FtpCommandTestKit.h"
#include "FtpTestHost.h"

namespace {

// A NUL byte would cut the name short at the system call, so that "CWD .\0x"
// reached the root itself and STOU then found every candidate name taken.
TEST(TestHostFileEvents, APathWithANulByteNamesNoFile) {
    TFtpTestHost host{TFtpTestHost::TAccount{"bob", "secret"}};
    host.Start();
    auto client = host.Login("bob", "secret");
    client->SendLine(std::string("CWD .\0x", 7));
    EXPECT_NE(client->ReadReplyCode(), 250);
    EXPECT_EQ(Ask(*client, "PWD"), std::vector<std::string>{"257 \"/\" is working directory."});
    std::ofstream(host.Root() + "/f") << "data";
    client->SendLine(std::string("SIZE f\0x", 8));
    EXPECT_NE(client->ReadReplyCode(), 213);
}

}  // namespace
