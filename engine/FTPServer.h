// The FTP server component: a line-command TCP server speaking FTP on its
// control connections, with its server-wide settings, its security options,
// the events through which the host makes every file-system and login
// decision, and the per-connection state TFTPServerContext.
//
// Sources, by command family:
//   FTPServer.cpp            component, connection set-up, greeting, disconnect
//   FTPServerContext.cpp     connection state, login check, data channel
//   FTPCommandTable.cpp      SetUpHandlers (every handler set), MIC/CONF/ENC
//   FTPLineReader.cpp        request-line reader, fallback replies
//   FTPLogin.cpp             USER PASS REIN QUIT CLNT
//   FTPTransfers.cpp         data connections, transfers, TYPE/STRU/MODE/ALLO/REST/ABOR,
//                            AUTH PBSZ PROT CCC SSCN
//   FTPDirectoryCommands.cpp path processing, CWD CDUP PWD MKD RMD DELE RNFR RNTO SIZE MDTM
//   FTPListingCommands.cpp   LIST NLST STAT MLSD MLST
//   FTPHelpCommands.cpp      HELP FEAT SYST OPTS
//   FTPSiteCommands.cpp      SITE and its sub-commands
//   FTPChecksumCommands.cpp  XCRC XMD5 MD5 MMD5 COMB MFMT MFCT MFF
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CmdTCPServer.h"
#include "CommandHandlers.h"
#include "FTPBaseFileSystem.h"
#include "FTPLineReader.h"
#include "FTPServerContextBase.h"
#include "ReplyFTP.h"
#include "RunTime.h"
#include "Socket.h"
#include "Streams.h"
#include "UserAccounts.h"

class TFTPServer;
class TFTPServerContext;
class TFTPListOutput;
struct TQueuedLines;
class TDataChannel;         // DataChannel.h
class TZLibCompressorBase;  // no compressor is fitted in this system

// ------------------------------------------------------------ exceptions

class EFTPServerException : public ENetException {
  public:
    explicit EFTPServerException(const std::string& message) : ENetException(message) {}
};
// A host's answer when the path of a command names nothing: a permanent
// failure, answered 550 also by LIST, NLST and STAT, whose other failures
// are answered 450 (worth another try).
class EFTPPathNotFound : public EFTPServerException, public TOwnReplyCode {
  public:
    explicit EFTPPathNotFound(const std::string& message)
        : EFTPServerException(message), TOwnReplyCode{550} {}
};
class EFTPServerNoOnListDirectory : public EFTPServerException {
  public:
    explicit EFTPServerNoOnListDirectory(
        const std::string& message = "No OnListDirectory event found!")
        : EFTPServerException(message) {}
};
class EFTPBoundPortMaxGreater : public EFTPServerException {
  public:
    using EFTPServerException::EFTPServerException;
};
class EFTPBoundPortMinLess : public EFTPServerException {
  public:
    using EFTPServerException::EFTPServerException;
};
class EFTPCannotBeNegative : public EFTPServerException {
  public:
    using EFTPServerException::EFTPServerException;
};
class ETLSClientCanNotSetWhileActive : public ENetException {
  public:
    ETLSClientCanNotSetWhileActive()
        : ENetException("This value can not be set while the client is connected.") {}
};
class ETLSServerSSLIOHandlerRequired : public ENetException {
  public:
    ETLSServerSSLIOHandlerRequired()
        : ENetException("SSL IOHandler is required for this setting") {}
};

// ------------------------------------------------------------ settings

enum TFTPDirFormat : uint8_t {
    ftpdfDOS,
    ftpdfUnix,
    ftpdfEPLF,
    ftpdfCustom,
    ftpdfOSDependent,
};

enum TFTPPathProcessing : uint8_t {
    ftppDOS,
    ftppUnix,
    ftpOSDependent,
    ftppCustom,
};

enum TUseTLS : uint8_t {
    utNoTLSSupport,
    utUseImplicitTLS,
    utUseRequireTLS,
    utUseExplicitTLS,
};

// Optional MLSx facts; a set is a byte with bit n for the n-th value.
enum TMLSDAttr : uint8_t {
    mlsdUniqueID,
    mlsdPerms,
    mlsdUnixModes,
    mlsdUnixOwner,
    mlsdUnixGroup,
    mlsdFileCreationTime,
    mlsdFileLastAccessTime,
    mlsdWin32Attributes,
};
using TMLSDAttrs = uint8_t;
constexpr TMLSDAttrs MLSDAttrBit(TMLSDAttr attr) {
    return static_cast<TMLSDAttrs>(1u << attr);
}

