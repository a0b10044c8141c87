// LIST, NLST, STAT, MLSD and MLST over loopback against the test host, with
// a host listing that records what the engine asked for.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "FTPList.h"
#include "FTPListOutput.h"
#include "FTPListingCommands.h"
#include "FtpCommandTestKit.h"
#include "FtpTestHost.h"
#include "TimeZoneScope.h"

namespace {

using TLines = std::vector<std::string>;

// Each CRLF ends a line, and the loop stops once start reaches the end, so a trailing CRLF adds no
// empty line. For example, "a\r\nb\r\n" gives {"a", "b"}, "a\r\nb" gives the same, and empty data
// gives no lines.
TLines SplitLines(const std::string& data) {
    TLines lines;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(data.substr(start));
            break;
        }
        lines.push_back(data.substr(start, end - start));
        // Skips both bytes of the CRLF separator, so the next line starts right after it.
        start = end + 2;
    }
    return lines;
}

class ListingWire : public ::testing::Test {
  protected:
    // The host knows one account, user with password secret, and every test logs in with it.
    ListingWire() : host({{"user", "secret"}}) {
        ClearOptionalEvents(host.Server);
        host.Server.DefaultDataPort = 0;
        // Each call records "path|command|switches|LsSwitches", so tests can check how the engine
        // resolved the path and split the switches. Paths containing "missing" or "gone" throw the
        // two exception kinds that the tests expect to be answered differently.
        host.Server.OnListDirectory = [this](TFTPServerContext&, const std::string& path,
                                             TFTPListOutput& listing, const std::string& command,
                                             const std::string& switches) {
            Record(path + "|" + command + "|" + switches + "|" + listing.LsSwitches);
            // The tests expect EFTPServerException to be answered 450 for LIST and 550 for MLSD.
            // Any path that contains "missing" takes this branch before the "gone" check.
            if (path.find("missing") != std::string::npos) {
                throw EFTPServerException(Format("%s: No such file or directory", {path}));
            }
            // EFTPPathNotFound is answered 550 by LIST, NLST, MLSD and STAT alike, as the tests
            // expect.
            if (path.find("gone") != std::string::npos) {
                throw EFTPPathNotFound(Format("%s: No such file or directory", {path}));
            }
            // The fixed time, together with the UTC zone that some tests set, makes every date
            // column fixed, such as "Feb 03  2001" or modify=20010203040506.
            const TDateTime when = EncodeDateTime(2001, 2, 3, 4, 5, 6, 0);
            if (path.find("named") != std::string::npos) {
                // The path names a file: its one item, under any name.
                TFTPListOutputItem& item = listing.AddListItem();
                // The name differs from the requested path on purpose, so the tests can show the
                // engine printing the client's own path instead.
                item.SetEntryName("whatever");
                item.EntrySize = 7;
                item.ModifiedLocal = when;
                listing.NamedFile = true;
                return;
            }
            // The entries are unsorted and include the dot entries and a name holding CRLF. The
            // tests expect ls-style output sorted with A before b.txt, MLSD in host order, and the
            // CRLF name never on the wire.
            for (const auto& [name, kind] :
                 std::vector<std::pair<std::string, uint8_t>>{{".", ekDirectory},
                                                              {"..", ekDirectory},
                                                              {"b.txt", ekFile},
                                                              {"A", ekDirectory},
                                                              {"line\r\nbreak", ekFile}}) {
                TFTPListOutputItem& item = listing.AddListItem();
                item.EntryKind = kind;
                item.SetEntryName(name);
                // Directories get size 0 here, yet the expected ls lines show 512 for them, so the
                // engine puts in that figure.
                item.EntrySize = kind == ekFile ? 7 : 0;
                item.ModifiedLocal = when;
            }
            // Extra entries are only added when a test sets extraEntries. For i = 99999 with
            // extraPadding 90 the name is "file099999" followed by 90 'x', about 100 bytes per
            // line.
            for (int i = 0; i < extraEntries; ++i) {
                TFTPListOutputItem& item = listing.AddListItem();
                item.SetEntryName(Format("file%.6d", {i}) + std::string(extraPadding, 'x'));
                item.ModifiedLocal = when;
            }
        };
        // Accepts every directory change, so CWD sub succeeds without a real tree.
        host.Server.OnChangeDirectory = [](TFTPServerContext&, std::string&) {};
    }
    // The listing event records into members declared after the host: every
    // connection thread ends before they go.
    ~ListingWire() override { host.Stop(); }

