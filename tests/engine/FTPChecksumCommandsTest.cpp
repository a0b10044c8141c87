// Checksums over byte ranges, and the checksum and file-time commands over
// loopback against the test host.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FTPChecksumCommands.h"
#include "FTPCommon.h"
#include "FtpCommandTestKit.h"
#include "FtpTestHost.h"
#include "TestCaseLabel.h"
#include "TimeZoneScope.h"

namespace {

using TLines = std::vector<std::string>;

// Wraps test bytes in a memory stream so the range checksums run without files; each call gives
// the caller its own stream.
std::unique_ptr<TMemoryStream> StreamOf(const std::string& bytes) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    return stream;
}

// ---------------------------------------------------------------- vectors

struct TRangeCase {
    const char* Label;
    std::string Bytes;
    // Start and End are byte offsets with End exclusive; End 0 means the end of the stream, and an
    // End past the size stops at the size.
    int64_t Start;
    int64_t End;
    // Expected digests as upper-case hex: 8 digits for the CRC, 32 for the MD5.
    const char* Crc;
    const char* Md5;
};

// gtest prints parameters through this overload, so failing cases are named by their label instead
// of raw bytes.
void PrintTo(const TRangeCase& c, std::ostream* os) {
    *os << CaseLabel(c.Label);
}

class ChecksumRange : public ::testing::TestWithParam<TRangeCase> {};

TEST_P(ChecksumRange, KnownVectors) {
    const TRangeCase& c = GetParam();
    auto stream = StreamOf(c.Bytes);
    // Both checksums read the same stream, so each call must position itself at Start rather than
    // continue where the previous read stopped.
    EXPECT_EQ(CRC32OfRange(*stream, c.Start, c.End), c.Crc) << c.Label;
    EXPECT_EQ(MD5OfRange(*stream, c.Start, c.End), c.Md5) << c.Label;
}

// Digests of the nine bytes "123456789"; every case covering exactly those bytes inside padding
// must reproduce them.
const char* const kCrc123 = "CBF43926";
const char* const kMd5123 = "25F9E794323B453885F5181F1B624D0B";

// For "xx123456789yy" with 2 and 11 the range holds 11 - 2 = 9 bytes, indices 2 to 10; the range 1
// to 1 on "abc" is empty and must match the empty-input row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChecksumRange,
    ::testing::Values(
        TRangeCase{"whole text", "123456789", 0, 0, kCrc123, kMd5123},
        TRangeCase{"inner range", "xx123456789yy", 2, 11, kCrc123, kMd5123},
        TRangeCase{"from an offset to the end", "xx123456789", 2, 0, kCrc123, kMd5123},
        TRangeCase{"an end beyond the size stops at the end", "xx123456789", 2, 500, kCrc123,
                   kMd5123},
        TRangeCase{"empty", "", 0, 0, "00000000", "D41D8CD98F00B204E9800998ECF8427E"},
        TRangeCase{"abc", "abc", 0, 0, "352441C2", "900150983CD24FB0D6963F7D28E17F72"},
        TRangeCase{"an empty range", "abc", 1, 1, "00000000", "D41D8CD98F00B204E9800998ECF8427E"}));

TEST(ChecksumRange, LongStreamsAcrossBlocks) {
    // 1,000,000 times "a" (RFC 1321's test suite value).
    auto stream = StreamOf(std::string(1000000, 'a'));
    EXPECT_EQ(MD5OfRange(*stream, 0, 0), "7707D6AE4E027C70EEA2A935C2296F21");
    // End 0 and End equal to the size must give the same CRC over data that spans several read
    // blocks.
    EXPECT_EQ(CRC32OfRange(*stream, 0, 0), CRC32OfRange(*stream, 0, 1000000));
}

// A negative count raises EIntOverflow: 5 to 3 gives 3 - 5 = -2, and 11 to 0 on ten bytes means to
// the end, giving 10 - 11 = -1.
TEST(ChecksumRange, NegativeCountsOverflow) {
    auto stream = StreamOf("0123456789");
    EXPECT_THROW(CRC32OfRange(*stream, 5, 3), EIntOverflow);
    EXPECT_THROW(MD5OfRange(*stream, 11, 0), EIntOverflow);
}