// Login and data-port rules. The server holds one set; each connection gets
// its own copy when it is accepted.
class TFTPSecurityOptions {
  public:
    // Refused passwords before the connection is closed; 0: no limit.
    uint32_t PasswordAttempts = 3;
    // Wait after a refused password, in milliseconds.
    uint32_t InvalidPassDelay = 3000;
    bool RequirePASVFromSameIP = true;
    bool RequirePORTFromSameIP = true;
    // Refuse data ports 1 to 1024.
    bool NoReservedRangePORT = true;
    bool BlockAllPORTTransfers = false;
    bool DisableSYSTCommand = false;
    bool DisableSTATCommand = false;
    bool PermitCCC = false;

    void Assign(const TFTPSecurityOptions& source) { *this = source; }
};

// ------------------------------------------------------------ events
// The first parameter is always the connection concerned; every event runs
// on that connection's thread. References are values the handler may change.

using TOnClientID = std::function<void(TFTPServerContext& ASender, const std::string& AID)>;
using TOnAfterUserLoginEvent = std::function<void(TFTPServerContext& ASender)>;
using TOnFTPUserLoginEvent =
    std::function<void(TFTPServerContext& ASender, const std::string& AUsername,
                       const std::string& APassword, bool& AAuthenticated)>;
using TOnDirectoryEvent = std::function<void(TFTPServerContext& ASender, std::string& VDirectory)>;
using TOnGetFileSizeEvent = std::function<void(TFTPServerContext& ASender,
                                               const std::string& AFilename, int64_t& VFileSize)>;
using TOnGetFileDateEvent = std::function<void(TFTPServerContext& ASender,
                                               const std::string& AFilename, TDateTime& VFileDate)>;
using TOnListDirectoryEvent = std::function<void(
    TFTPServerContext& ASender, const std::string& APath, TFTPListOutput& ADirectoryListing,
    const std::string& ACmd, const std::string& ASwitches)>;
using TOnCustomListDirectoryEvent = std::function<void(
    TFTPServerContext& ASender, const std::string& APath, TStringList& ADirectoryListing,
    const std::string& ACmd, const std::string& ASwitches)>;
using TOnRenameFileEvent =
    std::function<void(TFTPServerContext& ASender, const std::string& ARenameFromFile,
                       const std::string& ARenameToFile)>;
using TOnFileEvent = std::function<void(TFTPServerContext& ASender, const std::string& APathName)>;
// The stream handed back belongs to the engine once the event returns.
using TOnRetrieveFileEvent = std::function<void(
    TFTPServerContext& ASender, const std::string& AFileName, std::unique_ptr<TStream>& VStream)>;
using TOnStoreFileEvent =
    std::function<void(TFTPServerContext& ASender, const std::string& AFileName, bool AAppend,
                       std::unique_ptr<TStream>& VStream)>;
using TOnFTPStatEvent = std::function<void(TFTPServerContext& ASender, TStringList& AStatusInfo)>;
using TOnCheckSumFile = std::function<void(TFTPServerContext& ASender, const std::string& AFileName,
                                           std::unique_ptr<TStream>& VStream)>;
using TOnCombineFiles = std::function<void(
    TFTPServerContext& ASender, const std::string& ATargetFileName, TStringList& AParts)>;
using TOnSetFileDateEvent = std::function<void(TFTPServerContext& ASender,
                                               const std::string& AFileName, TDateTime& AFileTime)>;
using TOnCheckFileEvent =
    std::function<void(TFTPServerContext& ASender, const std::string& APathName, bool& VExist)>;
using TOnCacheChecksum = std::function<void(TFTPServerContext& ASender,
                                            const std::string& AFileName, std::string& VCheckSum)>;
using TOnVerifyChecksum = std::function<void(
    TFTPServerContext& ASender, const std::string& AFileName, const std::string& ACheckSum)>;
using TOnBanner = std::function<void(TFTPServerContext& ASender, TReply& AGreeting)>;
using TOnSetATTRIB = std::function<void(TFTPServerContext& ASender, uint32_t& VAttr,
                                        const std::string& AFileName, bool& VAUth)>;
