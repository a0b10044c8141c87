// Path processing of client paths, the file-request dispatchers, and the
// commands on the current directory, directories and single files:
// CWD XCWD CDUP XCUP PWD XPWD MKD XMKD RMD XRMD DELE RNFR RNTO SIZE MDTM.
#include "FTPCommon.h"
#include "FTPServer.h"

// ------------------------------------------------------------ path processing

std::string TFTPServer::ToForwardSlashes(const std::string& path) const {
    // When BackslashSeparates is set, client backslashes become "/" before the path is resolved.
    if (BackslashSeparates()) {
        return BackslashesToSlashes(path);
    }
    return path;
}

std::string TFTPServer::MakeAbsoluteFtpPath(TFTPServerContext& context, const std::string& path) {
    // Outside custom mode the path is resolved against the session's CurrentDir with "/". In
    // custom mode OnCustomPathProcess may rewrite the text in place, and without that handler the
    // client's text is returned unchanged.
    if (PathProcessing != ftppCustom) {
        return ResolvePath(context.CurrentDir, ToForwardSlashes(path), '/');
    }
    std::string result = path;
    if (OnCustomPathProcess) {
        OnCustomPathProcess(context, result);
    }
    return result;
}

std::string TFTPServer::ParentDirMarker(TFTPServerContext& context) {
    // The marker is fed back through MakeAbsoluteFtpPath by its callers. In custom mode it has
    // already been processed by the custom handler here.
    switch (PathProcessing) {
        case ftppUnix:
            return "../";
        case ftppCustom:
            return MakeAbsoluteFtpPath(context, "..");
        default:
            return "..\\";
    }
}

// Custom mode is left as is. Otherwise exactly one trailing delimiter is dropped ("pub/" becomes
// "pub", "a//" becomes "a/"), and a path that ends up empty becomes "/".
std::string TFTPServer::StripTrailingDelimiter(const std::string& path) const {
    if (PathProcessing == ftppCustom) {
        return path;
    }
    std::string result = path;
    if (!result.empty()) {
        const char last = result.back();
        if (last == '/' || (last == '\\' && BackslashSeparates())) {
            result.pop_back();
        }
    }
    return result.empty() ? std::string("/") : result;
}

// ------------------------------------------------------------ dispatchers

void TFTPServer::FireChangeDirectory(TFTPServerContext& context, std::string& directory) {
    // The file-system component takes precedence over the event. With neither set nothing happens,
    // which is why the handlers check that before calling. `directory` is passed by reference, so
    // either one may rewrite it, and HandleCWD and HandleCDUP store the rewritten value.
    if (FTPFileSystem != nullptr) {
        FTPFileSystem->FsChangeDirectory(context, directory);
    } else if (OnChangeDirectory) {
        OnChangeDirectory(context, directory);
    }
}

void TFTPServer::FireMakeDirectory(TFTPServerContext& context, std::string& directory) {
    if (FTPFileSystem != nullptr) {
        FTPFileSystem->FsMakeDirectory(context, directory);
    } else if (OnMakeDirectory) {
        OnMakeDirectory(context, directory);
    }
}

void TFTPServer::FireRemoveDirectory(TFTPServerContext& context, std::string& directory) {
    if (FTPFileSystem != nullptr) {
        FTPFileSystem->FsRemoveDirectory(context, directory);
    } else if (OnRemoveDirectory) {
        OnRemoveDirectory(context, directory);
    }
}

void TFTPServer::FireDeleteFile(TFTPServerContext& context, const std::string& path) {
    if (FTPFileSystem != nullptr) {
        FTPFileSystem->FsDelete(context, path);
    } else if (OnDeleteFile) {
        OnDeleteFile(context, path);
    }
}

void TFTPServer::FireRenameFile(TFTPServerContext& context, const std::string& from,
                                const std::string& to) {
    if (FTPFileSystem != nullptr) {
        // The component is handed only the new name; the event receives both paths.
        FTPFileSystem->FsRename(context, to);
    } else if (OnRenameFile) {
        OnRenameFile(context, from, to);
    }
}

void TFTPServer::FireGetFileSize(TFTPServerContext& context, const std::string& path,
                                 int64_t& size) {
    // When nothing writes to `size`, the caller's value (-1 in HandleSIZE) is left, and HandleSIZE
    // treats it as a failure.
    if (FTPFileSystem != nullptr) {
        FTPFileSystem->FsFileSize(context, path, size);
    } else if (OnGetFileSize) {
        OnGetFileSize(context, path, size);
    }
}

