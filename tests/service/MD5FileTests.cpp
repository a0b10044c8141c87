#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "MD5.h"
#include "MD5Api.h"
#include "TempDir.h"

namespace {

struct DigestCase {
    std::string input;
    std::string hex;
};

// The test suite of RFC 1321, appendix A.5.
const DigestCase kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5, Rfc1321VectorsInOneCallAndInPiecesOfEverySize) {
    for (const auto& c : kRfc1321) {
        EXPECT_EQ(MD5BufferHex(c.input), c.hex) << c.input;
        // Feeding the same bytes in uneven pieces crosses every buffer edge.
        for (size_t piece = 1; piece <= 65; piece += 7) {
            MD5Context context;
            MD5Init(context);
            for (size_t at = 0; at < c.input.size(); at += piece)
                MD5Update(context, c.input.data() + at, std::min(piece, c.input.size() - at));
            TMD5Digest digest;
            MD5Final(context, digest);
            EXPECT_EQ(MD5DigestToHex(digest), c.hex) << c.input << " in pieces of " << piece;
        }
    }
}

TEST(MD5, PaddingAtTheBlockEdges) {
    // 55, 56 and 64 bytes: the length fits, just fails to fit, and a whole
    // block of padding follows (values from md5sum).
    EXPECT_EQ(MD5BufferHex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(MD5BufferHex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(MD5BufferHex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(MD5File, WholeFilesAndFailures) {
    TTempDir folder;
    WriteFileText(folder / "empty", "");
    WriteFileText(folder / "abc", "abc");
    EXPECT_EQ(MD5FileHex(folder / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MD5FileHex(folder / "abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Not a digest of anything: a missing file, a folder.
    TMD5Digest digest;
    EXPECT_FALSE(MD5File(folder / "missing", digest));
    EXPECT_FALSE(MD5File(folder.Path(), digest));
    EXPECT_EQ(MD5FileHex(folder / "missing"), "");
    // A descriptor that cannot be read is a failure, not the empty digest.
    int fd = open((folder / "abc").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(MD5FileDescriptor(fd, digest));
    close(fd);
}

TEST(MD5File, SparseFileOfFiveGibibytesWithDataBeyondFourGibibytes) {
    TTempDir folder;
    const std::string path = folder / "sparse";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const int64_t gib = int64_t(1) << 30;
    ASSERT_EQ(ftruncate(fd, 5 * gib), 0);
    const std::string beyond = "beyond four gibibytes";
    ASSERT_EQ(pwrite(fd, beyond.data(), beyond.size(), 4 * gib + 17),
              static_cast<ssize_t>(beyond.size()));
    ASSERT_EQ(pwrite(fd, "end", 3, 5 * gib - 3), 3);
    // The caller's offset survives the digest.
    ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
    TMD5Digest digest;
    ASSERT_TRUE(MD5FileDescriptor(fd, digest));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123);
    close(fd);
    // Value from md5sum over the same file.
    EXPECT_EQ(MD5DigestToHex(digest), "ee81f3fbd02b52dd94468b3a1dcd84f8");
}

}  // namespace