using TOnSiteUMASK = std::function<void(TFTPServerContext& ASender, int32_t& VUMASK, bool& VAUth)>;
using TOnSiteCHMOD = std::function<void(TFTPServerContext& ASender, int32_t& APermissions,
                                        const std::string& AFileName, bool& VAUth)>;
using TOnSiteCHOWN =
    std::function<void(TFTPServerContext& ASender, std::string& AOwner, std::string& AGroup,
                       const std::string& AFileName, bool& VAUth)>;
using TOnSiteCHGRP = std::function<void(TFTPServerContext& ASender, std::string& AGroup,
                                        const std::string& AFileName, bool& VAUth)>;
using TOnCustomPathProcess = std::function<void(TFTPServerContext& ASender, std::string& VPath)>;
using TOnDataPortBind = std::function<void(TFTPServerContext& ASender)>;
using TOnPASV = std::function<void(TFTPServerContext& ASender, std::string& VIP, uint16_t& VPort,
                                   TIPVersion AIPVer)>;
// MLST: `APath` is the absolute path of the object the client named, empty
// when it named none (the object is then the current directory).
using TOnMLST = std::function<void(TFTPServerContext& ASender, const std::string& APath,
                                   TFTPListOutput& ADirectoryListing)>;
using TOnSiteUTIME = std::function<void(TFTPServerContext& ASender, const std::string& AFileName,
                                        TDateTime& VLastAccessTime, TDateTime& VLastModTime,
                                        TDateTime& VCreateDate, bool& VAUth)>;

// ------------------------------------------------------------ connection state

class TFTPServerContext : public TFTPServerContextBase {
  public:
    // Made by the server's listener thread for each accepted connection.
    TFTPServerContext(std::unique_ptr<TTCPConnection> connection, TTCPServer& server);
    ~TFTPServerContext() override;

    // REST offset for the next RETR, STOR or STOU.
    int64_t RestartPosition = 0;
    // The data connection prepared by the last PORT, EPRT or passive command.
    std::unique_ptr<TDataChannel> DataChannel;
    // "TLS" after a successful AUTH.
    std::string AuthMechanism;
    bool CommandChannelClear = false;
    // 0 ASCII, 1 binary.
    uint8_t TransferType = 0;
    // 0 stream, 1 deflate.
    uint8_t TransferMode = 0;
    // Client data port from PORT or EPRT.
    int32_t DataPort = 0;
    uint32_t ProtectionBufferSize = 0;
    // 0 file, 1 record, 2 page.
    uint8_t FileStructure = 0;
    // Refused passwords since the connection opened or the last accepted one.
    uint32_t FailedLogins = 0;
    bool PassiveMode = false;
    bool EPSVAllSent = false;
    bool DataPortRefused = false;
    // 0 clear, 1 private.
    uint8_t ProtectionLevel = 0;
    bool PBSZReceived = false;
    // 1 type, 2 modify, 4 size, 8 perm, 16 unique, 32 UNIX.mode, 64 UNIX.owner,
    // 128 UNIX.group, 256 create, 512 windows.lastaccesstime, 1024 win32.ea.
    uint16_t MLSxFactsMask = 7;
    bool SSCNClientMethod = false;
    TFTPServer* OwnerServer = nullptr;
    TFTPSecurityOptions ConnectionSecurity;
    // Octal digits held as a decimal number: 22 is the mask 022.
    int32_t UnixUMask = 22;
    bool DOSListingStyle = false;
    int32_t DeflateLevel = 7;
    int32_t DeflateWindowBits = 15;
    int32_t DeflateMemLevel = 8;
    int32_t DeflateStrategy = 0;
    // A request line read in part while a transfer looked at the control
    // connection; the next read goes on with it instead of waiting.
    std::optional<TFTPLineParser> PartialRequestLine;
    // Where the idle time-out counts from: the acceptance or the end of the
    // last request.
    std::chrono::steady_clock::time_point IdleSince = std::chrono::steady_clock::now();

    // The login reset plus the transfer settings (MODE, MLSx facts, umask,
    // listing style and the data channel survive).
    void Reset() override;
    void ResetTransferState();
    // False, with 530 "Not logged in." as the command's reply, when nobody
    // is logged in.
    bool RequireLogin(TCommand& command);
    // Replaces the data channel by a new one and returns it.
    TDataChannel& NewDataChannel(bool passive);
    // Closes and frees the data channel, if any.
    void StopDataChannel();
    void DisposeDataChannel();
    void ResetDeflateParams();
    // Installed by the data channel around the bind of its data socket.
    void NotifyDataPortBeforeBind();
    void NotifyDataPortAfterBind();

