// File events for test servers: every FTP path is mapped beneath one root
// folder ("." and ".." segments resolved, never above the root) and the
// requests are carried out on the local files, with the texts a host gives
// when it refuses ("<path>: No such file or directory").
#pragma once

#include <string>

class TFTPServer;

// Assigns OnChangeDirectory, OnMakeDirectory, OnRemoveDirectory,
// OnDeleteFile, OnRenameFile, OnGetFileSize, OnGetFileDate,
// OnSetModifiedTime, OnRetrieveFile, OnStoreFile and OnCreateUniqueFile.
void InstallFileEvents(TFTPServer& server, const std::string& root);

// The FTP path with "." and ".." resolved, as an absolute FTP path.
std::string NormalFtpPath(const std::string& ftpPath);
// The local path of an FTP path beneath `root`.
std::string LocalPathOf(const std::string& root, const std::string& ftpPath);