    // The listing event runs on connection threads while the test thread reads through Asked, so
    // both take the same mutex.
    void Record(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(entry);
    }
    TLines Asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

    // Runs a listing command over a fresh passive connection: the replies
    // before the data, the data lines, the final reply.
    struct TListing {
        TLines Preliminary;
        TLines Data;
        TLines Final;
    };
    // Opens the passive data channel before sending the command, because the engine answers 425
    // without one. Data and the final reply are read only after a 125 preliminary; any other reply
    // leaves them empty. Preliminary must hold at least one line.
    TListing List(TLoopbackClient& client, const std::string& line) {
        auto data = OpenPassiveData(client);
        TListing result;
        result.Preliminary = Ask(client, line);
        if (result.Preliminary[0].compare(0, 3, "125") == 0) {
            result.Data = SplitLines(data->ReadUntilClose());
            result.Final = client.ReadReply();
        }
        return result;
    }

    TFtpTestHost host;
    // extraEntries and extraPadding are zero by default, so the listing holds just the five fixed
    // entries.
    int extraEntries = 0;
    size_t extraPadding = 0;

  private:
    std::mutex mutex_;
    TLines asked_;
};

// The expected preliminary texts differ by command and format: /bin/ls for LIST and switched NLST,
// file list for bare NLST, and "about to open" for EPLF and MLSD.
const char* const kBinLs = "125 Opening ASCII mode data connection for /bin/ls.";
const char* const kFileList = "125 Opening ASCII mode data connection for file list.";
const char* const kAboutToOpen = "125 File status okay; about to open data connection.";
const char* const kClosing = "226 Closing data connection.";
const char* const kDirA = "drw-rw-r--   1 root     root          512 Feb 03  2001 A";
const char* const kFileB = "-rw-rw-r--   1 root     root            7 Feb 03  2001 b.txt";

TEST_F(ListingWire, ListWithSwitchesAndPath) {
    // A fixed UTC zone keeps the local time from shifting the dates in the ls lines.
    TTimeZoneScope zone("UTC0");
    host.Start();
    auto client = host.Login("user", "secret");
    TListing listing = List(*client, "LIST -la /pub");
    EXPECT_EQ(listing.Preliminary, TLines{kBinLs});
    EXPECT_EQ(listing.Data,
              (TLines{"total 0", "drw-rw-r--   1 root     root          512 Feb 03  2001 .",
                      "drw-rw-r--   1 root     root          512 Feb 03  2001 ..", kDirA, kFileB}));
    EXPECT_EQ(listing.Final, TLines{kClosing});

    // Without -a the dot entries are left out. The unquoted path "my file" reaches the host whole,
    // as "/my file".
    listing = List(*client, "LIST -l my file");
    EXPECT_EQ(listing.Data, (TLines{"total 0", kDirA, kFileB}));
    listing = List(*client, "LIST");
    // "-la" reaches the host as switches "-la" and LsSwitches "la", and a bare LIST gives path "/"
    // with both empty.
    EXPECT_EQ(Asked(), (TLines{"/pub|LIST|-la|la", "/my file|LIST|-l|l", "/|LIST||"}));
}