    TTCPConnection& Control() const { return *Connection(); }
};

// ------------------------------------------------------------ the server

class TFTPServer : public TCmdTCPServer {
  public:
    TFTPServer();
    ~TFTPServer() override;

    // ---- settings (change only while the server is off)
    TFTPDirFormat DirFormat = ftpdfUnix;
    TFTPPathProcessing PathProcessing = ftpOSDependent;
    TOnClientID OnClientID;
    TMLSDAttrs MLSDFacts = 0;
    // User names treated as anonymous by USER (compared lower-cased).
    TStringList AnonymousAccounts;
    bool AllowAnonymousLogin = false;
    bool AnonymousPassStrictCheck = true;
    // The LIST and NLST items of the command table.
    TCommandHandler* ListHandler = nullptr;
    TCommandHandler* NlstHandler = nullptr;
    // Stored only.
    std::string SystemType;
    int32_t DefaultDataPort = 20;
    // Bounds of a control connection in milliseconds; 0: none. A connection
    // not logged in within LoginTimeout (counted from its acceptance or its
    // REIN), or that completes no request line within IdleTimeout while no
    // transfer runs, is answered 421 and closed; a half-sent line does not
    // count as activity. A transfer that moves no byte for IdleTimeout ends
    // with 426, and a reply that the client does not take for that long ends
    // the connection.
    int64_t LoginTimeout = 0;
    int64_t IdleTimeout = 0;
    // Not owned; the owner clears it before freeing the manager.
    TCustomUserManager* UserAccounts = nullptr;

    TOnAfterUserLoginEvent OnAfterUserLogin;
    TOnFTPUserLoginEvent OnUserLogin;
    TOnDirectoryEvent OnChangeDirectory;
    TOnGetFileSizeEvent OnGetFileSize;
    TOnGetFileDateEvent OnGetFileDate;
    TOnListDirectoryEvent OnListDirectory;
    TOnCustomListDirectoryEvent OnCustomListDirectory;
    TOnRenameFileEvent OnRenameFile;
    TOnFileEvent OnDeleteFile;
    TOnRetrieveFileEvent OnRetrieveFile;
    TOnStoreFileEvent OnStoreFile;
    TOnDirectoryEvent OnMakeDirectory;
    TOnDirectoryEvent OnRemoveDirectory;
    TOnFTPStatEvent OnStat;

    TFTPSecurityOptions FTPSecurityOptions;

    TOnCheckSumFile OnCRCFile;
    TOnCombineFiles OnCombineFiles;
    TOnSetFileDateEvent OnSetModifiedTime;
    TOnCheckFileEvent OnFileExistCheck;
    TOnSetFileDateEvent OnSetCreationTime;
    TOnCacheChecksum OnMD5Cache;
    TOnVerifyChecksum OnMD5Verify;
    TOnBanner OnGreeting;
    TOnBanner OnLoginSuccessBanner;
    TOnBanner OnLoginFailureBanner;
    TOnBanner OnQuitBanner;
    TOnSetATTRIB OnSetATTRIB;
    TOnSiteUMASK OnSiteUMASK;
    TOnSiteCHMOD OnSiteCHMOD;
    TOnSiteCHOWN OnSiteCHOWN;
    TOnSiteCHGRP OnSiteCHGRP;
    TOnCustomPathProcess OnCustomPathProcess;
    TOnDataPortBind OnDataPortBeforeBind;
    TOnDataPortBind OnDataPortAfterBind;
    TOnPASV OnPASVBeforeBind;
    TOnPASV OnPASVReply;

    // Not owned; when set, the file commands call it instead of the events.
    TFTPBaseFileSystem* FTPFileSystem = nullptr;
    // Closing text of the HELP and SITE HELP replies.
    std::string EndOfHelpLine;
    // SYST text for ftpdfCustom.
    std::string CustomSystID;
    // Not owned; required by MODE Z.
    TZLibCompressorBase* Compressor = nullptr;

    TOnMLST OnMLST;
    TOnSiteUTIME OnSiteUTIME;

