// What the service's own FTP server tells a client about itself (FEAT, HELP,
// SYST, SITE HELP) and how it refuses the commands whose events it leaves
// unassigned: driven over loopback against the real service module, so that
// a change of the module's settings or events shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FtpCommandTestKit.h"
#include "LoopbackClient.h"
#include "QuaylonService.h"
#include "ServiceModuleFixture.h"

namespace {

using TLines = std::vector<std::string>;

class ServiceFeatures : public TServiceModuleFixture {
  protected:
    void SetUp() override {
        TServiceModuleFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(service->StartServers());
    }

    std::unique_ptr<TLoopbackClient> Connect() {
        return ConnectGreeted("127.0.0.1", service->FTPServer.BoundPort(0));
    }
    std::unique_ptr<TLoopbackClient> Login() {
        auto client = Connect();
        Ask(*client, "USER alice");
        EXPECT_EQ(Ask(*client, "PASS pw"), TLines{"230 User logged in, proceed."});
        return client;
    }
};

TEST_F(ServiceFeatures, FeatListsWhatTheServiceProvides) {
    auto client = Connect();
    EXPECT_EQ(Ask(*client, "FEAT"), kServiceFeatReply);
}

TEST_F(ServiceFeatures, HelpListsFiftyFiveNamesInNineRows) {
    auto client = Connect();
    TLines reply = Ask(*client, "HELP");
    ASSERT_EQ(reply.size(), 11u);
    EXPECT_EQ(reply.front(),
              "214-The following commands are recognized (* => unimplemented, + => extension).");
    EXPECT_EQ(reply.back(), "214 ");
    TLines names;
    for (size_t i = 1; i + 1 < reply.size(); ++i) {
        std::istringstream words(reply[i].substr(4));
        size_t count = 0;
        for (std::string word; words >> word; ++count) names.push_back(word);
        EXPECT_EQ(count, i == 1 ? 7u : 6u) << reply[i];
    }
    ASSERT_EQ(names.size(), 55u);
    EXPECT_EQ(names[6], "XRMD");
    for (const char* hidden :
         {"AUTH", "MDTM", "MFMT", "MFF", "MD5", "MMD5", "XCRC", "XMD5", "COMB"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), hidden), 0) << hidden;
    }
    // The service's own MD5 item is found first, and MD5 is not offered.
    EXPECT_EQ(Ask(*client, "HELP MD5"), TLines{"502 Unknown command MD5."});
    EXPECT_EQ(Ask(*client, "HELP retr"), TLines{"214 Syntax: RETR <sp> file-name"});
}

TEST_F(ServiceFeatures, SystAndSiteHelp) {
    auto anonymous = Connect();
    EXPECT_EQ(Ask(*anonymous, "SYST"), TLines{"530 Not logged in."});
    auto client = Login();
    // The system type "WIN32" is a setting that SYST does not consult.
    EXPECT_EQ(Ask(*client, "SYST"), TLines{"215 UNIX Type: L8"});
    EXPECT_EQ(Ask(*client, "SITE HELP"),
              (TLines{"214-The following SITE commands are supported:", "214     ZONE      "}));
}

TEST_F(ServiceFeatures, CommandsWithoutTheirEventsAreRefused) {
    auto client = Login();
    // The service's own MD5 item answers before the engine's, doing nothing.
    EXPECT_EQ(Ask(*client, "MD5 f"), TLines{"200 Ok"});
    EXPECT_EQ(Ask(*client, "XCRC f"), TLines{"550 \"XCRC\" Command not implemented."});
    EXPECT_EQ(Ask(*client, "COMB \"t\" \"a\""), TLines{"550 \"COMB\" Command not implemented."});
    for (const char* line : {"XMD5 f", "MMD5 f", "MFMT 20010203040506 f", "MFCT 20010203040506 f",
                             "MFF Modify=20010203040506; f"}) {
        EXPECT_EQ(Ask(*client, line),
                  TLines{"500 '" + std::string(line) + "': command not understood."});
    }
    EXPECT_EQ(Ask(*client, "SITE CHMOD 755 f"), TLines{"500 Invalid SITE command."});
    EXPECT_EQ(Ask(*client, "SITE ATTRIB +R f"), TLines{"500 Invalid SITE command."});
    EXPECT_EQ(Ask(*client, "SITE CHOWN bob f"), TLines{"500 Invalid SITE command."});
    EXPECT_EQ(Ask(*client, "SITE CHGRP staff f"), TLines{"500 Invalid SITE command."});
    EXPECT_EQ(Ask(*client, "SITE DIRSTYLE"), TLines{"500 Invalid SITE command."});
    EXPECT_EQ(Ask(*client, "SITE UMASK"), TLines{"550 \"UMASK\" Command not implemented."});
    // No event could take the time: never reported as changed.
    EXPECT_EQ(Ask(*client, "SITE UTIME 20010203040506 f"),
              TLines{"550 \"UTIME\" Command not implemented."});
    EXPECT_EQ(Ask(*client, "SITE UTIME"), TLines{"500 'UTIME': command not understood."});
}

}  // namespace
