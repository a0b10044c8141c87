// A service module on a fresh platform folder (restored after the test),
// with one user "alice" (password "pw") whose root is a fresh folder, and a
// parameter file that the test may rewrite.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "QuaylonService.h"
#include "Registry.h"
#include "TempDir.h"

class TServiceModuleFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((folder / "platform").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((folder / "alice").c_str(), 0700), 0);
        iniPath = folder / "quaylon.ini";
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("\\Software\\quaylon", true));
        registry.WriteString("inifilename", iniPath);
        WriteParameters("");
        service = std::make_unique<TQuaylonService>("quaylontest");
    }
    void TearDown() override { service.reset(); }

    // A valid file for one user on a loopback binding at a port the system
    // chooses (or the [BINDINGS] lines given), with `extra` lines added to
    // [FTP].
    void WriteParameters(const std::string& extra, const std::string& bindings = "127.0.0.1=0\n") {
        WriteFileText(iniPath, "[FTP]\nACTIF=Y\nLOG=N\nTIMEOUT=180\n" + extra +
                                   "[USERNAMES]\nalice=\n[alice]\nPASSWORD=pw\nROOTPATH=" +
                                   (folder / "alice") + "\n[BINDINGS]\n" + bindings);
    }

    TTempDir folder;
    TPlatformDirScope platformDir{folder / "platform"};
    std::string iniPath;
    std::unique_ptr<TQuaylonService> service;
};
