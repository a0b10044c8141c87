#include "QuaylonService.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "EventLogWriter.h"
#include "FtpPathMapping.h"
#include "ProgramPath.h"

namespace {

const char* const kGreetingFirstLine = "QuaylonServer  prêt.";
const char* const kGreetingSecondLine = "Serveur FTP Quaylon, identifiez-vous.";
// The time a new connection has to log in.
constexpr int64_t kLoginTimeoutMs = 60000;

// A port number of the parameter set as the socket layer takes it.
bool ToPort(const std::string& text, uint16_t& port) {
    int32_t value = 0;
    if (!IsParameterNumber(text, value) || value < 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

int SecondOf(TDateTime local) {
    int hour, minute, second, msec;
    DecodeTime(local, hour, minute, second, msec);
    return second;
}

}  // namespace

std::string PrintableText(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = '?';
    return result;
}

TQuaylonService::TQuaylonService(const std::string& name)
    : TService(name), params_(std::make_shared<const TFTPPARAM>()) {
    // A name that is not an identifier is refused, and the program ends.
    SetName(name);
    DisplayName = name;
    Dependencies.Clear();
    Dependencies.Add("");
    Clock = [] { return Now(); };
    Sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };

    OnStart = [this](TService& s, bool& started) { ServiceStart(s, started); };
    OnExecute = [this](TService& s) { ServiceExecute(s); };
    OnStop = [this](TService& s, bool& stopped) { ServiceStop(s, stopped); };
    OnPause = [this](TService& s, bool& paused) { ServicePause(s, paused); };
    OnContinue = [this](TService& s, bool& continued) { ServiceContinue(s, continued); };
    OnShutdown = [this](TService& s) { ServiceShutdown(s); };
    BeforeInstall = [this](TService& s) { ServiceBeforeInstall(s); };
    BeforeUninstall = [this](TService& s) { ServiceBeforeUninstall(s); };

    // Settings of the FTP server that the parameter file does not hold.
    FTPServer.Greeting().SetReplyCode(
        "220", std::string(kGreetingFirstLine) + "\r\n" + kGreetingSecondLine);
    FTPServer.MaxConnectionReply().SetReplyCode("300",
                                                "Dépassement du nombre maximum de connexions (5)");
    FTPServer.ExceptionReply().SetReplyCode("500", "Unknown Internal Error");
    FTPServer.ReplyUnknownCommand().SetReplyCode("500",
                                                 "Erreur de syntaxe, commande non reconnue.");
    FTPServer.ReplyUnknownSITCommand().SetReplyCode("500", "Invalid SITE command.");
    FTPServer.SetAnonymousAccounts(TStringList{"anonymous", "ftp", "guest"});
    FTPServer.AnonymousPassStrictCheck = false;
    FTPServer.SystemType = "WIN32";
    FTPServer.MLSDFacts = 0;
    FTPServer.DefaultPort = 21;
    FTPServer.MaxConnections = 5;
    FTPServer.UserAccounts = &UserManager1;
    // Threads waiting for connections from the start: a burst of clients is
    // served at once instead of one thread start after another.
    FTPServer.ReadyThreads = 32;
    FTPServer.Bindings.clear();
    // Our own MD5 item stands ahead of the command table, which is appended
    // behind it at the first activation: MD5 lines are answered 200 and do
    // nothing.
    TCommandHandler& md5 = FTPServer.CommandHandlers().AddHandler();
    md5.Name = "FTPServerMD5";
    md5.Command = "MD5";
    md5.CmdDelimiter = ' ';
    md5.ParamDelimiter = ' ';
    md5.Disconnect = false;
    md5.NormalReply().SetCodeNumber(200);

    FTPServer.OnConnect = [this](TContext& c) { FTPServerConnect(c); };
    FTPServer.OnDisconnect = [this](TContext& c) { FTPServerDisconnect(c); };
    FTPServer.OnAfterUserLogin = [this](TFTPServerContext& c) { FTPServerAfterUserLogin(c); };
    FTPServer.OnChangeDirectory = [this](TFTPServerContext& c, std::string& d) {
        FTPServerChangeDirectory(c, d);
    };
    FTPServer.OnGetFileSize = [this](TFTPServerContext& c, const std::string& f, int64_t& s) {
        FTPServerGetFileSize(c, f, s);
    };
    FTPServer.OnListDirectory = [this](TFTPServerContext& c, const std::string& p,
                                       TFTPListOutput& l, const std::string& cmd,
                                       const std::string& sw) {
        FTPServerListDirectory(c, p, l, cmd, sw);
    };
    FTPServer.OnMLST = [this](TFTPServerContext& c, const std::string& p, TFTPListOutput& l) {
        FTPServerMLST(c, p, l);
    };
    FTPServer.OnRenameFile = [this](TFTPServerContext& c, const std::string& from,
                                    const std::string& to) { FTPServerRenameFile(c, from, to); };
    FTPServer.OnDeleteFile = [this](TFTPServerContext& c, const std::string& p) {
        FTPServerDeleteFile(c, p);
    };
    FTPServer.OnRetrieveFile = [this](TFTPServerContext& c, const std::string& f,
                                      std::unique_ptr<TStream>& s) {
        FTPServerRetrieveFile(c, f, s);
    };
    FTPServer.OnStoreFile = [this](TFTPServerContext& c, const std::string& f, bool append,
                                   std::unique_ptr<TStream>& s) {
        FTPServerStoreFile(c, f, append, s);
    };
    FTPServer.OnCreateUniqueFile = [this](TFTPServerContext& c, const std::string& f,
                                          std::unique_ptr<TStream>& s, bool& exists) {
        FTPServerCreateUniqueFile(c, f, s, exists);
    };
    FTPServer.OnMakeDirectory = [this](TFTPServerContext& c, std::string& d) {
        FTPServerMakeDirectory(c, d);
    };
    FTPServer.OnRemoveDirectory = [this](TFTPServerContext& c, std::string& d) {
        FTPServerRemoveDirectory(c, d);
    };

    TimeServer1.BaseDate = 2.0;
    TimeServer1.Bindings.clear();
    UserManager1.SetOptions(0);
    UserManager1.OnAfterAuthentication = [this](TCustomUserManager& m, const std::string& u,
                                                std::string& p, uint32_t& h, int32_t& a) {
        UserManager1AfterAuthentication(m, u, p, h, a);
    };
}

TQuaylonService::~TQuaylonService() {
    // Both servers stop (and join their threads) before the accounts and the
    // handlers they call go away.
    FTPServer.SetActive(false);
    TimeServer1.SetActive(false);
    FTPServer.UserAccounts = nullptr;
}

void TQuaylonService::SetParams(const TFTPPARAM& params) {
    params_.store(std::make_shared<const TFTPPARAM>(params));
}

void TQuaylonService::Log(const std::string& text, uint16_t type) {
    // Client text (user names, paths) goes into many lines: none of it may
    // bring a control character into the log.
    WriteEventLog(PrintableText(Name() + text), type);
}

void TQuaylonService::LogIfOn(const std::string& text, uint16_t type) {
    if (LogOn())
        Log(text, type);
}

int64_t TQuaylonService::SlotOf(TDateTime local) {
    auto seconds = static_cast<int64_t>(std::floor(local * SecsPerDay + 0.0005));
    int64_t slot = seconds / 300;
    if (seconds % 300 < 0)
        --slot;
    return slot;
}

// ---------------------------------------------------------------- life cycle

void TQuaylonService::ServiceStart(TService&, bool& started) {
    Log(" Démarrage du service ");
    if (StartServers()) {
        started = true;
        return;
    }
    LogIfOn(" Echec du démarrage du service ", EventLogError);
    Abort();
}

bool TQuaylonService::StartServers() {
    TFTPPARAM fresh;
    ReadParameters(fresh);
    SetParams(fresh);
    auto params = Params();
    LogIfOn(" Démarrage ");
    bool result = true;
    if (params->TIMERACTIF == "Y") {
        try {
            StartTimeServer();
            LogIfOn(" Démarrage Timer ");
        } catch (const std::exception&) {
            LogIfOn(" Erreur au démarrage Timer ");
            result = false;
        }
    }
    ReportStatus();
    if (params->ACTIF == "Y" && result)
        result = StartFtpServer();
    TDateTime now = Clock();
    LastSecond = SecondOf(now);
    // A start in second 0 of a fifth minute runs that slot's check at once;
    // any later start waits for the next slot.
    lastSlot_ = SlotOf(now - 1.0 / SecsPerDay);
    ReportStatus();
    return result;
}

bool TQuaylonService::StartFtpServer() {
    auto params = Params();
    if (FTPServer.Active())
        FTPServer.SetActive(false);
    LoadUserAccounts();
    FTPServer.AllowAnonymousLogin = params->ALLOWANONYMOUS == "Y";
    TFTPSecurityOptions& security = FTPServer.FTPSecurityOptions;
    security.PermitCCC = params->PERMITCCC == "Y";
    security.PasswordAttempts = static_cast<uint32_t>(StrToIntDef(params->PASSWORDATTEMPTS, 3));
    security.RequirePASVFromSameIP = params->REQUIREPASVFROMESAMEIP == "Y";
    security.RequirePORTFromSameIP = params->REQUIREPORTFROMESAMEIP == "Y";
    // No client holds a slot for ever: a fixed bound for the login, and
    // TIMEOUT (0: none) for an idle connection and a stalled transfer.
    FTPServer.LoginTimeout = kLoginTimeoutMs;
    FTPServer.IdleTimeout = std::max<int64_t>(TimeoutMilliseconds(*params), 0);
    // The bounds go through the validating setters from "no bounds", so a
    // valid new range is taken whatever the range set before.
    FTPServer.StorePASVBoundPortMin(0);
    FTPServer.StorePASVBoundPortMax(0);
    FTPServer.StorePASVBoundPortMin(StrToIntDef(params->PASVBOUNDPORTMIN, 0));
    FTPServer.StorePASVBoundPortMax(StrToIntDef(params->PASVBOUNDPORTMAX, 0));
    FTPServer.MaxConnections = StrToIntDef(params->MAXCONNECTIONS, 5);
    FTPServer.UserAccounts = &UserManager1;
    FTPServer.Bindings.clear();
    for (const std::string& binding : params->BINDINGS) {
        LogIfOn("Bindings:" + binding);
        std::string ip, portText;
        uint16_t port = 0;
        // No address (an IPv6 line such as "::1=21" reads so): nothing
        // usable to bind.
        if (!SplitBinding(binding, ip, portText) || !HasBindingAddress(ip) ||
            !ToPort(portText, port))
            continue;
        try {
            FTPServer.AddBinding(ip, port);
        } catch (const std::exception& e) {
            // An address that cannot be bound makes the start fail, as the
            // bind itself would.
            LogIfOn(" Service Quaylon :" + std::string(e.what()), EventLogError);
            return false;
        }
    }
    // Without a usable binding the server listens on every address at PORT.
    uint16_t defaultPort = 0;
    FTPServer.DefaultPort = ToPort(params->PORT, defaultPort) ? defaultPort : 21;
    FTPServer.DefaultDataPort = StrToIntDef(params->DEFAULTDATAPORT, 20);
    try {
        FTPServer.SetActive(true);
        auto bound = FTPServer.BoundEndpoints();
        std::string ip = bound.empty() ? std::string() : bound.front().IP;
        LogIfOn(" Service Quaylon démarré sur " + ip + "...En attente de connexions.");
    } catch (const std::exception& e) {
        LogIfOn(" Service Quaylon :" + std::string(e.what()), EventLogError);
        return false;
    }
    return true;
}

void TQuaylonService::StartTimeServer() {
    const std::string& text = Params()->TIMERPORT;
    uint16_t port = 0;
    if (!ToPort(text, port))
        throw ENetException(Format("Invalid port: %s", {text}));
    TimeServer1.DefaultPort = port;
    TimeServer1.SetActive(true);
}

void TQuaylonService::StopFtpServer() {
    FTPServer.SetActive(false);
    LogIfOn(" Service FTP Arrêté");
}

void TQuaylonService::LoadUserAccounts() {
    auto params = Params();
    TUserAccounts& accounts = UserManager1.Accounts();
    auto lock = accounts.Lock();
    accounts.Clear();
    for (const TFTPUSERPARAM& user : params->USERS) {
        accounts.AddAccount().UserName = user.USERNAME;
        TUserAccount* account = accounts.AccountByName(user.USERNAME);
        if (!account)
            continue;
        account->Password = user.PASSWORD;
        account->Attributes.Add("RootPath=" + user.ROOTPATH);
        account->Attributes.Add("timestampconnexion=");
        account->Attributes.Add("handleconnexion=");
    }
}

bool TQuaylonService::EgalParam(const TFTPPARAM& a, const TFTPPARAM& b) {
    return a == b;
}

void TQuaylonService::ServiceExecute(TService& sender) {
    while (!sender.Terminated()) {
        RunScheduledWork();
        Sleep(1000);
        LastSecond = SecondOf(Clock());
        sender.ServiceThread().ProcessRequests(false);
    }
}

void TQuaylonService::RunScheduledWork() {
    int64_t slot = SlotOf(Clock());
    if (slot == lastSlot_)
        return;
    lastSlot_ = slot;
    CheckParameters();
    // The slot's own minute decides, not the minute the pass happens in.
    int64_t minuteOfHour = ((slot * 5) % 60 + 60) % 60;
    if (minuteOfHour % 10 == 0) {
        try {
            PurgeIdleConnections();
        } catch (const std::exception& e) {
            Log(" Erreur lors de la purge : " + std::string(e.what()), EventLogError);
        }
    }
}

void TQuaylonService::CheckParameters() {
    try {
        LogIfOn(" Début Lecture_Param ");
        TFTPPARAM fresh;
        ReadParameters(fresh);
        if (!EgalParam(*Params(), fresh)) {
            // A new set is in force at once, so that what runs (accounts,
            // time-outs, servers) is always the set in force or nothing.
            SetParams(fresh);
            LogIfOn(" Arrêt FTP ");
            StopFtpServer();
            LogIfOn(" Arrêt Timer ");
            TimeServer1.SetActive(false);
        }
    } catch (const std::exception& e) {
        LogReReadError(e.what());
    }
    // Also after a failed read: a server still due is due from the set in
    // force, whatever the file holds now.
    StartDueServers();
}

void TQuaylonService::StartDueServers() {
    auto params = Params();
    // A server is due when the set in force wants it and it does not run: a
    // new set stopped it, or its start failed. Each is started on its own:
    // one that fails is tried again at the next slot, without touching the
    // other.
    if (params->ACTIF == "Y" && !FTPServer.Active()) {
        try {
            LogIfOn(" Start FTP ");
            if (!StartFtpServer())
                throw ENetException("le serveur FTP n'a pas démarré");
        } catch (const std::exception& e) {
            LogReReadError(e.what());
        }
    }
    if (params->TIMERACTIF == "Y" && !TimeServer1.Active()) {
        try {
            LogIfOn(" Start Time ");
            StartTimeServer();
        } catch (const std::exception& e) {
            LogReReadError(e.what());
        }
    }
}

void TQuaylonService::LogReReadError(const std::string& cause) {
    Log(" Erreur lors de la relecture des paramètres : " + cause, EventLogError);
}

void TQuaylonService::ServiceStop(TService&, bool& stopped) {
    LogIfOn(" Arrêt du service ");
    ServiceThread().Terminate();
    StopFtpServer();
    stopped = true;
}

void TQuaylonService::ServicePause(TService&, bool& paused) {
    StopFtpServer();
    TimeServer1.SetActive(false);
    paused = true;
}

void TQuaylonService::ServiceContinue(TService&, bool& continued) {
    const bool started = StartServers();
    continued = true;
    if (!started) {
        LogIfOn(" Echec de la reprise du service ", EventLogError);
        DoShutdown();
    }
}

void TQuaylonService::ServiceShutdown(TService&) {
    Log(" Shutdown du service ");
    ServiceThread().Terminate();
}

void TQuaylonService::ServiceBeforeInstall(TService&) {
    if (!RegisterEventMessageFile()) {
        std::cerr << "Dll quaylon_event_msg.dll manquante oubien impossible de l'enregistrer "
                     "dans la base de registre.\r\nPour installer le service, assurez-vous de le "
                     "faire en tant qu'administrateur"
                  << std::endl;
        Abort();
    }
    Dependencies.Clear();
    ServiceType = stWin32;
}

void TQuaylonService::ServiceBeforeUninstall(TService&) {}
