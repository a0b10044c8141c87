#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "EventLog.h"
#include "FtpCommandTestKit.h"
#include "LoopbackClient.h"
#include "QuaylonService.h"
#include "ServiceModuleFixture.h"

namespace {

// The service module with a clock that the test sets.
class ServiceModule : public TServiceModuleFixture {
  protected:
    void SetUp() override {
        TServiceModuleFixture::SetUp();
        if (HasFatalFailure())
            return;
        service->Clock = [this] { return now; };
    }

    static TDateTime At(int hour, int minute, int second) {
        return EncodeDateTime(2024, 3, 7, hour, minute, second, 0);
    }
    // The error entries of failed re-reads and restarts.
    int ReReadFailures() {
        int count = 0;
        for (const auto& entry : ReadEventLog())
            count +=
                entry.Type == 1 && entry.Text.find("quaylontest Erreur lors de la relecture") == 0;
        return count;
    }
    int CountEntries(const std::string& text) {
        int count = 0;
        for (const auto& entry : ReadEventLog())
            if (entry.Text == text)
                ++count;
        return count;
    }

    TDateTime now = At(9, 36, 10);
};

TEST_F(ServiceModule, DesignTimeSettings) {
    TFTPServer& ftp = service->FTPServer;
    ASSERT_EQ(ftp.Greeting().Text.Count(), 2);
    EXPECT_EQ(ftp.Greeting().Code(), "220");
    EXPECT_EQ(ftp.Greeting().Text[0], "QuaylonServer  prêt.");
    EXPECT_EQ(ftp.MaxConnectionReply().Code(), "300");
    EXPECT_EQ(ftp.MaxConnectionReply().Text[0], "Dépassement du nombre maximum de connexions (5)");
    EXPECT_EQ(ftp.AnonymousAccounts.Join(","), "anonymous,ftp,guest");
    EXPECT_FALSE(ftp.AnonymousPassStrictCheck);
    EXPECT_EQ(ftp.SystemType, "WIN32");
    ASSERT_GE(ftp.CommandHandlers().Count(), 1);
    EXPECT_EQ(ftp.CommandHandlers()[0].Command, "MD5");
    EXPECT_EQ(ftp.CommandHandlers()[0].NormalReply().Code(), "200");
}

TEST_F(ServiceModule, StartLoadsAccountsWithTheirLoginRecords) {
    ASSERT_TRUE(service->StartServers());
    EXPECT_TRUE(service->FTPServer.Active());
    auto alice = service->UserManager1.Accounts().FindAccount("ALICE");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->Attributes.Values("RootPath"), folder / "alice");
    EXPECT_EQ(alice->Attributes.IndexOfName("timestampconnexion"), 1);
    EXPECT_EQ(alice->Attributes.IndexOfName("handleconnexion"), 2);
    EXPECT_EQ(service->GetUserRootPath("Alice"), folder / "alice");
    EXPECT_THROW(service->GetUserRootPath("bob"), std::exception);
}

TEST_F(ServiceModule, BindingsWithoutAnAddressOrAPortAreSkipped) {
    // An IPv6 line reads as a binding without an address: it is no binding
    // on every address at its port, and PORT stays the default binding's.
    WriteParameters("PORT=2121\n", "::1=2122\n10.0.0.1=\n127.0.0.1=0\n");
    ASSERT_TRUE(service->StartServers());
    auto bound = service->FTPServer.BoundEndpoints();
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].IP, "127.0.0.1");
    EXPECT_EQ(service->FTPServer.DefaultPort, 2121);
}