// ---------------------------------------------------------------- wire

class TRecorder {
  public:
    // Server events run on server threads while the test reads the log, so each access holds the
    // mutex; Entries returns a copy.
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    TLines Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    TLines entries_;
};

class ChecksumWire : public ::testing::Test {
  protected:
    // Optional events are cleared, so a command that needs one answers as not implemented or
    // unknown unless its test installs it.
    ChecksumWire() : host({{"user", "secret"}}) {
        ClearOptionalEvents(host.Server);
        // Keys are absolute paths; relative names from the client arrive resolved against "/".
        files["/data.bin"] = "0123456789123456789";
        files["/my file.txt"] = "123456789";
        files["/b"] = "abc";
    }

    // Logs every request, found or not; a path missing from the map leaves the stream empty, which
    // the commands answer with a local-error reply (550 for XCRC, 504 for MD5).
    void WithChecksumEvents() {
        host.Server.OnCRCFile = [this](TFTPServerContext&, const std::string& path,
                                       std::unique_ptr<TStream>& stream) {
            record.Add("CRC " + path);
            auto found = files.find(path);
            if (found != files.end())
                stream = StreamOf(found->second);
        };
    }

    TFtpTestHost host;
    std::map<std::string, std::string> files;
    TRecorder record;
};

TEST_F(ChecksumWire, XcrcAndXmd5CoverTheSameBytes) {
    WithChecksumEvents();
    host.Start();
    auto client = host.Login("user", "secret");
    EXPECT_EQ(Ask(*client, "XCRC \"my file.txt\""), TLines{"250 CBF43926"});
    // "10 0" on "0123456789123456789" covers offset 10 to the end, "123456789"; "1 10" covers
    // indices 1 to 9, the same nine bytes.
    EXPECT_EQ(Ask(*client, "XCRC data.bin 10 0"), TLines{"250 CBF43926"});
    EXPECT_EQ(Ask(*client, "XMD5 data.bin 10 0"), TLines{"250 25F9E794323B453885F5181F1B624D0B"});
    EXPECT_EQ(Ask(*client, "XMD5 \"data.bin\" 1 10"),
              TLines{"250 25F9E794323B453885F5181F1B624D0B"});
    // The stream is opened before the range fails, so "5 3" is logged; "-1", the missing argument
    // and the empty name are refused before the event, which is why five data.bin commands leave
    // four log entries.
    EXPECT_EQ(Ask(*client, "XCRC data.bin 5 3"), TLines{"550 Integer overflow"});
    EXPECT_EQ(Ask(*client, "XCRC data.bin -1"), TLines{"550 Range check error"});
    EXPECT_EQ(Ask(*client, "XCRC"), TLines{"501 Error in parameters to XCRC"});
    EXPECT_EQ(Ask(*client, "XMD5 \"\" 1 2"), TLines{"501 Error in parameters to XMD5"});
    EXPECT_EQ(Ask(*client, "XCRC missing"),
              TLines{"550 Requested action aborted: local error in processing."});
    EXPECT_EQ(record.Entries(), (TLines{"CRC /my file.txt", "CRC /data.bin", "CRC /data.bin",
                                        "CRC /data.bin", "CRC /data.bin", "CRC /missing"}));
}

TEST_F(ChecksumWire, RefusalsLikeTheService) {
    host.Start();
    auto anonymous = host.Connect();
    // Before login XMD5 is unknown while XCRC answers 530; after login, with events cleared, XCRC
    // is not implemented and the other commands listed stay unknown.
    EXPECT_EQ(Ask(*anonymous, "XMD5 f"), TLines{"500 'XMD5 f': command not understood."});
    EXPECT_EQ(Ask(*anonymous, "XCRC f"), TLines{"530 Not logged in."});
    EXPECT_EQ(Ask(*anonymous, "COMB \"t\" \"a\""), TLines{"550 \"COMB\" Command not implemented."});
    EXPECT_EQ(Ask(*anonymous, "MFF Modify=20010203040506; f"),
              TLines{"500 'MFF Modify=20010203040506; f': command not understood."});
    auto client = host.Login("user", "secret");
    EXPECT_EQ(Ask(*client, "XCRC f"), TLines{"550 \"XCRC\" Command not implemented."});
    EXPECT_EQ(Ask(*client, "MFMT 20010203040506 f"),
              TLines{"500 'MFMT 20010203040506 f': command not understood."});
    EXPECT_EQ(Ask(*client, "MFCT 20010203040506 f"),
              TLines{"500 'MFCT 20010203040506 f': command not understood."});
    EXPECT_EQ(Ask(*client, "MMD5 f"), TLines{"500 'MMD5 f': command not understood."});
    EXPECT_EQ(Ask(*client, "MD5 f"), TLines{"500 'MD5 f': command not understood."});
}

