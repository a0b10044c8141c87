// SITE and its sub-commands, over loopback against the test host.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "FTPCommon.h"
#include "FTPSiteCommands.h"
#include "FtpCommandTestKit.h"
#include "FtpTestHost.h"
#include "TestCaseLabel.h"
#include "TimeZoneScope.h"

namespace {

using TLines = std::vector<std::string>;

// What the host's events saw, in order.
class TEventLog {
  public:
    // Events fire on the connection thread while the test reads the log, so both methods take the
    // mutex.
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy made under the lock, so callers never touch the vector while the connection
    // thread appends.
    TLines Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    TLines entries_;
};

// One bit per optional event. evAll covers only the six SITE events, so the UTIME cases add
// evModified and evCreated themselves.
enum TEvents : unsigned {
    evNone = 0,
    evAttrib = 1u << 0,
    evUmask = 1u << 1,
    evChmod = 1u << 2,
    evChown = 1u << 3,
    evChgrp = 1u << 4,
    evUtime = 1u << 5,
    evModified = 1u << 6,
    evCreated = 1u << 7,
    evAll = evAttrib | evUmask | evChmod | evChown | evChgrp | evUtime,
};

// Gives the 14-digit stamps seen in the expected logs, such as 20020304050607.
std::string Stamp(TDateTime value) {
    return FormatFactTime(false, value);
}

// Clears every optional event first, so only the events named in the mask are assigned. Each SITE
// event records its arguments and answers with !refuse. The time events have no authorised flag
// and only record. The lambdas hold log by reference, so log must outlive the server; the test
// declares it before the host for that reason.
void AssignEvents(TFTPServer& server, unsigned events, bool refuse, TEventLog& log) {
    ClearOptionalEvents(server);
    const bool allow = !refuse;
    if (events & evAttrib) {
        server.OnSetATTRIB = [&log, allow](TFTPServerContext&, uint32_t& attributes,
                                           const std::string& path, bool& authorised) {
            // Attribute bits are logged in decimal, for example 3 for +rh, 128 for +N and 32 for
            // +A.
            log.Add("ATTRIB " + IntToStr(attributes) + " " + path);
            authorised = allow;
        };
    }
    if (events & evUmask) {
        // The mask arrives as its written digits read as a decimal number: "027" is logged as 27,
        // not 23.
        server.OnSiteUMASK = [&log, allow](TFTPServerContext&, int32_t& mask, bool& authorised) {
            log.Add("UMASK " + IntToStr(mask));
            authorised = allow;
        };
    }
    if (events & evChmod) {
        server.OnSiteCHMOD = [&log, allow](TFTPServerContext&, int32_t& permissions,
                                           const std::string& path, bool& authorised) {
            log.Add("CHMOD " + IntToStr(permissions) + " " + path);
            authorised = allow;
        };
    }
    if (events & evChown) {
        server.OnSiteCHOWN = [&log, allow](TFTPServerContext&, std::string& owner,
                                           std::string& group, const std::string& path,
                                           bool& authorised) {
            log.Add("CHOWN " + owner + " " + group + " " + path);
            authorised = allow;
        };
    }
    if (events & evChgrp) {
        server.OnSiteCHGRP = [&log, allow](TFTPServerContext&, std::string& group,
                                           const std::string& path, bool& authorised) {
            log.Add("CHGRP " + group + " " + path);
            authorised = allow;
        };
    }
    if (events & evUtime) {
        server.OnSiteUTIME = [&log, allow](TFTPServerContext&, const std::string& path,
                                           TDateTime& access, TDateTime& modified,
                                           TDateTime& created, bool& authorised) {
            log.Add("UTIME " + path + " " + Stamp(access) + " " + Stamp(modified) + " " +
                    Stamp(created));
            authorised = allow;
        };
    }
    if (events & evModified) {
        server.OnSetModifiedTime = [&log](TFTPServerContext&, const std::string& path,
                                          TDateTime& time) {
            log.Add("MODIFIED " + path + " " + Stamp(time));
        };
    }
    if (events & evCreated) {
        server.OnSetCreationTime = [&log](TFTPServerContext&, const std::string& path,
                                          TDateTime& time) {
            log.Add("CREATED " + path + " " + Stamp(time));
        };
    }
}

// One command line and every line of the reply expected for it.
struct TStep {
    std::string Line;
    TLines Reply;
};

// Events picks the assigned events, and Refuse makes the SITE events deny. Format becomes the
// server's DirFormat, and LogIn says whether to log in before the steps. Log lists the event
// entries expected, in order, across all steps.
struct TSiteCase {
    const char* Label;
    unsigned Events;
    bool Refuse;
    TFTPDirFormat Format;
    bool LogIn;
    std::vector<TStep> Steps;
    TLines Log;
};

void PrintTo(const TSiteCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class SiteCase : public ::testing::TestWithParam<TSiteCase> {};

TEST_P(SiteCase, AnswersAndReachesTheHost) {
    // The fixed zone makes local-time results predictable: ZONE answers UTC+60, and a local 12:00
    // stamp is logged as 11:00.
    TTimeZoneScope zone("CET-1");
    const TSiteCase& c = GetParam();
    TEventLog log;
    TFtpTestHost host({{"user", "secret"}});
    AssignEvents(host.Server, c.Events, c.Refuse, log);
    host.Server.DirFormat = c.Format;
    host.Start();
    auto client = c.LogIn ? host.Login("user", "secret") : host.Connect();
    for (const TStep& step : c.Steps) {
        TLines reply = Ask(*client, step.Line);
        // A line ending in "*" stands for any line with that beginning (the
        // run-time's own error texts).
        if (step.Reply.size() == 1 && step.Reply[0].back() == '*' && reply.size() == 1) {
            const std::string prefix = step.Reply[0].substr(0, step.Reply[0].size() - 1);
            EXPECT_EQ(reply[0].substr(0, prefix.size()), prefix) << c.Label << ": " << step.Line;
            continue;
        }
        EXPECT_EQ(reply, step.Reply) << c.Label << ": " << step.Line;
    }
    // The whole log is compared once after all steps, so an event that should not have fired also
    // fails the case.
    EXPECT_EQ(log.Entries(), c.Log) << c.Label;
}

const char* const kNotUnderstoodUtime = "500 'UTIME': command not understood.";

// A bare SITE echoes "SITE " with its trailing space. Unknown sub-commands are echoed as sent with
// SITE upper-cased, while known ones match in any case. Paths are made absolute from "/". Before
// login every sub-command here, HELP included, gets 530.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, SiteCase,
    ::testing::Values(TSiteCase{"SITE alone",
                                evAll,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE", {"500 'SITE ': command not understood."}}},
                                {}},
                      TSiteCase{"unknown sub-command keeps its case",
                                evAll,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE FOO bar", {"500 'SITE FOO bar': command not understood."}},
                                 {"site foo bar", {"500 'SITE foo bar': command not understood."}}},
                                {}},
                      TSiteCase{"lower-case sub-command",
                                evAll,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE chmod 755 f", {"220 CHMOD command successful."}}},
                                {"CHMOD 755 /f"}},
                      TSiteCase{"not logged in",
                                evAll,
                                false,
                                ftpdfUnix,
                                false,
                                {{"SITE CHMOD 755 f", {"530 Not logged in."}},
                                 {"SITE HELP", {"530 Not logged in."}}},
                                {}}));

