// The file-system component an FTP server may use in place of its file events.
// It has no behaviour of its own: a descendant implements every operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "RunTime.h"
#include "Streams.h"

// The context type is only declared here, and every operation takes the context it works for, so
// one file-system instance can serve any connection.
class TFTPServerContext;
class TFTPListOutput;

// Every operation is pure virtual, and copying is deleted, so the server reaches a descendant only
// through a pointer. Where the server holds one (FTPFileSystem), the checksum, time and combine
// commands call it in place of their events.
class TFTPBaseFileSystem {
  public:
    TFTPBaseFileSystem() = default;
    virtual ~TFTPBaseFileSystem() = default;
    TFTPBaseFileSystem(const TFTPBaseFileSystem&) = delete;
    TFTPBaseFileSystem& operator=(const TFTPBaseFileSystem&) = delete;

    // The directory comes by non-const reference, so an implementation can write back a different
    // name for the caller to use.
    virtual void FsChangeDirectory(TFTPServerContext& context, std::string& directory) = 0;
    virtual void FsFileSize(TFTPServerContext& context, const std::string& fileName,
                            int64_t& size) = 0;
    virtual void FsFileDate(TFTPServerContext& context, const std::string& fileName,
                            TDateTime& date) = 0;
    virtual void FsListDirectory(TFTPServerContext& context, const std::string& path,
                                 TFTPListOutput& listing, const std::string& command,
                                 const std::string& switches) = 0;
    // The old name is the connection's RenameFromPath.
    virtual void FsRename(TFTPServerContext& context, const std::string& newName) = 0;
    virtual void FsDelete(TFTPServerContext& context, const std::string& path) = 0;
    virtual void FsRetrieve(TFTPServerContext& context, const std::string& fileName,
                            std::unique_ptr<TStream>& stream) = 0;
    virtual void FsStore(TFTPServerContext& context, const std::string& fileName, bool append,
                         std::unique_ptr<TStream>& stream) = 0;
    virtual void FsMakeDirectory(TFTPServerContext& context, std::string& directory) = 0;
    virtual void FsRemoveDirectory(TFTPServerContext& context, std::string& directory) = 0;
    // The date comes by reference; MFMT and MFF echo whatever time the implementation leaves in
    // it.
    virtual void FsSetModifiedTime(TFTPServerContext& context, const std::string& fileName,
                                   TDateTime& date) = 0;
    // Leaving `stream` null makes XCRC and XMD5 reply with a local error, and makes MD5 and MMD5
    // reply 504.
    virtual void FsChecksumStream(TFTPServerContext& context, const std::string& fileName,
                                  std::unique_ptr<TStream>& stream) = 0;
    // The target and every part arrive as absolute FTP paths, with the parts in the order COMB
    // quoted them.
    virtual void FsCombineFiles(TFTPServerContext& context, const std::string& targetFileName,
                                TStringList& parts) = 0;
};