// The login bound is fixed; TIMEOUT bounds an idle connection, 0 meaning
// no bound.
TEST_F(ServiceModule, TheFtpServerGetsItsTimeOutsFromTheService) {
    const struct {
        const char* Timeout;
        int64_t IdleMs;
    } cases[] = {{"180", 180000}, {"3", 3000}, {"0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Timeout);
        WriteParameters("");
        std::string file = ReadFileText(iniPath);
        file.replace(file.find("TIMEOUT=180"), 11, std::string("TIMEOUT=") + c.Timeout);
        WriteFileText(iniPath, file);
        ASSERT_TRUE(service->StartServers());
        EXPECT_EQ(service->FTPServer.LoginTimeout, 60000);
        EXPECT_EQ(service->FTPServer.IdleTimeout, c.IdleMs);
    }
}

TEST_F(ServiceModule, ReReadAtTheFifthMinuteSlotWithAnInjectedClock) {
    ASSERT_TRUE(service->StartServers());
    const uint16_t firstPort = service->FTPServer.BoundPort();

    // A changed value is not read before the slot...
    WriteParameters("MAXCONNECTIONS=10\n");
    now = At(9, 39, 59);
    service->RunScheduledWork();
    EXPECT_EQ(service->FTPServer.MaxConnections, 5);
    // ...and is applied by a pass that steps over second 0 of minute 40.
    now = At(9, 40, 1);
    service->RunScheduledWork();
    EXPECT_EQ(service->Params()->MAXCONNECTIONS, "10");
    EXPECT_EQ(service->FTPServer.MaxConnections, 10);
    EXPECT_TRUE(service->FTPServer.Active());
    const uint16_t secondPort = service->FTPServer.BoundPort();

    // A change of LOG alone is neither noticed nor applied.
    WriteParameters("MAXCONNECTIONS=10\nLOG=Y\n");
    now = At(9, 45, 0);
    service->RunScheduledWork();
    EXPECT_EQ(service->Params()->LOG, "N");
    EXPECT_EQ(service->FTPServer.BoundPort(), secondPort);

    // One check per slot: a later pass in the same slot reads nothing.
    WriteParameters("MAXCONNECTIONS=7\n");
    now = At(9, 47, 0);
    service->RunScheduledWork();
    EXPECT_EQ(service->FTPServer.MaxConnections, 10);
    (void)firstPort;
}

TEST_F(ServiceModule, FailedRestartIsLoggedAndTheNextSlotRecovers) {
    WriteParameters("PASVBOUNDPORTMIN=5000\nPASVBOUNDPORTMAX=5100\n");
    ASSERT_TRUE(service->StartServers());
    // A range the engine refuses: logged, and the loop goes on.
    WriteParameters("PASVBOUNDPORTMIN=6000\nPASVBOUNDPORTMAX=5000\n");
    now = At(9, 40, 0);
    EXPECT_NO_THROW(service->RunScheduledWork());
    EXPECT_EQ(ReReadFailures(), 1);
    // A valid range that does not overlap the old one is taken.
    WriteParameters("PASVBOUNDPORTMIN=7000\nPASVBOUNDPORTMAX=7100\n");
    now = At(9, 45, 0);
    service->RunScheduledWork();
    EXPECT_EQ(service->FTPServer.PASVBoundPortMin(), 7000);
    EXPECT_EQ(service->FTPServer.PASVBoundPortMax(), 7100);
    EXPECT_TRUE(service->FTPServer.Active());
}

// The set that failed is the set in force, its FTP server down and tried
// again at each slot; the file put back brings the server back at once.
TEST_F(ServiceModule, AFileRevertedAfterAFailedRestartBringsTheFtpServerBack) {
    WriteParameters("PASVBOUNDPORTMIN=5000\nPASVBOUNDPORTMAX=5100\n");
    ASSERT_TRUE(service->StartServers());
    const std::string good = ReadFileText(iniPath);
    WriteParameters("PASVBOUNDPORTMIN=6000\nPASVBOUNDPORTMAX=5000\n");
    now = At(9, 40, 0);
    service->RunScheduledWork();
    EXPECT_FALSE(service->FTPServer.Active());
    EXPECT_EQ(service->Params()->PASVBOUNDPORTMIN, "6000");
    EXPECT_EQ(ReReadFailures(), 1);
    now = At(9, 45, 0);
    service->RunScheduledWork();
    EXPECT_FALSE(service->FTPServer.Active());
    EXPECT_EQ(ReReadFailures(), 2);

    WriteFileText(iniPath, good);
    now = At(9, 50, 0);
    service->RunScheduledWork();
    EXPECT_TRUE(service->FTPServer.Active());
    EXPECT_EQ(service->FTPServer.PASVBoundPortMin(), 5000);
    EXPECT_EQ(service->FTPServer.PASVBoundPortMax(), 5100);
    EXPECT_EQ(service->Params()->PASVBOUNDPORTMIN, "5000");
    EXPECT_EQ(ReReadFailures(), 2);
}

// A restart that fails for a cause outside the file (the time server's port
// held by another program) is tried again at every slot, each failure
// logged, and succeeds once the cause is gone, the file unchanged. Only the
// time server is tried again: the FTP server that runs the set in force
// keeps its listener and its sessions.
TEST_F(ServiceModule, FailedRestartIsTriedAgainAtEachSlotUntilTheCauseIsGone) {
    ASSERT_TRUE(service->StartServers());
    auto holder = std::make_unique<TTCPListener>();
    holder->Bind("127.0.0.1", 0);
    holder->Listen();
    WriteParameters("[TIMER]\nACTIF=Y\nPORT=" + std::to_string(holder->BoundPort()) + "\n");
    now = At(9, 40, 0);
    service->RunScheduledWork();
    EXPECT_EQ(ReReadFailures(), 1);
    EXPECT_FALSE(service->TimeServer1.Active());
    ASSERT_TRUE(service->FTPServer.Active());
    const uint16_t ftpPort = service->FTPServer.BoundPort();
    TLoopbackClient session("127.0.0.1", ftpPort);
    EXPECT_EQ(session.ReadReplyCode(), 220);
    const std::string file = ReadFileText(iniPath);
    now = At(9, 45, 0);
    service->RunScheduledWork();
    EXPECT_EQ(ReReadFailures(), 2);
    EXPECT_FALSE(service->TimeServer1.Active());
    EXPECT_EQ(service->FTPServer.BoundPort(), ftpPort);
    holder.reset();
    now = At(9, 50, 0);
    service->RunScheduledWork();
    EXPECT_EQ(ReReadFailures(), 2);
    EXPECT_TRUE(service->TimeServer1.Active());
    EXPECT_TRUE(service->FTPServer.Active());
    EXPECT_EQ(service->FTPServer.BoundPort(), ftpPort);
    session.SendLine("NOOP");
    EXPECT_EQ(session.ReadReplyCode(), 200);
    EXPECT_EQ(service->Params()->TIMERACTIF, "Y");
    EXPECT_EQ(ReadFileText(iniPath), file);
    // Running as it should, nothing is started again.
    now = At(9, 55, 0);
    service->RunScheduledWork();
    EXPECT_EQ(service->FTPServer.BoundPort(), ftpPort);
    EXPECT_TRUE(service->TimeServer1.Active());
}

// MLST names its object (the current directory, which the engine hands as
// no path, by "."), and looks at one object only: its log line is written
// only with LOG.
TEST_F(ServiceModule, MlstNamesItsObjectAndLogsOnlyWithLog) {
    ASSERT_EQ(mkdir((folder / "alice/sub").c_str(), 0700), 0);
    for (const char* log : {"N", "Y"}) {
        SCOPED_TRACE(log);
        WriteParameters("");
        std::string file = ReadFileText(iniPath);
        file.replace(file.find("LOG=N"), 5, std::string("LOG=") + log);
        WriteFileText(iniPath, file);
        ASSERT_TRUE(service->StartServers());
        auto client = ConnectGreeted("127.0.0.1", service->FTPServer.BoundPort());
        Ask(*client, "USER alice");
        ASSERT_EQ(Ask(*client, "PASS pw")[0].substr(0, 3), "230");
        ASSERT_EQ(Ask(*client, "CWD sub")[0].substr(0, 3), "250");
        const size_t before = ReadEventLog().size();
        std::vector<std::string> reply = Ask(*client, "MLST");
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_TRUE(reply[1].starts_with(" type=cdir;") && reply[1].ends_with("; .")) << reply[1];
        reply = Ask(*client, "MLST /sub/");
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_TRUE(reply[1].starts_with(" type=dir;") && reply[1].ends_with("; /sub")) << reply[1];
        EXPECT_EQ(Ask(*client, "MLST none"),
                  std::vector<std::string>{"550 /sub/none: No such file or directory"});
        // As every listing: the root folder always, then with LOG the local
        // path.
        const auto entries = ReadEventLog();
        const size_t perMlst = *log == 'Y' ? 2 : 1;
        ASSERT_EQ(entries.size() - before, 3 * perMlst);
        for (size_t i = before; i < entries.size(); i += perMlst) {
            EXPECT_EQ(entries[i].Text, "quaylontest DirList " + (folder / "alice"));
            if (perMlst == 2) {
                EXPECT_TRUE(entries[i + 1].Text.starts_with("quaylontest DirList " +
                                                            (folder / "alice/sub")))
                    << entries[i + 1].Text;
            }
        }
    }
}

TEST_F(ServiceModule, PurgeRunsInTheTenthMinuteSlotEvenWhenThePassIsLate) {
    ASSERT_TRUE(service->StartServers());
    TUserAccounts& accounts = service->UserManager1.Accounts();
    const std::string stamp = TQuaylonService::LoginStamp(At(9, 30, 0));
    auto login = [&] {
        accounts.SetAttribute("alice", "timestampconnexion", stamp);
        accounts.SetAttribute("alice", "handleconnexion", "0");
    };
    login();
    now = At(9, 45, 30);  // not a tenth minute: no purge
    service->RunScheduledWork();
    EXPECT_EQ(accounts.GetAttribute("alice", "timestampconnexion"), stamp);
    now = At(9, 51, 59);  // the pass of the minute-50 slot came late
    service->RunScheduledWork();
    auto copy = accounts.FindAccount("alice");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Attributes.IndexOfName("timestampconnexion"), -1);
    EXPECT_EQ(copy->Attributes.IndexOfName("handleconnexion"), -1);
    // A recent login survives the purge.
    login();
    accounts.SetAttribute("alice", "timestampconnexion", TQuaylonService::LoginStamp(At(10, 8, 0)));
    now = At(10, 10, 0);
    service->RunScheduledWork();
    EXPECT_TRUE(accounts.FindAccount("alice")->Attributes.IndexOfName("timestampconnexion") >= 0);
}