    // ---- settings with rules of their own
    int32_t PASVBoundPortMin() const { return pasvBoundPortMin_; }
    int32_t PASVBoundPortMax() const { return pasvBoundPortMax_; }
    // Raise (and keep the old value) for a negative value or one on the
    // wrong side of the other bound; 0 means no bound.
    void StorePASVBoundPortMin(int32_t value);
    void StorePASVBoundPortMax(int32_t value);

    TUseTLS UseTLS() const { return useTLS_; }
    // Raises while active and, without a TLS-capable I/O handler, for any
    // value but utNoTLSSupport; moves the default ports with the value.
    void ApplyUseTLS(TUseTLS value);
    // Set while settings are restored from a stored form: ApplyUseTLS then
    // only stores.
    bool Loading = false;
    // Control ports for plain and implicit-TLS use.
    uint16_t PlainPort = 21;
    uint16_t ImplicitTLSPort = 990;
    // Whether a TLS-capable I/O handler is fitted (never, in this system).
    virtual bool TLSCapable() const { return false; }

    void SetAnonymousAccounts(const TStringList& accounts) { AnonymousAccounts.Assign(accounts); }
    void SetFTPSecurityOptions(const TFTPSecurityOptions& options) {
        FTPSecurityOptions.Assign(options);
    }

    // The extra handler sets: commands run during a transfer, SITE and OPTS
    // sub-commands.
    TCommandHandlers& InTransferCommands() const { return *inTransferCommands_; }
    TCommandHandlers& SITECommands() const { return *siteCommands_; }
    TCommandHandlers& OPTSCommands() const { return *optsCommands_; }

    // 500 "Invalid SITE command." (no texts table); writing copies.
    TReply& ReplyUnknownSITCommand() const { return *replyUnknownSITCommand_; }
    void SetReplyUnknownSITCommand(const TReply& reply) { replyUnknownSITCommand_->Assign(reply); }

    // ---- request lines and fallback replies (FTPLineReader.cpp)
    // The longest request line; a longer one is answered 500 and dropped.
    static constexpr size_t MaxRequestLineLength = 8192;
    // Waits for a request and reads one line through the Telnet filter.
    // Blocks until a line, a close or a server stop.
    std::string ReadRequestLine(TContext& context) override;
    // The same with a bounded first wait (0: only what is already there);
    // empty when nothing came. Used while a transfer runs.
    std::string ReadRequestLine(TContext& context, int waitMilliseconds);
    // A line begun while a transfer looked at the connection.
    bool RequestLinePending(TContext& context) const override;
    // What is left of LoginTimeout and IdleTimeout (FTPServer.cpp).
    int RequestWaitLimit(const TContext& context) const override;
    // 421 and close.
    void RequestWaitExpired(TContext& context) override;
    // The idle clock starts again; the login clock stops at a login and
    // starts again when the connection is found logged out.
    void RequestServed(TContext& context) override;
    // Writes 421 `text` when the client takes it at once, and closes.
    void CloseWith421(TFTPServerContext& context, const std::string& text);
    // Lines that may wait for the end of a transfer; past either bound the
    // client is answered 421 and closed.
    static constexpr int MaxQueuedLines = 256;
    static constexpr size_t MaxQueuedBytes = 64 * 1024;
    void SendUnknownCommandReply(TContext& context, const std::string& line) override;
    // Writes "'<line>': command not understood." now, with the code of
    // `reply` (the server's ReplyUnknownCommand when null).
    void ReplyNotUnderstood(TContext& context, const std::string& line,
                            const TReply* reply = nullptr);
    // Answers the running command like an unknown one (written now).
    void ReplyCommandUnavailable(TCommand& command);
    // 550 "\"<handler's command>\" Command not implemented.".
    void ReplyNotImplemented(TCommand& command);
    // 550 / 504 "Requested action aborted: local error in processing.".
    void ReplyLocalError(TCommand& command);
    void ReplyLocalError504(TCommand& command);
    // `code` "<handler's command> Command successful.".
    void ReplyCommandSucceeded(TCommand& command, int code);
    // Indented middle lines for an FTP reply; other replies unchanged.
    static void UseIndentedReply(TReply& reply);
    // Client text made safe to echo inside one reply line: CR, LF and NUL
    // become blanks, so an echo can never split a reply.
    static std::string EchoText(const std::string& text);

    // ---- data-port bind notifications
    virtual void FireDataPortBeforeBind(TFTPServerContext& context);
    virtual void FireDataPortAfterBind(TFTPServerContext& context);