TEST_F(ListingWire, NameListsAndTheirPreliminaryTexts) {
    host.Start();
    auto client = host.Login("user", "secret");
    TListing listing = List(*client, "NLST");
    EXPECT_EQ(listing.Preliminary, TLines{kFileList});
    EXPECT_EQ(listing.Data, (TLines{"A", "b.txt"}));
    EXPECT_EQ(listing.Final, TLines{kClosing});
    // Any switch turns NLST's preliminary text into the /bin/ls one.
    listing = List(*client, "NLST -1");
    EXPECT_EQ(listing.Preliminary, TLines{kBinLs});
    // NLST -l gives a long listing: "total 0" plus the A and b.txt lines, three in all.
    listing = List(*client, "NLST -l");
    EXPECT_EQ(listing.Data.size(), 3u);
    EXPECT_EQ(listing.Data[0], "total 0");
}

TEST_F(ListingWire, EplfStripsRecursionAndDosStyleDropsLongSwitches) {
    host.Server.DirFormat = ftpdfEPLF;
    host.Start();
    auto client = host.Login("user", "secret");
    // In EPLF the recursion switch R is taken out: the host sees "-lT" and LsSwitches "l". Only A
    // and b.txt appear, so the data has two lines.
    TListing listing = List(*client, "LIST -lRT");
    EXPECT_EQ(listing.Preliminary, TLines{kAboutToOpen});
    EXPECT_EQ(listing.Data.size(), 2u);
    EXPECT_EQ(listing.Data[0].substr(0, 2), "+m");
    listing = List(*client, "NLST");
    EXPECT_EQ(listing.Preliminary, TLines{kAboutToOpen});
    EXPECT_EQ(Asked(), (TLines{"/|LIST|-lT|l", "/|NLST||"}));
}

TEST_F(ListingWire, DosListingStyle) {
    TTimeZoneScope zone("UTC0");
    host.Server.DirFormat = ftpdfDOS;
    host.Start();
    auto client = host.Login("user", "secret");
    // The DOS lines show 24-hour 04:05 as 04:05AM and a <DIR> column. The dot entries are left out
    // even with -a.
    TListing listing = List(*client, "LIST -la");
    EXPECT_EQ(listing.Data, (TLines{"02-03-01  04:05AM       <DIR>          A",
                                    "02-03-01  04:05AM                    7 b.txt"}));
    // From "-la" only "l" reaches LsSwitches in DOS format.
    EXPECT_EQ(Asked(), TLines{"/|LIST|-la|l"});
}

// Without a passive channel, each of the three commands is refused 425 before the host is called,
// so nothing is recorded.
TEST_F(ListingWire, NoDataConnectionNoListing) {
    host.Start();
    auto client = host.Login("user", "secret");
    EXPECT_EQ(Ask(*client, "LIST"), TLines{"425 Can't open data connection."});
    EXPECT_EQ(Ask(*client, "NLST"), TLines{"425 Can't open data connection."});
    EXPECT_EQ(Ask(*client, "MLSD"), TLines{"425 Can't open data connection."});
    EXPECT_TRUE(Asked().empty());
}

TEST_F(ListingWire, HostFailureDiscardsTheDataChannel) {
    host.Start();
    auto client = host.Login("user", "secret");
    auto data = OpenPassiveData(*client);
    // The failed listing still uses up the opened channel, which is why the LIST right after it
    // gets 425.
    EXPECT_EQ(Ask(*client, "LIST /missing"), TLines{"450 /missing: No such file or directory"});
    EXPECT_EQ(Ask(*client, "LIST"), TLines{"425 Can't open data connection."});
    data = OpenPassiveData(*client);
    // The same host exception is answered 550 by MLSD, against 450 by LIST.
    EXPECT_EQ(Ask(*client, "MLSD /missing"), TLines{"550 /missing: No such file or directory"});
    EXPECT_EQ(Ask(*client, "MLSD"), TLines{"425 Can't open data connection."});
}

