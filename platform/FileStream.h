// File streams with share modes.
//
// Every TFileStream states what it does (read, write) and what it lets other
// openers of the same file do (share read, share write). Opens are checked
// both ways against the streams already open on that file (same device and
// inode) in this process: an open that the others do not share, or that does
// not share what they do, fails with EFOpenError / EFCreateError and leaves
// the file untouched (fmCreate truncates only after the check passed). No
// stream shares deletion, so DeleteFileShared and RenameFileShared refuse a
// file while any stream is open on it: a rename or delete during an upload
// fails instead of losing data.
//
// Streams are over regular files only; sizes and positions are 64-bit.
#pragma once

#include <cstdint>
#include <string>

#include "Streams.h"

// Access (low nibble) and sharing (second nibble) of a file open; fmCreate
// makes or empties the file and opens it for reading and writing. Without a
// share mode (fmShareCompat) nothing is shared, as with fmShareExclusive.
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// "Cannot open file "<name>". <reason>"
class EFOpenError : public EStreamError {
  public:
    explicit EFOpenError(const std::string& message) : EStreamError(message) {}
};
// "Cannot create file "<name>". <reason>"
class EFCreateError : public EStreamError {
  public:
    explicit EFCreateError(const std::string& message) : EStreamError(message) {}
};

// The reason given for an open that the share modes refuse.
extern const char* const SSharingViolation;

class TFileStream : public TStream {
  public:
    // Opens `fileName` with `mode` (access | share, or fmCreate | share).
    TFileStream(const std::string& fileName, uint16_t mode);
    // Adopts `fd`, an open descriptor of a regular file (closed by the stream,
    // also when this constructor fails). The access is the descriptor's own;
    // the share mode comes from `mode`; with fmCreate the file is emptied once
    // the share check passed, so open it without O_TRUNC. `fileName` is only
    // used in messages.
    TFileStream(int fd, uint16_t mode, const std::string& fileName);
    // Opens `relativePath` beneath the folder `dirFd` with openat2 and the
    // RESOLVE_* flags `resolve` (for example RESOLVE_BENEATH |
    // RESOLVE_NO_MAGICLINKS), the share check and the open done as one step.
    TFileStream(int dirFd, const std::string& relativePath, uint16_t mode, uint64_t resolve);
    ~TFileStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t size) override;
    int64_t Size() override;
    int FileDescriptor() const override { return fd_; }

    const std::string& FileName() const { return fileName_; }

  private:
    void Adopt(int fd, uint16_t mode, bool createError);

    std::string fileName_;
    int fd_ = -1;
    uint64_t shareId_ = 0;  // entry in the share table, 0 when none
};

// Deletes a file unless a stream is open on it. False with errno set
// (EBUSY while the file is open, else the system's reason).
bool DeleteFileShared(const std::string& path);
// The same for `name` relative to the folder `dirFd` (no link is followed
// in the last component).
bool DeleteFileSharedAt(int dirFd, const std::string& name);
// Renames (moves) `from` to `to` unless a stream is open on `from`; never
// replaces an existing `to` (EEXIST). False with errno set.
bool RenameFileShared(const std::string& from, const std::string& to);
bool RenameFileSharedAt(int fromDirFd, const std::string& from, int toDirFd, const std::string& to);
// Whether a stream of this process is open on the file at `path`.
bool IsFileOpenShared(const std::string& path);