void TFTPServer::FireGetFileDate(TFTPServerContext& context, const std::string& path,
                                 TDateTime& date) {
    if (FTPFileSystem != nullptr) {
        // The component answers in local time.
        FTPFileSystem->FsFileDate(context, path, date);
        // Subtracts today's offset to turn the component's local answer into UTC. The event's
        // value is used as it comes.
        date -= LocalUtcOffset();
    } else if (OnGetFileDate) {
        OnGetFileDate(context, path, date);
    }
}

void TFTPServer::FireSetModifiedTime(TFTPServerContext& context, const std::string& path,
                                     TDateTime& date) {
    if (FTPFileSystem != nullptr) {
        FTPFileSystem->FsSetModifiedTime(context, path, date);
    } else if (OnSetModifiedTime) {
        OnSetModifiedTime(context, path, date);
    }
}

void TFTPServer::FireFileExistCheck(TFTPServerContext& context, const std::string& path,
                                    bool& exists) {
    // Without a handler, `exists` keeps the caller's value.
    if (OnFileExistCheck) {
        OnFileExistCheck(context, path, exists);
    }
}

// ------------------------------------------------------------ commands

namespace {

// A quote inside the name is doubled, so that the client reads the whole
// name between the outer quotes.
std::string WorkingDirectoryText(const TFTPServerContext& context) {
    // For example, a directory a"b is sent as "a""b".
    return Format("\"%s\" is working directory.",
                  {TFTPServer::EchoText(DoubleQuotes(context.CurrentDir))});
}

}  // namespace

void TFTPServer::HandleCWD(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    // The delimiter is stripped before the ".." and "." tests, so "../" and "./" match as well.
    std::string path = StripTrailingDelimiter(command.ParamText);
    if (FTPFileSystem == nullptr && !OnChangeDirectory) {
        ReplyNotImplemented(command);
        return;
    }
    if (path == "..") {
        path = ParentDirMarker(context);
    } else if (path == ".") {
        path = context.CurrentDir;
    }
    // The change is fired before CurrentDir is stored. If the dispatcher throws, the assignment
    // never runs and the session stays in its old directory.
    path = CollapseDoubledSeparators(MakeAbsoluteFtpPath(context, path));
    FireChangeDirectory(context, path);
    context.CurrentDir = path;
    ReplyCommandSucceeded(command, 250);
}

void TFTPServer::HandleCDUP(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    // In custom mode the marker is already the handler's output for "..", and it passes through
    // MakeAbsoluteFtpPath a second time.
    std::string path = MakeAbsoluteFtpPath(context, ParentDirMarker(context));
    if (FTPFileSystem == nullptr && !OnChangeDirectory) {
        ReplyNotImplemented(command);
        return;
    }
    FireChangeDirectory(context, path);
    context.CurrentDir = path;
    // Unlike CWD, the 250 reply names the new working directory.
    command.Reply().SetReplyNumber(250, WorkingDirectoryText(context));
}

void TFTPServer::HandlePWD(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    command.Reply().SetReplyNumber(257, WorkingDirectoryText(context));
}

void TFTPServer::HandleMKD(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    // The trailing delimiter is stripped before resolving, so "new/" and "new" create the same
    // path.
    std::string path = MakeAbsoluteFtpPath(context, StripTrailingDelimiter(command.ParamText));
    if (FTPFileSystem == nullptr && !OnMakeDirectory) {
        ReplyNotImplemented(command);
        return;
    }
    FireMakeDirectory(context, path);
    // MKD answers 257 with fixed text rather than the quoted directory name.
    command.Reply().SetReplyNumber(257, "Requested file action okay, completed.");
}

void TFTPServer::HandleRMD(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    std::string path = MakeAbsoluteFtpPath(context, StripTrailingDelimiter(command.ParamText));
    if (FTPFileSystem == nullptr && !OnRemoveDirectory) {
        ReplyNotImplemented(command);
        return;
    }
    FireRemoveDirectory(context, path);
    command.Reply().SetReplyNumber(250, "Requested file action okay, completed.");
}

