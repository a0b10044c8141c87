// The service module of quaylon: owns the FTP server, the time server and
// the account manager for the life of the process, configures them from the
// parameter set in force, runs the service's life cycle and the loop that
// re-reads the parameter file every fifth minute, and answers every
// file-system and login event of the FTP server inside the user's root
// folder (the handlers are in FtpEventHandlers.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FTPServer.h"
#include "LocalPath.h"
#include "ParameterFile.h"
#include "RunTime.h"
#include "ServiceFramework.h"
#include "TimeServer.h"
#include "UserAccounts.h"

// The host's record for one logged-in connection, kept in the connection
// state's data slot from the after-login handler to the disconnect handler.
class TFtpClient : public TContextData {
  public:
    // The user's root folder (local path).
    std::string RootPath;
    // The client's address on the control connection at login.
    std::string PeerIP;
    // The connection state that holds the record (not owned).
    TFTPServerContext* Context = nullptr;
};

class TQuaylonService : public TService {
  public:
    // `name` names the service and begins most of its log lines.
    explicit TQuaylonService(const std::string& name);
    ~TQuaylonService() override;

    TFTPServer FTPServer;
    TTimeServer TimeServer1;
    TUserManager UserManager1;
    // The second of the minute at the end of the previous loop pass.
    int32_t LastSecond = 0;

    // The parameter set in force: an immutable snapshot that connection
    // threads read while the service thread replaces it whole.
    std::shared_ptr<const TFTPPARAM> Params() const { return params_.load(); }
    void SetParams(const TFTPPARAM& params);

    // The local clock of the execute loop and of the login records, and the
    // loop's one-second pause; tests replace them.
    std::function<TDateTime()> Clock;
    std::function<void(int milliseconds)> Sleep;

    // ---- life cycle (service thread)
    void ServiceStart(TService& sender, bool& started);
    void ServiceExecute(TService& sender);
    void ServiceStop(TService& sender, bool& stopped);
    void ServicePause(TService& sender, bool& paused);
    void ServiceContinue(TService& sender, bool& continued);
    void ServiceShutdown(TService& sender);
    void ServiceBeforeInstall(TService& sender);
    void ServiceBeforeUninstall(TService& sender);

    // Reads the parameter file into the set in force and starts the time
    // server, then the FTP server; false when a server failed to start.
    bool StartServers();
    // Configures the FTP server from the set in force and switches it on.
    bool StartFtpServer();
    void StopFtpServer();
    // Switches the time server on at TIMERPORT of the set in force; raises
    // when it cannot.
    void StartTimeServer();
    // Rebuilds the accounts from the set in force.
    void LoadUserAccounts();
    // Equal in every value but FILEFOUND and LOG.
    static bool EgalParam(const TFTPPARAM& a, const TFTPPARAM& b);

    // The work of one loop pass before its pause: the parameter check once
    // in every five-minute slot of the clock, with the purge in the slots
    // that begin at a multiple of ten minutes. A pass that comes late still
    // runs the slot's work; a slot is never run twice.
    void RunScheduledWork();
    // Re-reads the parameter file; a changed set is put in force and both
    // servers restart from it. A server whose start failed is started again
    // at every later check until it runs, the other left as it is. Each
    // error is logged and the service keeps running.
    void CheckParameters();

    // ---- event handlers (connection threads)
    void FTPServerConnect(TContext& context);
    void FTPServerDisconnect(TContext& context);
    void FTPServerAfterUserLogin(TFTPServerContext& ASender);
    void FTPServerChangeDirectory(TFTPServerContext& ASender, std::string& VDirectory);
    void FTPServerDeleteFile(TFTPServerContext& ASender, const std::string& APathName);
    void FTPServerGetFileSize(TFTPServerContext& ASender, const std::string& AFilename,
                              int64_t& VFileSize);
    void FTPServerListDirectory(TFTPServerContext& ASender, const std::string& APath,
                                TFTPListOutput& ADirectoryListing, const std::string& ACmd,
                                const std::string& ASwitches);
    // MLST: the facts of the one file or directory that the path names.
    void FTPServerMLST(TFTPServerContext& ASender, const std::string& APath,
                       TFTPListOutput& AListing);
    void FTPServerMakeDirectory(TFTPServerContext& ASender, std::string& VDirectory);
    void FTPServerRemoveDirectory(TFTPServerContext& ASender, std::string& VDirectory);
    void FTPServerRenameFile(TFTPServerContext& ASender, const std::string& ARenameFromFile,
                             const std::string& ARenameToFile);
    void FTPServerRetrieveFile(TFTPServerContext& ASender, const std::string& AFileName,
                               std::unique_ptr<TStream>& VStream);
    void FTPServerStoreFile(TFTPServerContext& ASender, const std::string& AFileName, bool AAppend,
                            std::unique_ptr<TStream>& VStream);
    // STOU: creates a new file, never opening one that exists.
    void FTPServerCreateUniqueFile(TFTPServerContext& ASender, const std::string& AFileName,
                                   std::unique_ptr<TStream>& VStream, bool& VExists);
    void FTPServerStatus(const std::string& text);
    void TimeServer1Status(const std::string& text);
    void UserManager1AfterAuthentication(TCustomUserManager& Sender, const std::string& AUsername,
                                         std::string& VPassword, uint32_t& VUserHandle,
                                         int32_t& VUserAccess);

    // The root folder of the account `user`; raises when there is none.
    std::string GetUserRootPath(const std::string& user);
    // Forgets the login records older than TIMEOUT seconds (service thread).
    void PurgeIdleConnections();

    // The login stamp of a local time: year, month, day, hour, minute and
    // second, then the milliseconds with a "0" before values below 10.
    static std::string LoginStamp(TDateTime local);

  private:
    bool LogOn() const { return Params()->LOG == "Y"; }
    // An entry beginning with the service's name.
    void Log(const std::string& text, uint16_t type = 0);
    void LogIfOn(const std::string& text, uint16_t type = 0);
    // What follows the service's name in the file-system lines: the user and
    // the client's address.
    std::string ConnectionPrefix(TFTPServerContext& context) const;
    // The local path of `path` for the connection; raises `errorPattern`
    // (with the FTP path) for a path that carries a control character, and
    // refuses every path of a connection that has no root folder.
    TLocalPath MapPath(TFTPServerContext& context, const std::string& path,
                       const char* errorPattern);
    // The same for a path that a command changes or removes, which must
    // name something: the empty path is refused.
    TLocalPath MapTarget(TFTPServerContext& context, const std::string& path,
                         const char* errorPattern);
    // The lines of every listing: the user's root folder always, the folder
    // listed when LOG is on.
    void LogListing(TFTPServerContext& context, const TLocalPath& local);
    // The five-minute slot of a local time.
    static int64_t SlotOf(TDateTime local);
    // Starts each server that the set in force wants and that does not run;
    // one that fails is logged and stays due.
    void StartDueServers();
    void LogReReadError(const std::string& cause);

    std::atomic<std::shared_ptr<const TFTPPARAM>> params_;
    int64_t lastSlot_ = 0;
};

// Text safe to show in a reply line or a log entry: control characters
// become "?".
std::string PrintableText(const std::string& text);