// HELP lists only sub-commands that can run: ZONE always, DIRSTYLE under DOS, and ATTRIB, CHMOD
// and UMASK with their events. CHOWN, CHGRP and UTIME are left out even with their events set.
// Each name is padded to ten columns, and arguments after HELP are ignored.
INSTANTIATE_TEST_SUITE_P(
    Help, SiteCase,
    ::testing::Values(TSiteCase{"the service: ZONE only",
                                evNone,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE HELP",
                                  {"214-The following SITE commands are supported:",
                                   "214     ZONE      "}}},
                                {}},
                      TSiteCase{"every event under DOS",
                                evAll,
                                false,
                                ftpdfDOS,
                                true,
                                {{"SITE HELP x",
                                  {"214-The following SITE commands are supported:",
                                   "214     ATTRIB    CHMOD     DIRSTYLE  UMASK     ZONE      "}}},
                                {}}));

// The wire accepts "+rh" although IsValidAttribText refuses lower case. Each changed attribute
// gets its own "220-" line before the total. N with another letter, an unknown letter, a bare "+"
// or a missing "+" gives 550 with no event call. A refusing host still has its event logged, then
// 553. Without the event the reply is 500.
INSTANTIATE_TEST_SUITE_P(
    Attrib, SiteCase,
    ::testing::Values(TSiteCase{"+rh",
                                evAll,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE ATTRIB +rh my file",
                                  {"220-site attrib : +FILE_ATTRIBUTE_READONLY",
                                   "220-site attrib : +FILE_ATTRIBUTE_HIDDEN",
                                   "220 site attrib done, total 2 attributes changed."}}},
                                {"ATTRIB 3 /my file"}},
                      TSiteCase{"+N",
                                evAll,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE ATTRIB +N f",
                                  {"220-site attrib : +FILE_ATTRIBUTE_NORMAL",
                                   "220 site attrib done, total 1 attributes changed."}}},
                                {"ATTRIB 128 /f"}},
                      TSiteCase{"refused words",
                                evAll,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE ATTRIB +RN f", {"550  failed, invalid attribute."}},
                                 {"SITE ATTRIB +X f", {"550  failed, invalid attribute."}},
                                 {"SITE ATTRIB + f", {"550  failed, invalid attribute."}},
                                 {"SITE ATTRIB RH f", {"550  failed, invalid attribute."}}},
                                {}},
                      TSiteCase{"host refuses",
                                evAll,
                                true,
                                ftpdfUnix,
                                true,
                                {{"SITE ATTRIB +A f", {"553 Permission denied."}}},
                                {"ATTRIB 32 /f"}},
                      TSiteCase{"no event",
                                evNone,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE ATTRIB +A f", {"500 Invalid SITE command."}}},
                                {}}));