    // ---- command handlers: login and session (FTPLogin.cpp)
    void HandleUSER(TCommand& command);
    void HandlePASS(TCommand& command);
    void HandleREIN(TCommand& command);
    void HandleQUIT(TCommand& command);
    void HandleCLNT(TCommand& command);
    // 421 and close after the reply.
    void RefuseAndDisconnect(TCommand& command);
    // MIC, CONF, ENC (FTPCommandTable.cpp)
    void HandleMIC(TCommand& command);

    // ---- data connections, transfers, security (FTPTransfers.cpp)
    void HandlePORT(TCommand& command);
    void HandleEPRT(TCommand& command);
    void HandlePASV(TCommand& command);  // PASV and P@SW
    void HandleSPSV(TCommand& command);
    void HandleCPSV(TCommand& command);
    void HandleEPSV(TCommand& command);
    void HandleTYPE(TCommand& command);
    void HandleSTRU(TCommand& command);
    void HandleMODE(TCommand& command);
    void HandleRETR(TCommand& command);
    void HandleSTOR(TCommand& command);  // STOR, STOU and APPE
    void HandleALLO(TCommand& command);
    void HandleREST(TCommand& command);
    void HandleABOR(TCommand& command);  // main set and in-transfer set
    void HandleAUTH(TCommand& command);
    void HandlePBSZ(TCommand& command);
    void HandlePROT(TCommand& command);
    void HandleCCC(TCommand& command);
    void HandleSSCN(TCommand& command);
    // Opens the data connection, moves the payload and sends the final reply.
    virtual void RunDataTransfer(TCommand& command, bool clientTLS);

    // ---- path processing and directory commands (FTPDirectoryCommands.cpp)
    // Whether a "\" in a client path separates names, as "/" does.
    bool BackslashSeparates() const {
        return PathProcessing == ftppDOS || PathProcessing == ftpOSDependent;
    }
    std::string ToForwardSlashes(const std::string& path) const;
    // Whether a client path can name an entry called `name`: the path
    // processing keeps the name whole (a "\" where it separates names
    // would split it). Custom processing is the host's own: every name
    // passes. Inline: a host may test every name of a large listing.
    bool ReachesEntryName(std::string_view name) const {
        return !BackslashSeparates() || name.empty() ||
               std::memchr(name.data(), '\\', name.size()) == nullptr;
    }
    std::string MakeAbsoluteFtpPath(TFTPServerContext& context, const std::string& path);
    std::string ParentDirMarker(TFTPServerContext& context);
    std::string StripTrailingDelimiter(const std::string& path) const;
    void HandleCWD(TCommand& command);   // CWD and XCWD
    void HandleCDUP(TCommand& command);  // CDUP and XCUP
    void HandlePWD(TCommand& command);   // PWD and XPWD
    void HandleMKD(TCommand& command);   // MKD and XMKD
    void HandleRMD(TCommand& command);   // RMD and XRMD
    void HandleDELE(TCommand& command);
    void HandleRNFR(TCommand& command);
    void HandleRNTO(TCommand& command);
    void HandleSIZE(TCommand& command);
    void HandleMDTM(TCommand& command);

    // ---- listings (FTPListingCommands.cpp)
    void HandleLIST(TCommand& command);  // LIST and NLST
    void HandleSTAT(TCommand& command);  // main set and in-transfer set
    void HandleMLSD(TCommand& command);
    void HandleMLST(TCommand& command);

    // ---- HELP, FEAT, SYST, OPTS (FTPHelpCommands.cpp)
    void HandleHELP(TCommand& command);
    void HandleFEAT(TCommand& command);
    void HandleSYST(TCommand& command);
    void HandleOPTS(TCommand& command);
    void HandleOPTSMLST(TCommand& command);
    void HandleOPTSMODEZ(TCommand& command);

    // ---- SITE (FTPSiteCommands.cpp)
    void HandleSITE(TCommand& command);
    void HandleSITEHELP(TCommand& command);
    void HandleSITEATTRIB(TCommand& command);
    void HandleSITEUMASK(TCommand& command);
    void HandleSITECHMOD(TCommand& command);
    void HandleSITECHOWN(TCommand& command);
    void HandleSITECHGRP(TCommand& command);
    void HandleSITEDIRSTYLE(TCommand& command);
    void HandleSITEZONE(TCommand& command);
    void HandleSITEUTIME(TCommand& command);

