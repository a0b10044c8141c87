/*
 * Checks a file stream that gives POSIX files share modes. An open records its share flags against
 * the file itself rather than its name. A later open that conflicts in either direction is refused
 * with a sharing-violation error and leaves the file untouched. While a stream is open, the shared
 * delete and rename helpers refuse with EBUSY. Opens relative to a folder descriptor stay beneath
 * it, and sizes and positions use 64 bits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "FileStream.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

class FileStreamTest : public ::testing::Test {
  protected:
    // Every test starts from the 16-byte "original content", the size the share test expects after
    // a refused open.
    void SetUp() override { WriteFileText(path_, "original content"); }

    TTempDir temp_{"filestream"};
    const std::string dir_ = temp_.Path();
    const std::string path_ = dir_ + "/data.bin";
};

struct ShareCase {
    const char* name;
    uint16_t first;
    uint16_t second;
    bool secondOpens;
};

// The first stream stays open while the second is tried. A mode with no share flag, such as plain
// fmOpenRead or fmCreate, behaves as exclusive. fmCreate with fmShareDenyNone coexists with a
// sharing reader.
const ShareCase shareCases[] = {
    {"deny-write reader vs writer", fmOpenRead | fmShareDenyWrite, fmOpenWrite | fmShareDenyNone,
     false},
    {"deny-write reader vs deny-write reader", fmOpenRead | fmShareDenyWrite,
     fmOpenRead | fmShareDenyWrite, true},
    {"deny-write reader vs sharing reader", fmOpenRead | fmShareDenyWrite,
     fmOpenRead | fmShareDenyNone, true},
    {"sharing writer vs deny-write reader", fmOpenReadWrite | fmShareDenyNone,
     fmOpenRead | fmShareDenyWrite, false},
    {"sharing writer vs sharing reader", fmOpenWrite | fmShareDenyNone,
     fmOpenRead | fmShareDenyNone, true},
    {"exclusive writer vs sharing reader", fmOpenWrite | fmShareExclusive,
     fmOpenRead | fmShareDenyNone, false},
    {"compat open is exclusive", fmOpenRead, fmOpenRead | fmShareDenyNone, false},
    {"deny-read writer vs reader", fmOpenWrite | fmShareDenyRead, fmOpenRead | fmShareDenyNone,
     false},
    {"deny-read writer vs sharing writer", fmOpenWrite | fmShareDenyRead,
     fmOpenWrite | fmShareDenyNone, true},
    {"create vs reader", fmCreate, fmOpenRead | fmShareDenyNone, false},
    {"sharing reader vs exclusive create", fmOpenRead | fmShareDenyNone, fmCreate, false},
    {"sharing reader vs sharing create", fmOpenRead | fmShareDenyNone, fmCreate | fmShareDenyNone,
     true},
};

TEST_F(FileStreamTest, ShareModesAreCheckedBothWays) {
    for (const ShareCase& c : shareCases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each row because rows that create truncate the file.
        WriteFileText(path_, "original content");
        auto first = std::make_unique<TFileStream>(path_, c.first);
        std::unique_ptr<TFileStream> second;
        try {
            second = std::make_unique<TFileStream>(path_, c.second);
        } catch (const EStreamError& e) {
            EXPECT_NE(std::string(e.what()).find(SSharingViolation), std::string::npos);
        }
        EXPECT_EQ(second != nullptr, c.secondOpens);
        // Skipped when the first open is fmCreate, since that open already emptied the file.
        if (c.first != fmCreate && !c.secondOpens) {
            // A refused create must not have emptied the file.
            EXPECT_EQ(first->Size(), 16);
        }
        // Closes the second before the first, so no registration is left for the re-open check.
        second.reset();
        first.reset();
        // Once the first stream is gone the second open always works.
        TFileStream again(path_, c.second);
    }
}

TEST_F(FileStreamTest, ARefusedCreateLeavesTheFileWhole) {
    TFileStream reader(path_, fmOpenRead | fmShareDenyWrite);
    try {
        TFileStream writer(path_, fmCreate);
        FAIL() << "create allowed";
    } catch (const EFCreateError& e) {
        // The message gives the path in quotes, then the sharing text. The unchanged content
        // checked next shows the share check comes before truncation.
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create file \"" + path_ + "\". " + SSharingViolation);
    }
    EXPECT_EQ(ReadFileText(path_), "original content");
}

TEST_F(FileStreamTest, SharingFollowsTheFileNotTheName) {
    std::string other = dir_ + "/hardlink.bin";
    // The hard link gives the same file a second name. The refused write through it shows
    // registration follows the file.
    ASSERT_EQ(link(path_.c_str(), other.c_str()), 0);
    TFileStream reader(path_, fmOpenRead | fmShareDenyWrite);
    EXPECT_THROW(TFileStream(other, fmOpenWrite | fmShareDenyNone), EFOpenError);
    int fd = open(other.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The adopting constructor owns the descriptor even when it throws. F_GETFD returning -1
    // proves it was closed.
    EXPECT_THROW(TFileStream(fd, fmShareDenyNone, other), EFOpenError);  // fd closed by it
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(FileStreamTest, DeleteAndRenameOfAnOpenFileAreRefused) {
    std::string moved = dir_ + "/moved.bin";
    {
        TFileStream upload(path_, fmCreate);
        upload.WriteBuffer("partial", 7);
        EXPECT_TRUE(IsFileOpenShared(path_));
        // While the create stream is open, rename and delete fail with EBUSY, and so do the
        // variants relative to a folder descriptor.
        EXPECT_FALSE(RenameFileShared(path_, moved));
        EXPECT_EQ(errno, EBUSY);
        EXPECT_FALSE(DeleteFileShared(path_));
        EXPECT_EQ(errno, EBUSY);
        int dirFd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_FALSE(DeleteFileSharedAt(dirFd, "data.bin"));
        EXPECT_FALSE(RenameFileSharedAt(dirFd, "data.bin", dirFd, "moved.bin"));
        close(dirFd);
        // Writing continues at position 7 after the refusals, so they did not disturb the stream.
        upload.WriteBuffer(" and the rest", 13);
    }
    EXPECT_FALSE(IsFileOpenShared(path_));
    EXPECT_EQ(ReadFileText(path_), "partial and the rest");

    WriteFileText(moved, "in the way");
    // Rename does not overwrite: an existing target gives EEXIST and keeps its content.
    EXPECT_FALSE(RenameFileShared(path_, moved));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFileText(moved), "in the way");
    ASSERT_TRUE(DeleteFileShared(moved));
    ASSERT_TRUE(RenameFileShared(path_, moved));
    EXPECT_EQ(ReadFileText(moved), "partial and the rest");
    EXPECT_TRUE(DeleteFileShared(moved));
    EXPECT_FALSE(fs::exists(moved));
    // Deleting a missing file fails with ENOENT.
    EXPECT_FALSE(DeleteFileShared(moved));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileStreamTest, OpenErrorsNameTheFileAndTheReason) {
    std::string missing = dir_ + "/missing";
    try {
        TFileStream s(missing, fmOpenRead | fmShareDenyWrite);
        FAIL();
    } catch (const EFOpenError& e) {
        // The reason is the system's text for the errno after the quoted path.
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file \"" + missing + "\". No such file or directory");
    }
    EXPECT_THROW(TFileStream(dir_, fmOpenRead | fmShareDenyNone), EFOpenError);
    // A create under a missing folder raises the create error, not the open error.
    EXPECT_THROW(TFileStream(dir_ + "/no/such/dir/f", fmCreate), EFCreateError);
    // The failed opens left nothing registered.
    TFileStream exclusive(path_, fmOpenReadWrite | fmShareExclusive);
}

TEST_F(FileStreamTest, AdoptedDescriptorTruncatesOnlyAfterTheCheck) {
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Adopted with fmCreate: the descriptor is kept as is, and the file is emptied only after the
    // share check passes.
    TFileStream stream(fd, fmCreate, path_);
    EXPECT_EQ(stream.FileDescriptor(), fd);
    EXPECT_EQ(stream.Size(), 0);
    stream.WriteBuffer("abc", 3);
    EXPECT_EQ(ReadFileText(path_), "abc");
}

TEST_F(FileStreamTest, OpenBeneathAFolderStaysInside) {
    fs::create_directories(dir_ + "/root/sub");
    WriteFileText(dir_ + "/root/sub/in.txt", "inside");
    WriteFileText(dir_ + "/outside.txt", "secret");
    ASSERT_EQ(symlink("../outside.txt", (dir_ + "/root/link").c_str()), 0);
    int rootFd = open((dir_ + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    // Resolution may not leave rootFd, either through ".." or through a symlink pointing out, and
    // may not follow magic links.
    const uint64_t beneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    {
        TFileStream in(rootFd, "sub/in.txt", fmOpenRead | fmShareDenyWrite, beneath);
        std::string got(6, '\0');
        in.ReadBuffer(got.data(), 6);
        EXPECT_EQ(got, "inside");
        // Refused because the deny-write reader above is still open. The braces close it before
        // the next checks.
        EXPECT_THROW(TFileStream(rootFd, "sub/in.txt", fmOpenWrite | fmShareDenyNone, beneath),
                     EFOpenError);
    }
    EXPECT_THROW(TFileStream(rootFd, "../outside.txt", fmOpenRead | fmShareDenyNone, beneath),
                 EFOpenError);
    EXPECT_THROW(TFileStream(rootFd, "link", fmOpenRead | fmShareDenyNone, beneath), EFOpenError);
    {
        // Creating beneath the folder works and lands in root/sub.
        TFileStream created(rootFd, "sub/new.txt", fmCreate, beneath);
        created.WriteBuffer("new", 3);
    }
    EXPECT_EQ(ReadFileText(dir_ + "/root/sub/new.txt"), "new");
    close(rootFd);
}

TEST_F(FileStreamTest, SizesAndPositionsAreSixtyFourBits) {
    // 5 << 30 is 5368709120, beyond a 32-bit size.
    const int64_t fiveGiB = int64_t{5} << 30;
    TFileStream stream(path_, fmCreate);
    stream.SetSize(fiveGiB);  // sparse
    EXPECT_EQ(stream.Size(), fiveGiB);
    // Seek returns the new absolute position, one byte before the end.
    EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soEnd), fiveGiB - 1);
    stream.WriteBuffer("z", 1);
    EXPECT_EQ(stream.Position(), fiveGiB);
    stream.SetPosition(fiveGiB - 1);
    char c = 0;
    stream.ReadBuffer(&c, 1);
    EXPECT_EQ(c, 'z');
    // Reading at the end returns 0 bytes.
    EXPECT_EQ(stream.Read(&c, 1), 0);
    // Shrinking below the position of 5 GiB pulls the position back to the new size, 10.
    stream.SetSize(10);
    EXPECT_EQ(stream.Position(), 10);
}

}  // namespace