// UMASK without an argument shows the current mask, and setting one also shows the old one.
// Non-octal digits give 550, while an over-long value gives 501. A refused UMASK was logged but
// leaves 022 in place. Without the event even the query gives 550. CHMOD keeps spaces and
// subdirectories in the path; a bad mode gives 550, and a missing part or an over-long mode gives
// 501. Only the valid CHMOD reaches the event.
INSTANTIATE_TEST_SUITE_P(
    UmaskChmod, SiteCase,
    ::testing::Values(TSiteCase{"umask shown and set",
                                evAll,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE UMASK", {"200 Current UMASK is 022"}},
                                 {"SITE UMASK 027", {"200 UMASK set to 027 (was 022)"}},
                                 {"SITE UMASK", {"200 Current UMASK is 027"}},
                                 {"SITE UMASK 8", {"550 \"UMASK\" Command not implemented."}},
                                 {"SITE UMASK 77777777777", {"501 Error in parameters to UMASK"}}},
                                {"UMASK 27"}},
                      TSiteCase{"umask refused keeps the old one",
                                evAll,
                                true,
                                ftpdfUnix,
                                true,
                                {{"SITE UMASK 077", {"553 Permission denied."}},
                                 {"SITE UMASK", {"200 Current UMASK is 022"}}},
                                {"UMASK 77"}},
                      TSiteCase{"umask without event",
                                evNone,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE UMASK", {"550 \"UMASK\" Command not implemented."}}},
                                {}},
                      TSiteCase{
                          "chmod",
                          evAll,
                          false,
                          ftpdfUnix,
                          true,
                          {{"SITE CHMOD 755 dir/a b", {"220 CHMOD command successful."}},
                           {"SITE CHMOD 7a9 f", {"550 \"CHMOD\" Command not implemented."}},
                           {"SITE CHMOD 755", {"501 Error in parameters to CHMOD"}},
                           {"SITE CHMOD  f", {"501 Error in parameters to CHMOD"}},
                           {"SITE CHMOD 77777777777 f", {"501 Error in parameters to CHMOD"}}},
                          {"CHMOD 755 /dir/a b"}},
                      TSiteCase{"chmod refused",
                                evAll,
                                true,
                                ftpdfUnix,
                                true,
                                {{"SITE CHMOD 644 f", {"553 Permission denied."}}},
                                {"CHMOD 644 /f"}},
                      TSiteCase{"chmod without event",
                                evNone,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE CHMOD 644 f", {"500 Invalid SITE command."}}},
                                {}}));