TEST_F(ListingWire, AFileIsListedUnderTheClientsNameAndAMissingPathFailsForGood) {
    TTimeZoneScope zone("UTC0");
    host.Start();
    auto client = host.Login("user", "secret");
    const std::string line = "-rw-rw-r--   1 root     root            7 Feb 03  2001 ";
    // As "ls" lists a file: its one line, without a "total" line.
    EXPECT_EQ(List(*client, "LIST sub/named.txt").Data, TLines{line + "sub/named.txt"});
    // The absolute path the client typed is kept too; a relative one is printed as typed, not
    // resolved.
    EXPECT_EQ(List(*client, "LIST -l /sub/named.txt").Data, TLines{line + "/sub/named.txt"});
    EXPECT_EQ(List(*client, "NLST sub/named.txt").Data, TLines{"sub/named.txt"});
    // STAT with a path sends the listing over the control connection as a 213 multi-line reply,
    // with no "total" line for a single file.
    EXPECT_EQ(Ask(*client, "STAT sub/named.txt"),
              (TLines{"213-File status okay; about to open data connection.",
                      line + "sub/named.txt", "213 End of Status"}));
    // Each command gets a fresh channel, and each failure leaves the next bare command at 425.
    for (const char* command : {"LIST", "NLST", "MLSD"}) {
        SCOPED_TRACE(command);
        auto data = OpenPassiveData(*client);
        EXPECT_EQ(Ask(*client, std::string(command) + " gone"),
                  TLines{"550 /gone: No such file or directory"});
        EXPECT_EQ(Ask(*client, command), TLines{"425 Can't open data connection."});
    }
    EXPECT_EQ(Ask(*client, "STAT gone"), TLines{"550 /gone: No such file or directory"});
}

// The host may spare itself each entry's status where the lines show
// nothing but names.
TEST_F(ListingWire, NamesAloneAreAskedForWhereTheLinesShowNothingElse) {
    // Records the command, the switches and whether NamesOnly was set, then adds one file so each
    // listing completes.
    host.Server.OnListDirectory = [this](TFTPServerContext&, const std::string&,
                                         TFTPListOutput& listing, const std::string& command,
                                         const std::string& switches) {
        Record(command + " " + switches + (listing.NamesOnly ? ": names" : ": all"));
        listing.AddEntry({"a.txt", ekFile});
    };
    host.Start();
    auto client = host.Login("user", "secret");
    for (const char* line : {"NLST", "NLST -a", "NLST -l", "LIST", "LIST -a", "MLSD"})
        EXPECT_EQ(List(*client, line).Final, TLines{kClosing}) << line;
    EXPECT_EQ(Ask(*client, "STAT .").back(), "213 End of Status");
    // Only NLST without -l asks for names alone; STAT . reaches the host with empty switches.
    EXPECT_EQ(Asked(), (TLines{"NLST : names", "NLST -a: names", "NLST -l: all", "LIST : all",
                               "LIST -a: all", "MLSD : all", "STAT : all"}));
}

TEST_F(ListingWire, WithoutTheListingEvent) {
    host.Server.OnListDirectory = nullptr;
    host.Start();
    auto anonymous = host.Connect();
    // Without the listing event, MLSD and MLST are unknown commands (500) even before login, where
    // other listing commands would get 530.
    EXPECT_EQ(Ask(*anonymous, "MLSD"), TLines{"500 'MLSD': command not understood."});
    EXPECT_EQ(Ask(*anonymous, "MLST x"), TLines{"500 'MLST x': command not understood."});
    auto client = host.Login("user", "secret");
    auto data = OpenPassiveData(*client);
    // LIST and STAT with a path are still recognised, but fail with 450.
    EXPECT_EQ(Ask(*client, "LIST"), TLines{"450 No OnListDirectory event found!"});
    EXPECT_EQ(Ask(*client, "STAT /"), TLines{"450 No OnListDirectory event found!"});
}