TEST_F(ChecksumWire, Md5FromTheCacheOrTheStream) {
    WithChecksumEvents();
    // A non-empty digest from the cache is answered directly, so "cached" never opens a stream; an
    // empty one makes MD5 read the stream and pass the result to OnMD5Verify.
    host.Server.OnMD5Cache = [this](TFTPServerContext&, const std::string& path,
                                    std::string& digest) {
        if (path == "/cached")
            digest = "CACHEDDIGEST";
    };
    host.Server.OnMD5Verify = [this](TFTPServerContext&, const std::string& path,
                                     const std::string& digest) {
        record.Add("VERIFY " + path + " " + digest);
    };
    host.Start();
    auto client = host.Login("user", "secret");
    EXPECT_EQ(Ask(*client, "MD5 cached"), TLines{"251 CACHEDDIGEST"});
    EXPECT_EQ(Ask(*client, "MD5 b"), TLines{"251 900150983CD24FB0D6963F7D28E17F72"});
    EXPECT_EQ(Ask(*client, "MD5 none"),
              TLines{"504 Requested action aborted: local error in processing."});
    // Each name is echoed as it was sent, quotes included, next to its digest, with the pairs
    // joined by commas.
    EXPECT_EQ(
        Ask(*client, "MMD5 b, \"my file.txt\""),
        TLines{"252 b 900150983CD24FB0D6963F7D28E17F72,\"my file.txt\" " + std::string(kMd5123)});
    // One failing file fails the whole MMD5 with 504 and no partial list; the log shows b checked
    // and verified, then "none" missing.
    EXPECT_EQ(Ask(*client, "MMD5 b,none,cached"),
              TLines{"504 Requested action aborted: local error in processing."});
    // With no names MMD5 still answers 252.
    EXPECT_EQ(Ask(*client, "MMD5"), TLines{"252 Ok"});
    EXPECT_EQ(record.Entries(),
              (TLines{"CRC /b", "VERIFY /b 900150983CD24FB0D6963F7D28E17F72", "CRC /none", "CRC /b",
                      "VERIFY /b 900150983CD24FB0D6963F7D28E17F72", "CRC /my file.txt",
                      "VERIFY /my file.txt " + std::string(kMd5123), "CRC /b",
                      "VERIFY /b 900150983CD24FB0D6963F7D28E17F72", "CRC /none"}));
}

TEST_F(ChecksumWire, CombinePassesTheProcessedPaths) {
    host.Server.OnCombineFiles = [this](TFTPServerContext&, const std::string& target,
                                        TStringList& parts) {
        record.Add("COMB " + target + " <- " + parts.Join(" | "));
    };
    host.Start();
    auto client = host.Login("user", "secret");
    EXPECT_EQ(Ask(*client, "CWD /"), Ask(*client, "CWD /"));  // the current folder is "/"
    // The first quoted name is the target and the remaining quoted names become the parts, each
    // resolved against "/"; an unquoted target is refused with 501.
    EXPECT_EQ(Ask(*client, "COMB \"all.bin\" \"p 1\" \"p2\""),
              TLines{"250 File Operation Successful"});
    EXPECT_EQ(Ask(*client, "COMB \"all.bin\""), TLines{"250 File Operation Successful"});
    EXPECT_EQ(Ask(*client, "COMB \"all.bin\" rest"), TLines{"250 File Operation Successful"});
    EXPECT_EQ(Ask(*client, "COMB all.bin"), TLines{"501 Error in parameters to COMB"});
    EXPECT_EQ(record.Entries(),
              (TLines{"COMB /all.bin <- /p 1 | /p2", "COMB /all.bin <- ", "COMB /all.bin <- /"}));
}