TEST_F(ServiceModule, StartInSecondZeroOfAFifthMinuteChecksOnTheFirstPass) {
    now = At(9, 35, 0);
    ASSERT_TRUE(service->StartServers());
    WriteParameters("MAXCONNECTIONS=9\n");
    service->RunScheduledWork();
    EXPECT_EQ(service->FTPServer.MaxConnections, 9);
}

TEST_F(ServiceModule, AfterAuthenticationComparesThePasswordExactlyAndLogsNoPassword) {
    ASSERT_TRUE(service->StartServers());
    TUserManager& manager = service->UserManager1;
    EXPECT_TRUE(manager.CheckLogin("ALICE", "pw"));
    EXPECT_THROW(manager.CheckLogin("alice", "PW"), std::exception);
    EXPECT_THROW(manager.CheckLogin("bob", "pw"), std::exception);
    EXPECT_EQ(CountEntries("quaylontest User FTP bob : User, ou mot de passe incorect"), 1);
    for (const auto& entry : ReadEventLog()) {
        EXPECT_EQ(entry.Text.find("PW"), std::string::npos) << entry.Text;
        EXPECT_EQ(entry.Text.find("=pw"), std::string::npos) << entry.Text;
    }
}

TEST(LoginStamp, Digits) {
    EXPECT_EQ(TQuaylonService::LoginStamp(EncodeDateTime(2024, 3, 7, 9, 5, 3, 7)),
              "2024030709050307");
    EXPECT_EQ(TQuaylonService::LoginStamp(EncodeDateTime(2024, 12, 31, 23, 59, 58, 123)),
              "20241231235958123");
}

}  // namespace