TEST_F(ListingWire, CustomListings) {
    host.Server.DirFormat = ftpdfCustom;
    host.Server.OnListDirectory = nullptr;
    host.Start();
    auto client = host.Login("user", "secret");
    auto data = OpenPassiveData(*client);
    // With the custom format and no custom event, LIST is refused 550 even though a data channel
    // is open.
    EXPECT_EQ(Ask(*client, "LIST"), TLines{"550 \"LIST\" Command not implemented."});
    // The server is stopped before the custom event is installed, then started again with a new
    // login.
    host.Stop();

    host.Server.OnCustomListDirectory = [](TFTPServerContext&, const std::string& path,
                                           TStringList& lines, const std::string& command,
                                           const std::string& switches) {
        lines.Add("custom " + path + " " + command + " " + switches);
    };
    host.Start();
    client = host.Login("user", "secret");
    // The custom event gets the resolved path "/dir", the command and the switches, and each line
    // it adds becomes one data line.
    TListing listing = List(*client, "NLST -x dir");
    EXPECT_EQ(listing.Data, TLines{"custom /dir NLST -x"});
}

TEST_F(ListingWire, MlsdAndMlst) {
    host.Start();
    auto anonymous = host.Connect();
    // MLSD before login gets 530.
    EXPECT_EQ(Ask(*anonymous, "MLSD"), TLines{"530 Not logged in."});
    auto client = host.Login("user", "secret");
    TListing listing = List(*client, "MLSD");
    EXPECT_EQ(listing.Preliminary, TLines{kAboutToOpen});
    // MLSD keeps the host's order, marks the dot entries as cdir and pdir, and drops the CRLF
    // name.
    EXPECT_EQ(listing.Data, (TLines{"type=cdir;size=0;modify=20010203040506; .",
                                    "type=pdir;size=0;modify=20010203040506; ..",
                                    "type=file;size=7;modify=20010203040506; b.txt",
                                    "type=dir;size=0;modify=20010203040506; A"}));
    // A bare MLSD lists the current directory, as MLST resolves its path.
    EXPECT_EQ(Ask(*client, "CWD sub")[0].substr(0, 3), "250");
    // Both results are ignored; only the recorded paths matter: "/sub/" with a trailing slash for
    // a bare MLSD, and "/sub/deeper".
    listing = List(*client, "MLSD");
    listing = List(*client, "MLSD deeper");
    // Without OnMLST, MLST falls back to the listing event for "/sub/b.txt" and sends every item
    // it returns. Each item is indented one space between 250-Begin and 250 End.
    EXPECT_EQ(Ask(*client, "MLST b.txt"),
              (TLines{"250-Begin", " type=cdir;size=0;modify=20010203040506; .",
                      " type=pdir;size=0;modify=20010203040506; ..",
                      " type=file;size=7;modify=20010203040506; b.txt",
                      " type=dir;size=0;modify=20010203040506; A", "250 End"}));
    EXPECT_EQ(Asked(),
              (TLines{"/|MLSD||", "/sub/|MLSD||", "/sub/deeper|MLSD||", "/sub/b.txt|MLST||"}));
}

TEST_F(ListingWire, MlstThroughItsOwnEvent) {
    // A host that names a named object by its path and the current
    // directory, which the engine hands as no path, by ".".
    host.Server.OnMLST = [](TFTPServerContext&, const std::string& path, TFTPListOutput& listing) {
        // No modification time is set, so the expected facts hold no modify entry.
        TFTPListOutputItem& item = listing.AddListItem();
        item.SetEntryName(path.empty() ? "." : path);
        item.EntryKind = path == "/" || path.empty() ? ekDirectory : ekFile;
        item.EntrySize = item.EntryKind == ekFile ? 1 : 0;
    };
    host.Start();
    auto client = host.Login("user", "secret");
    // "f" reaches the event as "/f", resolved against the root.
    EXPECT_EQ(Ask(*client, "MLST f"), (TLines{"250-Begin", " type=file;size=1; /f", "250 End"}));
    EXPECT_EQ(Ask(*client, "MLST /"), (TLines{"250-Begin", " type=dir;size=0; /", "250 End"}));
    // Without a path the object is the current directory.
    EXPECT_EQ(Ask(*client, "MLST"), (TLines{"250-Begin", " type=cdir;size=0; .", "250 End"}));
    // With OnMLST set, the listing event is never called for MLST.
    EXPECT_TRUE(Asked().empty());
}

