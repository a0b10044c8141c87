// The service module's answers to the FTP server's file-system and login
// events, and the purge of stale login records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "EventLogWriter.h"
#include "FTPListOutput.h"
#include "FileOperations.h"
#include "FileStream.h"
#include "FtpPathMapping.h"
#include "QuaylonService.h"

namespace {

const char* const kNoSuchFile = "%s: No such file or directory";
const char* const kNotADirectory = "%s: Not a directory";
const char* const kDeleteFailed = "%s: Erreur lors de la suppression du fichier";
const char* const kSizeUnavailable = "%s: File not avalaible yet";
const char* const kCannotMakeDirectory = "%s: Cannot make directory here";
const char* const kCannotRemoveDirectory = "%s: Cannot remove directory here";
const char* const kRenameWhileRemoved = "%s: Cannot rename a folder while it is being removed";
const char* const kCannotRenameRoot = "%s: Cannot rename the root folder";
const char* const kCannotRenameSpecial =
    "%s: Cannot rename a special file (FIFO, device or socket)";
const char* const kRetrieveUnavailable = "%s: No such file or directory, or file not avalaible yet";
const char* const kStoreUnavailable = "%s: Parent directory doesn't exists, or file currently busy";

[[noreturn]] void Refuse(const char* pattern, const std::string& path) {
    throw EFTPServerException(Format(pattern, {PrintableText(path)}));
}

// The file layer's message for an open that failed before a stream existed,
// naming the client's FTP path. A link that leads out of the root (EXDEV)
// is one the user may not follow.
[[noreturn]] void RaiseOpenError(const std::string& ftpPath, int error) {
    throw EFOpenError("Cannot open file \"" + PrintableText(ftpPath) + "\". " +
                      std::strerror(error == EXDEV ? EACCES : error));
}

// A path that names nothing: a failure for good, also for a listing.
[[noreturn]] void RefuseMissing(const std::string& path) {
    throw EFTPPathNotFound(Format(kNoSuchFile, {PrintableText(path)}));
}

// The system's reason as a reply tells it; a file that another transfer
// holds is "in use".
std::string FailureReason(int error) {
    return error == EBUSY ? SSharingViolation : std::strerror(error == 0 ? EIO : error);
}

// Whether an open failed because the user has no such file: it is missing,
// or it lies through a link out of the root, beyond which the user sees
// nothing.
bool IsMissing(int error) {
    return error == ENOENT || error == ENOTDIR || error == EXDEV;
}

// Opens `path` beneath its root for a transfer: regular files only, so that
// neither a FIFO nor a device is ever opened for a client (EISDIR for a
// folder, EPERM for anything else that is not a regular file).
int OpenForTransfer(const TLocalPath& path, int flags, mode_t mode = 0) {
    TFileHandle root = OpenRootDirectory(path.Root);
    if (!root)
        return -1;
    int fd = OpenBeneathAt(root.Get(), path.Relative(), flags | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::string TQuaylonService::ConnectionPrefix(TFTPServerContext& context) const {
    std::string peer = context.Connection() ? context.Control().PeerIP() : std::string();
    return " " + context.LoginUser + " via l'IP " + peer;
}

TLocalPath TQuaylonService::MapPath(TFTPServerContext& context, const std::string& path,
                                    const char* errorPattern) {
    auto* client = dynamic_cast<TFtpClient*>(context.Data.get());
    // Without a root folder there is nothing a path could be mapped onto.
    if (!client || client->RootPath.empty())
        throw EFTPServerException("Root Path non déclaré pour l'utilisateur " +
                                  PrintableText(context.LoginUser));
    if (HasControlCharacters(path) || HasControlCharacters(context.CurrentDir))
        Refuse(errorPattern, path);
    return FtpPathToLocalPath(client->RootPath, context.CurrentDir, path);
}

TLocalPath TQuaylonService::MapTarget(TFTPServerContext& context, const std::string& path,
                                      const char* errorPattern) {
    // The empty text would map onto the current folder, which the client
    // did not name.
    if (path.empty())
        Refuse(errorPattern, path);
    return MapPath(context, path, errorPattern);
}

void TQuaylonService::LogListing(TFTPServerContext& context, const TLocalPath& local) {
    Log(" DirList " + static_cast<TFtpClient&>(*context.Data).RootPath);
    LogIfOn(" DirList " + local.Text());
}

// ---------------------------------------------------------------- connections

void TQuaylonService::FTPServerConnect(TContext&) {
    LogIfOn(" Connexion en cours");
}

void TQuaylonService::FTPServerDisconnect(TContext& context) {
    auto* ftp = dynamic_cast<TFTPServerContext*>(&context);
    std::string user = ftp ? ftp->LoginUser : std::string();
    LogIfOn(" Déconnexion de : " + user);
    if (!user.empty()) {
        UserManager1.Accounts().WithAccount(user, [](TUserAccount& account) {
            account.Attributes.SetValue("timestampconnexion", "");
            account.Attributes.SetValue("handleconnexion", "");
        });
    }
    context.Data.reset();
}

void TQuaylonService::FTPServerStatus(const std::string& text) {
    LogIfOn(" " + text);
}

void TQuaylonService::TimeServer1Status(const std::string& text) {
    LogIfOn(" Serveur de temps : " + text);
}

// ---------------------------------------------------------------- login

std::string TQuaylonService::LoginStamp(TDateTime local) {
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(local, year, month, day, hour, minute, second, msec);
    return Format("%d%.2d%.2d%.2d%.2d%.2d%.2d", {year, month, day, hour, minute, second, msec});
}

void TQuaylonService::UserManager1AfterAuthentication(TCustomUserManager&,
                                                      const std::string& AUsername,
                                                      std::string& VPassword, uint32_t& VUserHandle,
                                                      int32_t&) {
    auto account = UserManager1.Accounts().FindAccount(AUsername);
    // The manager matched without regard to case; the password must match
    // exactly.
    if (!account || account->Password != VPassword) {
        Log(" User FTP " + AUsername + " : User, ou mot de passe incorect");
        throw EFTPServerException(
            Format("%s: User ou mot de passe incorrect", {PrintableText(AUsername)}));
    }
    TDateTime now = Clock();
    LogIfOn(" User FTP " + AUsername + " : mot de passe accepté");
    LogIfOn(" User FTP " + AUsername + " connecté à " + FormatDateTime("dd/mm/yyyy hh:nn:ss", now));
    const std::string stamp = LoginStamp(now);
    const std::string handle = IntToStr(VUserHandle);
    UserManager1.Accounts().WithAccount(AUsername, [&](TUserAccount& found) {
        found.Attributes.SetValue("timestampconnexion", stamp);
        found.Attributes.SetValue("handleconnexion", handle);
    });
}

std::string TQuaylonService::GetUserRootPath(const std::string& user) {
    auto root = UserManager1.Accounts().GetAttribute(user, "Rootpath");
    if (!root) {
        LogIfOn(" User FTP " + user + " Root Path non déclaré");
        throw EFTPServerException("Root Path non déclaré pour l'utilisateur " +
                                  PrintableText(user));
    }
    return *root;
}

void TQuaylonService::FTPServerAfterUserLogin(TFTPServerContext& ASender) {
    ASender.HomeDir = "/";
    ASender.CurrentDir = "/";
    std::string root;
    try {
        root = GetUserRootPath(ASender.LoginUser);
        if (root.empty())
            throw EFTPServerException("Root Path non déclaré pour l'utilisateur " +
                                      PrintableText(ASender.LoginUser));
    } catch (...) {
        // No folder to work in: the connection does not stay logged in.
        ASender.LoggedIn = false;
        ASender.Data.reset();
        throw;
    }
    auto client = std::make_unique<TFtpClient>();
    client->Context = &ASender;
    client->PeerIP = ASender.Connection() ? ASender.Control().PeerIP() : std::string();
    client->RootPath = root;
    const std::string peer = client->PeerIP;
    ASender.Data = std::move(client);
    LogIfOn(" connexion de " + ASender.LoginUser + " via l'IP " + peer + " rootpath: " + root);
}

void TQuaylonService::PurgeIdleConnections() {
    const int64_t timeout = TimeoutMilliseconds(*Params());
    if (timeout < 0)
        return;
    const TDateTime now = Clock();
    const bool logOn = LogOn();
    UserManager1.Accounts().ForEach([&](TUserAccount& account) {
        const std::string stamp = account.Attributes.Values("timestampconnexion");
        const std::string handleText = account.Attributes.Values("handleconnexion");
        int64_t stampValue = 0;
        int32_t handle = 0;
        if (!TryStrToInt64(stamp, stampValue) || !IsParameterNumber(handleText, handle))
            return;
        if (stamp.size() < 16)
            return;
        auto part = [&](size_t from, size_t count) {
            return StrToIntDef(stamp.substr(from, count), -1);
        };
        TDateTime date, time;
        if (!TryEncodeDate(part(0, 4), part(4, 2), part(6, 2), date) ||
            !TryEncodeTime(part(8, 2), part(10, 2), part(12, 2), part(14, 2), time))
            return;
        const TDateTime login = date + time;
        const int64_t age = std::llround(std::fabs(now - login) * MSecsPerDay);
        if (age <= timeout)
            return;
        if (logOn)
            Log(" Purge de la connexion de " + account.UserName);
        UserManager1.ReleaseHandle(static_cast<uint32_t>(handle));
        account.Attributes.SetValue("timestampconnexion", "");
        account.Attributes.SetValue("handleconnexion", "");
    });
}

// ---------------------------------------------------------------- file system

void TQuaylonService::FTPServerChangeDirectory(TFTPServerContext& ASender,
                                               std::string& VDirectory) {
    TLocalPath local = MapPath(ASender, VDirectory, kNoSuchFile);
    LogIfOn(ConnectionPrefix(ASender) + " Change de répertoire pour " + local.Text());
    if (LocalKind(local) != TLocalKind::lkDirectory)
        Refuse(kNoSuchFile, VDirectory);
}

void TQuaylonService::FTPServerDeleteFile(TFTPServerContext& ASender,
                                          const std::string& APathName) {
    TLocalPath local = MapTarget(ASender, APathName, kDeleteFailed);
    LogIfOn(ConnectionPrefix(ASender) + " supprime " + local.Text());
    if (!DeleteLocalFile(local))
        Refuse(kDeleteFailed, APathName);
}

void TQuaylonService::FTPServerGetFileSize(TFTPServerContext& ASender, const std::string& AFilename,
                                           int64_t& VFileSize) {
    TLocalPath local = MapPath(ASender, AFilename, kSizeUnavailable);
    LogIfOn(ConnectionPrefix(ASender) + "Demande la taille de : " + local.Text());
    struct stat st;
    if (LocalKind(local, &st) != TLocalKind::lkFile)
        Refuse(kSizeUnavailable, AFilename);
    if (!S_ISREG(st.st_mode)) {
        VFileSize = static_cast<int64_t>(st.st_size);
        return;
    }
    // The size is read from the file opened with every kind of sharing
    // allowed: a file that another stream holds exclusively (an upload in
    // progress) has no size yet, and the file layer says why.
    int fd = OpenForTransfer(local, O_RDONLY);
    if (fd < 0)
        RaiseOpenError(AFilename, errno);
    TFileStream file(fd, fmOpenRead | fmShareDenyNone, PrintableText(AFilename));
    VFileSize = file.Size();
}

void TQuaylonService::FTPServerListDirectory(TFTPServerContext& ASender, const std::string& APath,
                                             TFTPListOutput& ADirectoryListing,
                                             const std::string& ACommand, const std::string&) {
    TLocalPath local = MapPath(ASender, APath, kNoSuchFile);
    LogListing(ASender, local);
    switch (LocalKind(local)) {
        case TLocalKind::lkNone:
            RefuseMissing(APath);
        case TLocalKind::lkFile:
            // A file is listed as its one line; MLSD lists folders only.
            if (ACommand == "MLSD")
                Refuse(kNotADirectory, APath);
            if (!AddObjectItem(local, local.FtpPath, ADirectoryListing))
                RefuseMissing(APath);
            ADirectoryListing.NamedFile = true;
            break;
        case TLocalKind::lkDirectory:
            if (!FillListing(local, FTPServer, ADirectoryListing))
                throw EFTPServerException(PrintableText(APath) + ": " + FailureReason(errno));
            break;
    }
}

void TQuaylonService::FTPServerMLST(TFTPServerContext& ASender, const std::string& APath,
                                    TFTPListOutput& AListing) {
    // An empty path is the current directory.
    TLocalPath local = MapPath(ASender, APath, kNoSuchFile);
    LogListing(ASender, local);
    // A named object goes by its absolute FTP path; the current directory
    // itself by ".", which the facts line types "cdir", as in its listing.
    std::string name = ".";
    if (!APath.empty()) {
        name = local.FtpPath;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
    }
    if (!AddObjectItem(local, name, AListing))
        Refuse(kNoSuchFile, APath.empty() ? local.FtpPath : APath);
}

void TQuaylonService::FTPServerMakeDirectory(TFTPServerContext& ASender, std::string& VDirectory) {
    TLocalPath local = MapTarget(ASender, VDirectory, kCannotMakeDirectory);
    LogIfOn(ConnectionPrefix(ASender) + "Crée le répertoire : " + local.Text());
    TParentEntry entry;
    if (!OpenParentEntry(local, entry) || mkdirat(entry.Dir.Get(), entry.Name.c_str(), 0777) != 0)
        Refuse(kCannotMakeDirectory, VDirectory);
}

void TQuaylonService::FTPServerRemoveDirectory(TFTPServerContext& ASender,
                                               std::string& VDirectory) {
    TLocalPath local = MapTarget(ASender, VDirectory, kCannotRemoveDirectory);
    LogIfOn(ConnectionPrefix(ASender) + "Tente de supprimer : " + local.Text());
    // The user's root folder is never removed.
    if (local.IsRoot())
        Refuse(kCannotRemoveDirectory, VDirectory);
    switch (LocalKind(local)) {
        case TLocalKind::lkNone:
            Refuse(kNoSuchFile, VDirectory);
        case TLocalKind::lkFile:
            Refuse(kNotADirectory, VDirectory);
        case TLocalKind::lkDirectory:
            // With everything it holds.
            if (!DeleteDirTree(local))
                Refuse(kCannotRemoveDirectory, VDirectory);
            break;
    }
}

void TQuaylonService::FTPServerRenameFile(TFTPServerContext& ASender,
                                          const std::string& ARenameFromFile,
                                          const std::string& ARenameToFile) {
    TLocalPath from = MapTarget(ASender, ARenameFromFile, kNoSuchFile);
    TLocalPath to = MapTarget(ASender, ARenameToFile, kNoSuchFile);
    LogIfOn(ConnectionPrefix(ASender) + "Renomme " + from.Text() + " en " + to.Text());
    if (from.IsRoot())
        Refuse(kCannotRenameRoot, ARenameFromFile);
    TMoveFailure failure;
    switch (LocalKind(from)) {
        case TLocalKind::lkFile:
            if (MoveFileWithDigest(from, to, &failure).empty())
                return;
            if (failure.SpecialFile)
                Refuse(kCannotRenameSpecial, ARenameFromFile);
            break;
        case TLocalKind::lkDirectory:
            if (RenameDirSafely(from, to, &failure).empty())
                return;
            if (failure.BeingRemoved)
                Refuse(kRenameWhileRemoved, ARenameFromFile);
            break;
        case TLocalKind::lkNone:
            // Nothing was renamed, which is not a success.
            Refuse(kNoSuchFile, ARenameFromFile);
    }
    // Nothing was moved: the client learns why, of the path the reason
    // concerns.
    if (failure.AtSource && (failure.Error == ENOENT || failure.Error == ENOTDIR))
        throw EFTPServerException("Le fichier " + PrintableText(ARenameFromFile) + " n'existe pas");
    throw EFTPServerException(PrintableText(failure.AtSource ? ARenameFromFile : ARenameToFile) +
                              ": " + FailureReason(failure.Error));
}

void TQuaylonService::FTPServerRetrieveFile(TFTPServerContext& ASender,
                                            const std::string& AFileName,
                                            std::unique_ptr<TStream>& VStream) {
    TLocalPath local = MapPath(ASender, AFileName, kRetrieveUnavailable);
    int fd = OpenForTransfer(local, O_RDONLY);
    if (fd < 0) {
        if (IsMissing(errno))
            Refuse(kRetrieveUnavailable, AFileName);
        // It is there but cannot be read: the client learns why.
        RaiseOpenError(AFileName, errno);
    }
    // Readers may share the file; writers wait until the download ends.
    VStream =
        std::make_unique<TFileStream>(fd, fmOpenRead | fmShareDenyWrite, PrintableText(AFileName));
}

void TQuaylonService::FTPServerStoreFile(TFTPServerContext& ASender, const std::string& AFileName,
                                         bool AAppend, std::unique_ptr<TStream>& VStream) {
    TLocalPath local = MapTarget(ASender, AFileName, kStoreUnavailable);
    TParentEntry entry;
    if (local.IsRoot() || local.FtpPath.back() == '/' || !OpenParentEntry(local, entry))
        Refuse(kStoreUnavailable, AFileName);
    int fd = OpenForTransfer(local, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        RaiseOpenError(AFileName, errno);
    // APPE adds to the file, which it starts when there is none. A STOR
    // after REST resumes an interrupted upload: the bytes before the restart
    // position are the ones already received and must stay (the transfer
    // cuts the file after the new data). Otherwise the file is emptied, but
    // only once the share check has passed, so a file in use by another
    // transfer is left as it is.
    const bool keep = AAppend || ASender.RestartPosition > 0;
    auto stream = std::make_unique<TFileStream>(
        fd, (keep ? fmOpenWrite : fmCreate) | fmShareExclusive, PrintableText(AFileName));
    if (AAppend)
        stream->Seek(0, TSeekOrigin::soEnd);
    VStream = std::move(stream);
}

void TQuaylonService::FTPServerCreateUniqueFile(TFTPServerContext& ASender,
                                                const std::string& AFileName,
                                                std::unique_ptr<TStream>& VStream, bool& VExists) {
    TLocalPath local = MapTarget(ASender, AFileName, kStoreUnavailable);
    TParentEntry entry;
    if (local.IsRoot() || local.FtpPath.back() == '/' || !OpenParentEntry(local, entry))
        Refuse(kStoreUnavailable, AFileName);
    int fd = OpenForTransfer(local, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        if (errno == EEXIST) {
            VExists = true;
            return;
        }
        RaiseOpenError(AFileName, errno);
    }
    VStream =
        std::make_unique<TFileStream>(fd, fmOpenWrite | fmShareExclusive, PrintableText(AFileName));
}