void TFTPServer::HandleDELE(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    // Checks LoggedIn directly and answers 550 itself, instead of leaving the reply to
    // RequireLogin.
    if (!context.LoggedIn) {
        command.Reply().SetReplyNumber(550, "Requested file action not taken.");
        return;
    }
    if (FTPFileSystem == nullptr && !OnDeleteFile) {
        ReplyNotImplemented(command);
        return;
    }
    // The path is resolved without stripping a trailing delimiter.
    FireDeleteFile(context, MakeAbsoluteFtpPath(context, command.ParamText));
    command.Reply().SetReplyNumber(250, "Requested file action okay, completed.");
}

void TFTPServer::HandleRNFR(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    if (FTPFileSystem == nullptr && !OnRenameFile) {
        ReplyNotImplemented(command);
        return;
    }
    command.Reply().SetReplyNumber(350, "Requested file action pending further information.");
    // The resolved source is kept in the session until RNTO uses it.
    context.RenameFromPath = MakeAbsoluteFtpPath(context, command.ParamText);
}

void TFTPServer::HandleRNTO(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    if (FTPFileSystem == nullptr && !OnRenameFile) {
        ReplyNotImplemented(command);
        return;
    }
    // Without a new name there is nothing to rename to: the empty text
    // would name the current folder.
    if (command.ParamText.empty()) {
        command.Reply().SetReplyNumber(501, Format(kParametersError, {"RNTO"}));
        return;
    }
    // Without a source there is nothing to rename: the host is not asked
    // to rename from an empty path.
    if (context.RenameFromPath.empty()) {
        command.Reply().SetReplyNumber(503, "Bad sequence of commands.");
        return;
    }
    // RenameFromPath is left set after the rename, so a later RNTO without a new RNFR uses the
    // same source again.
    FireRenameFile(context, context.RenameFromPath,
                   MakeAbsoluteFtpPath(context, command.ParamText));
    // The reply number is set with empty text, and then any text lines left on the reply are
    // cleared.
    command.Reply().SetReplyNumber(250, "");
    command.Reply().Text.Clear();
}

void TFTPServer::HandleSIZE(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    if (FTPFileSystem == nullptr && !OnGetFileSize) {
        ReplyCommandUnavailable(command);
        return;
    }
    // -1 marks "no size reported"; 0 is a valid size.
    int64_t size = -1;
    FireGetFileSize(context, MakeAbsoluteFtpPath(context, command.ParamText), size);
    if (size >= 0) {
        command.Reply().SetReplyNumber(213, IntToStr(size));
    } else {
        ReplyLocalError(command);
    }
}

void TFTPServer::HandleMDTM(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    // This check comes before the login check, so a client that is not logged in still gets the
    // unavailable reply when neither source is set.
    if (FTPFileSystem == nullptr && !OnGetFileDate) {
        ReplyCommandUnavailable(command);
        return;
    }
    if (!context.RequireLogin(command)) {
        return;
    }
    std::string rest;
    // For "20240101120000 file.txt", `word` is the stamp and `rest` the file name.
    const std::string word = SplitOff(command.ParamText, " ", rest);
    if (IsValidMdtmStamp(word)) {
        bool exists = false;
        // The existence check uses the whole parameter, so a file whose name really is
        // "20240101120000 file.txt" has its date read rather than set.
        FireFileExistCheck(context, MakeAbsoluteFtpPath(context, command.ParamText), exists);
        if (!exists) {
            // Setting a time that nothing stores would report a change that
            // did not happen.
            if (FTPFileSystem == nullptr && !OnSetModifiedTime) {
                ReplyNotImplemented(command);
                return;
            }
            const std::string path = MakeAbsoluteFtpPath(context, rest);
            // ParseMdtmStamp returns UTC: the stamp's zone is applied if it has one, and the
            // server's local offset otherwise.
            TDateTime stamp = ParseMdtmStamp(word);
            FireSetModifiedTime(context, path, stamp);
            command.Reply().SetReplyNumber(253, "Date/time changed okay.");
            return;
        }
    }
    TDateTime date = 0.0;
    FireGetFileDate(context, MakeAbsoluteFtpPath(context, command.ParamText), date);
    // A date of 0 or below counts as not found. The answer is a fact stamp with milliseconds when
    // they are not zero.
    if (date > 0.0) {
        command.Reply().SetReplyNumber(213, FormatFactTime(true, date));
    } else {
        ReplyLocalError(command);
    }
}