TEST_F(ChecksumWire, FileTimesAndFacts) {
    // In this zone local time is UTC plus one hour, so the creation time logged in local form
    // reads 05 where the sent time reads 04.
    TTimeZoneScope zone("CET-1");
    host.Server.OnSetModifiedTime = [this](TFTPServerContext&, const std::string& path,
                                           TDateTime& time) {
        record.Add("MODIFY " + path + " " + FormatFactTime(true, time));
        // The event changes the time through its reference, and the echo shows the changed value:
        // 04:05:06 becomes 04:05:06.500.
        time += 0.5 / 86400.0;  // the host keeps half a second more
    };
    host.Server.OnSetCreationTime = [this](TFTPServerContext&, const std::string& path,
                                           TDateTime& time) {
        record.Add("CREATE " + path + " " + FormatFactTime(false, time));
    };
    host.Server.OnSiteCHMOD = [this](TFTPServerContext&, int32_t& mode, const std::string& path,
                                     bool&) { record.Add("CHMOD " + IntToStr(mode) + " " + path); };
    host.Start();
    auto client = host.Login("user", "secret");
    EXPECT_EQ(Ask(*client, "MFMT 20010203040506 my file"),
              TLines{"213 Modify=20010203040506.500 /my file"});
    EXPECT_EQ(Ask(*client, "MFCT 20010203040506 f"), TLines{"213 CreateTime=20010203040506 /f"});
    // Modify and Unix.mode are applied and echoed; Unix.owner has no event here and is left out of
    // the echo, and the event receives the mode printed as 755.
    EXPECT_EQ(Ask(*client, "MFF Modify=20010203040506;Unix.mode=0755;Unix.owner=bob; f"),
              TLines{"213 Modify=20010203040506.500;Unix.mode=0755; /f"});
    // A list holding only facts that cannot be set is refused with 504.
    EXPECT_EQ(Ask(*client, "MFF Unix.owner=bob;Perm=r; f"),
              TLines{"504 Error in parameters to MFF"});
    // Month 13 is not a valid time, so the command fails with a 550 code.
    EXPECT_EQ(Ask(*client, "MFMT 20011303040506 f").front().substr(0, 4), "550 ");
    EXPECT_EQ(record.Entries(),
              (TLines{"MODIFY /my file 20010203040506", "CREATE /f 20010203050506",
                      "MODIFY /f 20010203040506", "CHMOD 755 /f"}));
}

TEST_F(ChecksumWire, FactsTheHostRefusesAreNotReportedAsSet) {
    // Every refusable fact is asked with a fresh authorisation; a refused one
    // was not applied and is left out of the echo.
    host.Server.OnSetModifiedTime = [](TFTPServerContext&, const std::string&, TDateTime&) {};
    // Each refusable fact gets a fresh authorisation: the CHMOD event clears it, so the mode is
    // left out of the echo, while CHOWN leaves it set and the owner is echoed.
    host.Server.OnSiteCHMOD = [this](TFTPServerContext&, int32_t& mode, const std::string&,
                                     bool& authorised) {
        record.Add("CHMOD " + IntToStr(mode) + (authorised ? " asked" : " pre-refused"));
        authorised = false;
    };
    host.Server.OnSiteCHOWN = [this](TFTPServerContext&, std::string& owner, std::string&,
                                     const std::string&, bool& authorised) {
        record.Add("CHOWN " + owner + (authorised ? " asked" : " pre-refused"));
    };
    host.Start();
    auto client = host.Login("user", "secret");
    // The Modify event changes nothing, so the echo carries the time without the extra half
    // second.
    EXPECT_EQ(Ask(*client, "MFF Modify=20010203040506;Unix.mode=0755;Unix.owner=bob; f"),
              TLines{"213 Modify=20010203040506;Unix.owner=bob; /f"});
    // When the only fact is refused, nothing was applied and the answer is 553.
    EXPECT_EQ(Ask(*client, "MFF Unix.mode=0700; f"), TLines{"553 Permission denied."});
    EXPECT_EQ(record.Entries(), (TLines{"CHMOD 755 asked", "CHOWN bob asked", "CHMOD 700 asked"}));
}

}  // namespace
