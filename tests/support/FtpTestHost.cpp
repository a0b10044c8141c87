/*
 * Runs a TFTPServer for tests on a loopback port with a given account list and one root folder,
 * which is made fresh in the temporary directory when none is given. The constructor fills the
 * user manager, links it to the server, and installs login and file events. After login, each
 * connection carries a TFtpTestSession with the root, which Session and LocalPath read back. Start
 * must come before Port, Connect or Login.
 */
#include "FtpTestHost.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "FtpFileEvents.h"

TFtpTestHost::TFtpTestHost(std::vector<TAccount> accounts, std::string root)
    : root_(std::move(root)) {
    if (root_.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ftp-test-host-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the string becomes the created folder's path.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        ownsRoot_ = true;
    }
    {
        auto lock = Users.Accounts().Lock();
        for (const TAccount& account : accounts) {
            TUserAccount& entry = Users.Accounts().AddAccount();
            entry.UserName = account.User;
            entry.Password = account.Password;
        }
    }
    Server.UserAccounts = &Users;
    // Tests of the refusal path configure their own delay.
    Server.FTPSecurityOptions.InvalidPassDelay = 0;
    InstallLoginEvents();
    InstallFileEvents(Server, root_);
}

TFtpTestHost::~TFtpTestHost() {
    Server.SetActive(false);
    // Users is declared after Server and so is destroyed before it; the server is deactivated and
    // its pointer cleared first.
    Server.UserAccounts = nullptr;
    if (ownsRoot_) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(root_, ignored);
    }
}

void TFtpTestHost::InstallLoginEvents() {
    Users.OnAfterAuthentication = [this](TCustomUserManager&, const std::string& user, std::string&,
                                         uint32_t&, int32_t& access) {
        // When RefuseWithError is set, a negative access throws RefusalText formatted with the
        // user name.
        if (access < 0 && RefuseWithError) {
            throw ENetException(Format(RefusalText, {user}));
        }
    };
    Server.OnAfterUserLogin = [this](TFTPServerContext& context) {
        context.HomeDir = "/";
        context.CurrentDir = "/";
        context.Data = std::make_unique<TFtpTestSession>(root_);
    };
    Server.OnDisconnect = [](TContext& context) { context.Data.reset(); };
}

void TFtpTestHost::Start() {
    // Clearing keeps a second Start from adding another binding. Port 0 lets the system choose,
    // and Port() reads the choice back.
    Server.Bindings.clear();
    Server.AddBinding("127.0.0.1", 0);
    Server.SetActive(true);
}

void TFtpTestHost::Stop() {
    Server.SetActive(false);
}

TFtpTestSession* TFtpTestHost::Session(TFTPServerContext& context) {
    return dynamic_cast<TFtpTestSession*>(context.Data.get());
}

std::string TFtpTestHost::LocalPath(TFTPServerContext& context, const std::string& ftpPath) {
    TFtpTestSession* session = Session(context);
    if (session == nullptr) {
        throw EFTPServerException("No session.");
    }
    std::string relative;
    size_t start = 0;
    // Using <= lets the segment after the last slash, or an empty path, be handled; the loop ends
    // when start passes the end. Example: "/a//./b" gives Root + "/a/b".
    while (start <= ftpPath.size()) {
        size_t end = ftpPath.find('/', start);
        if (end == std::string::npos) {
            end = ftpPath.size();
        }
        std::string part = ftpPath.substr(start, end - start);
        for (unsigned char c : part) {
            if (c < 32) {
                throw EFTPServerException(ftpPath + ": invalid path");
            }
        }
        if (part == "..") {
            throw EFTPServerException(ftpPath + ": invalid path");
        }
        if (!part.empty() && part != ".") {
            relative += "/" + part;
        }
        start = end + 1;
    }
    return session->Root + relative;
}

std::unique_ptr<TLoopbackClient> TFtpTestHost::Connect(bool readGreeting) const {
    if (readGreeting) {
        return ConnectGreeted("127.0.0.1", Port());
    }
    return std::make_unique<TLoopbackClient>("127.0.0.1", Port());
}

std::unique_ptr<TLoopbackClient> TFtpTestHost::Login(const std::string& user,
                                                     const std::string& password) const {
    auto client = Connect();
    client->SendLine("USER " + user);
    // The reply to USER is read and not checked; only the PASS reply must be 230.
    client->ReadReply();
    client->SendLine("PASS " + password);
    std::vector<std::string> reply = client->ReadReply();
    if (reply.back().compare(0, 3, "230") != 0) {
        throw std::runtime_error("login refused: " + reply.back());
    }
    return client;
}