TEST_F(ListingWire, StatForms) {
    TTimeZoneScope zone("UTC0");
    host.Start();
    auto client = host.Login("user", "secret");
    // A bare STAT answers 211 with no status lines when no OnStat event is set.
    EXPECT_EQ(Ask(*client, "STAT"), TLines{"211 End of Status"});
    EXPECT_EQ(Ask(*client, "STAT -la /"),
              (TLines{"213-File status okay; about to open data connection.", "total 0",
                      "drw-rw-r--   1 root     root          512 Feb 03  2001 .",
                      "drw-rw-r--   1 root     root          512 Feb 03  2001 ..", kDirA, kFileB,
                      "213 End of Status"}));
    // With a passive channel open, STAT with a path answers only 211 and does not call the host,
    // so only one request is recorded.
    auto data = OpenPassiveData(*client);
    EXPECT_EQ(Ask(*client, "STAT /"), TLines{"211 End of Status"});
    EXPECT_EQ(Asked(), TLines{"/|STAT|-la|la"});
}

TEST_F(ListingWire, StatWithStatusLinesAndSwitchedOff) {
    host.Server.OnStat = [](TFTPServerContext&, TStringList& lines) {
        lines.Add("  Connected");
        lines.Add("   Logged in");
    };
    // With STAT switched off, the test expects a bare STAT to get 550, while STAT with a path
    // still passes the login check (530 before login) and lists after login.
    host.Server.FTPSecurityOptions.DisableSTATCommand = true;
    host.Start();
    auto anonymous = host.Connect();
    EXPECT_EQ(Ask(*anonymous, "STAT"), TLines{"550 \"STAT\" Command not implemented."});
    EXPECT_EQ(Ask(*anonymous, "STAT /"), TLines{"530 Not logged in."});
    auto client = host.Login("user", "secret");
    EXPECT_EQ(Ask(*client, "STAT /").back(), "213 End of Status");
    auto data = OpenPassiveData(*client);
    // The OnStat lines are sent with their first line's leading spaces trimmed. The second line's
    // three leading spaces become six.
    EXPECT_EQ(Ask(*client, "STAT x"),
              (TLines{"211-Connected", "      Logged in", "211 End of Status"}));
}

TEST_F(ListingWire, StatDuringAListingAnswersAtOnce) {
    // A listing far larger than the socket buffers: the transfer stalls until
    // the client reads, and STAT is answered meanwhile.
    extraEntries = 100000;
    // About 100 bytes per name times 100000 entries gives roughly 10 MB, far beyond 64 KiB.
    extraPadding = 90;
    host.Start();
    auto client = host.Login("user", "secret");
    auto data = OpenPassiveData(*client);
    int small = 65536;
    // Shrinks the client's receive buffer on the data socket, so the server's sends block sooner
    // while nothing is read.
    setsockopt(data->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(Ask(*client, "NLST"), TLines{kFileList});
    EXPECT_EQ(Ask(*client, "STAT"), TLines{"211 End of Status"});
    // NOOP is sent before the data is read, so its reply must come after the 226 of the stalled
    // transfer.
    client->SendLine("NOOP");
    TLines lines = SplitLines(data->ReadUntilClose());
    // The name list holds A, b.txt and the 100000 extra names, 100002 lines; the dot entries and
    // the CRLF name are left out.
    ASSERT_EQ(lines.size(), 100002u);
    EXPECT_EQ(lines[0], "A");
    EXPECT_EQ(lines.back(), "file099999" + std::string(90, 'x'));
    EXPECT_EQ(client->ReadReply(), TLines{kClosing});
    EXPECT_EQ(client->ReadReply(), TLines{"200 NOOP Command successful."});
}

}  // namespace