// CHOWN splits owner and group at the colon; with no colon the group is empty, hence the double
// space in the log. CHOWN replies 220 and CHGRP 200. DIRSTYLE under DOS starts on, so the first
// toggle reports off. ZONE works before login and gives the CET offset in minutes.
INSTANTIATE_TEST_SUITE_P(
    OwnerGroupStyleZone, SiteCase,
    ::testing::Values(TSiteCase{"chown and chgrp",
                                evAll,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE CHOWN bob:staff f",
                                  {"220 CHOWN bob:staff f Command successful."}},
                                 {"SITE CHOWN bob f", {"220 CHOWN bob f Command successful."}},
                                 {"SITE CHGRP staff f", {"200 CHGRP staff f Command successful."}}},
                                {"CHOWN bob staff /f", "CHOWN bob  /f", "CHGRP staff /f"}},
                      TSiteCase{"chown without event",
                                evNone,
                                false,
                                ftpdfUnix,
                                true,
                                {{"SITE CHOWN bob f", {"500 Invalid SITE command."}},
                                 {"SITE CHGRP bob f", {"500 Invalid SITE command."}}},
                                {}},
                      TSiteCase{"dirstyle under DOS toggles",
                                evNone,
                                false,
                                ftpdfDOS,
                                true,
                                {{"SITE DIRSTYLE", {"200 MSDOS-like directory output is off"}},
                                 {"SITE DIRSTYLE", {"200 MSDOS-like directory output is on"}},
                                 {"SITE DIRSTYLE x", {"200 Ok"}}},
                                {}},
                      TSiteCase{"dirstyle under Unix, before login",
                                evNone,
                                false,
                                ftpdfUnix,
                                false,
                                {{"SITE DIRSTYLE", {"500 Invalid SITE command."}}},
                                {}},
                      TSiteCase{"zone before login",
                                evNone,
                                false,
                                ftpdfUnix,
                                false,
                                {{"SITE ZONE", {"210 UTC+60"}}},
                                {}}));