    // ---- checksums and file times (FTPChecksumCommands.cpp)
    void HandleXCRC(TCommand& command);
    void HandleXMD5(TCommand& command);
    void HandleMD5(TCommand& command);
    void HandleMMD5(TCommand& command);
    void HandleCOMB(TCommand& command);
    void HandleMFMT(TCommand& command);
    void HandleMFCT(TCommand& command);
    void HandleMFF(TCommand& command);

    // The connection state of a running command.
    static TFTPServerContext& ContextOf(TCommand& command) {
        return static_cast<TFTPServerContext&>(command.Context());
    }

  protected:
    std::unique_ptr<TContext> CreateContext(std::unique_ptr<TTCPConnection> connection) override;
    void PrepareContext(TContext& context) override;
    void GreetConnection(TContext& context) override;
    void FinishConnection(TContext& context) override;
    void SetUpHandlers() override;

    // ---- section for engineer "transfers": private helpers go here
  public:
    // STOU: the host creates AFileName as a new file (never opening one that
    // exists) and hands back its stream; when the name is taken it sets
    // VExists and the engine tries the next name. Without this event STOU is
    // not implemented.
    using TOnCreateUniqueFileEvent =
        std::function<void(TFTPServerContext& ASender, const std::string& AFileName,
                           std::unique_ptr<TStream>& VStream, bool& VExists)>;
    TOnCreateUniqueFileEvent OnCreateUniqueFile;

    // File-request dispatchers: the file-system component when set, else the
    // event when assigned, else nothing (the values stay as they were).
    void FireChangeDirectory(TFTPServerContext& context, std::string& directory);
    void FireMakeDirectory(TFTPServerContext& context, std::string& directory);
    void FireRemoveDirectory(TFTPServerContext& context, std::string& directory);
    void FireDeleteFile(TFTPServerContext& context, const std::string& path);
    void FireRenameFile(TFTPServerContext& context, const std::string& from, const std::string& to);
    void FireGetFileSize(TFTPServerContext& context, const std::string& path, int64_t& size);
    // UTC (a file-system component's local time is converted).
    void FireGetFileDate(TFTPServerContext& context, const std::string& path, TDateTime& date);
    void FireSetModifiedTime(TFTPServerContext& context, const std::string& path, TDateTime& date);
    void FireFileExistCheck(TFTPServerContext& context, const std::string& path, bool& exists);

    // One look at the control connection during a transfer, without waiting:
    // ABOR and STAT run at once, other lines go to `queue`. False when the
    // control connection is gone.
    bool PollControlDuringTransfer(TFTPServerContext& context, TQueuedLines& queue);
    // Whether `command` came through the in-transfer handler set (so a
    // transfer of its connection is running).
    bool DuringTransfer(TCommand& command) const;

  protected:
    // The passive set-up shared by PASV, P@SW, SPSV and CPSV; false (with the
    // reply set) when refused.
    bool OpenPassiveListener(TCommand& command, std::string& address, TIPVersion& version,
                             uint16_t& port);
    // Makes the passive channel and its listener at (address, port); returns
    // the address and port actually bound.
    void BindPassiveChannel(TFTPServerContext& context, std::string& address, uint16_t& port,
                            TIPVersion version);
    // The refusal of PORT and EPRT: DataPort 0, DataPortRefused, the reply.
    void RefuseDataPort(TCommand& command, int code, const std::string& text);

    // ---- section for engineer "listings": private helpers go here

  private:
    // The refused-password steps of PASS; true when the connection is being
    // closed for too many attempts.
    bool RefusePassword(TCommand& command, bool wait);
    // What is left of a connection's wait for a request line in
    // milliseconds (-1: no bound), and whether the login time-out is the
    // bound that ends it first.
    struct TRequestWait {
        int64_t LeftMs;
        bool Login;
    };
    TRequestWait RequestWaitOf(const TFTPServerContext& context) const;

    std::unique_ptr<TCommandHandlers> inTransferCommands_;
    std::unique_ptr<TCommandHandlers> siteCommands_;
    std::unique_ptr<TCommandHandlers> optsCommands_;
    std::unique_ptr<TReply> replyUnknownSITCommand_;
    int32_t pasvBoundPortMin_ = 0;
    int32_t pasvBoundPortMax_ = 0;
    TUseTLS useTLS_ = utNoTLSSupport;
};