// The UTC form is path, access, modified, created, then "UTC" in any case. When OnSiteUTIME is
// assigned it alone is called, with all three stamps. Without it, modified and created go to the
// two time events and access is dropped. The simple form, stamp then path, reads local time: 12:00
// under CET-1 is logged as 11:00. In that form the access and created stamps reach OnSiteUTIME
// unset, printed as 18991230000000. Month 13 gives 500, and February 31 gives 530 with the
// run-time's text.
INSTANTIATE_TEST_SUITE_P(
    Utime, SiteCase,
    ::testing::Values(
        TSiteCase{"UTC form through OnSiteUTIME",
                  evUtime | evModified,
                  false,
                  ftpdfUnix,
                  true,
                  {{"SITE UTIME my file 20010203040506 20020304050607 20030405060708 UTC",
                    {"200 Date/time changed okay."}}},
                  {"UTIME /my file 20010203040506 20020304050607 20030405060708"}},
        TSiteCase{"UTC form through the time events",
                  evModified | evCreated,
                  false,
                  ftpdfUnix,
                  true,
                  {{"SITE UTIME f 20010203040506 20020304050607 20030405060708 utc",
                    {"200 Date/time changed okay."}}},
                  {"MODIFIED /f 20020304050607", "CREATED /f 20030405060708"}},
        TSiteCase{"simple form takes local time",
                  evModified,
                  false,
                  ftpdfUnix,
                  true,
                  {{"SITE UTIME 20010203120000 a file", {"200 Date/time changed okay."}}},
                  {"MODIFIED /a file 20010203110000"}},
        TSiteCase{"simple form through OnSiteUTIME",
                  evUtime,
                  true,
                  ftpdfUnix,
                  true,
                  {{"SITE UTIME 20010203120000 f", {"553 Permission denied."}}},
                  {"UTIME /f 18991230000000 20010203110000 18991230000000"}},
        TSiteCase{"bad stamps",
                  evModified,
                  false,
                  ftpdfUnix,
                  true,
                  {{"SITE UTIME", {kNotUnderstoodUtime}},
                   {"SITE UTIME 20011303120000 f",
                    {"500 'UTIME 20011303120000 f': command not understood."}},
                   {"SITE UTIME 20010231120000 f", {"530 *"}}},
                  {}},
        TSiteCase{"no event never reports a change",
                  evNone,
                  false,
                  ftpdfUnix,
                  true,
                  {{"SITE UTIME 20010203120000 f", {"550 \"UTIME\" Command not implemented."}},
                   {"SITE UTIME f 20010203040506 20020304050607 20030405060708 UTC",
                    {"500 'UTIME f 20010203040506 20020304050607 20030405060708 UTC': "
                     "command not understood."}},
                   {"SITE UTIME", {kNotUnderstoodUtime}}},
                  {}}));

// The reply is the offset in minutes with its sign: the POSIX zone EST5 gives -300, and IST-5:30
// gives +330, that is 5 × 60 + 30.
TEST(SiteZone, SignOfTheOffset) {
    struct TZoneCase {
        const char* Zone;
        const char* Reply;
    };
    for (const TZoneCase& c : {TZoneCase{"EST5", "210 UTC-300"}, TZoneCase{"UTC0", "210 UTC+0"},
                               TZoneCase{"IST-5:30", "210 UTC+330"}}) {
        TTimeZoneScope zone(c.Zone);
        TFtpTestHost host({{"user", "secret"}});
        host.Start();
        auto client = host.Connect();
        EXPECT_EQ(Ask(*client, "SITE ZONE"), TLines{c.Reply}) << c.Zone;
    }
}

// Attribute text needs a leading "+" and upper-case letters; repeated letters pass, but N must
// stand alone. IsOctalDigits accepts an empty string, so an empty mode is refused elsewhere, as
// the CHMOD case with two spaces shows with its 501.
TEST(SiteParameters, AttribAndOctalTests) {
    EXPECT_TRUE(IsValidAttribText("+RASH"));
    EXPECT_TRUE(IsValidAttribText("+RRH"));
    EXPECT_TRUE(IsValidAttribText("+N"));
    EXPECT_FALSE(IsValidAttribText("+NR"));
    EXPECT_FALSE(IsValidAttribText("+"));
    EXPECT_FALSE(IsValidAttribText("RH"));
    EXPECT_FALSE(IsValidAttribText("+rh"));
    EXPECT_TRUE(IsOctalDigits(""));
    EXPECT_TRUE(IsOctalDigits("0755"));
    EXPECT_FALSE(IsOctalDigits("8"));
    EXPECT_FALSE(IsOctalDigits("-1"));
}

}  // namespace
