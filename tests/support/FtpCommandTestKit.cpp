/*
 * Sets up a TFTPServer the way the service does and offers small wire helpers for command tests.
 * ConfigureLikeTheService first nulls the optional events, then installs do-nothing handlers for
 * the directory and transfer events and appends an MD5 command handler. Ask pairs one sent line
 * with its reply, and OpenPassiveData uses Ask to open a data connection from a PASV reply.
 */
#include "FtpCommandTestKit.h"

#include <stdexcept>

void ClearOptionalEvents(TFTPServer& server) {
    server.OnClientID = nullptr;
    server.OnChangeDirectory = nullptr;
    server.OnGetFileSize = nullptr;
    server.OnGetFileDate = nullptr;
    server.OnListDirectory = nullptr;
    server.OnCustomListDirectory = nullptr;
    server.OnRenameFile = nullptr;
    server.OnDeleteFile = nullptr;
    server.OnRetrieveFile = nullptr;
    server.OnStoreFile = nullptr;
    server.OnMakeDirectory = nullptr;
    server.OnRemoveDirectory = nullptr;
    server.OnStat = nullptr;
    server.OnCRCFile = nullptr;
    server.OnCombineFiles = nullptr;
    server.OnSetModifiedTime = nullptr;
    server.OnSetCreationTime = nullptr;
    server.OnMD5Cache = nullptr;
    server.OnMD5Verify = nullptr;
    server.OnSetATTRIB = nullptr;
    server.OnSiteUMASK = nullptr;
    server.OnSiteCHMOD = nullptr;
    server.OnSiteCHOWN = nullptr;
    server.OnSiteCHGRP = nullptr;
    server.OnMLST = nullptr;
    server.OnSiteUTIME = nullptr;
}

void ConfigureLikeTheService(TFTPServer& server) {
    // Any event listed in ClearOptionalEvents that was set earlier on the server is dropped unless
    // it is reassigned below.
    ClearOptionalEvents(server);
    server.DirFormat = ftpdfUnix;
    server.PathProcessing = ftpOSDependent;
    server.MLSDFacts = 0;
    server.OnChangeDirectory = [](TFTPServerContext&, std::string&) {};
    server.OnGetFileSize = [](TFTPServerContext&, const std::string&, int64_t&) {};
    server.OnListDirectory = [](TFTPServerContext&, const std::string&, TFTPListOutput&,
                                const std::string&, const std::string&) {};
    server.OnRenameFile = [](TFTPServerContext&, const std::string&, const std::string&) {};
    server.OnDeleteFile = [](TFTPServerContext&, const std::string&) {};
    server.OnRetrieveFile = [](TFTPServerContext&, const std::string&, std::unique_ptr<TStream>&) {
    };
    server.OnStoreFile = [](TFTPServerContext&, const std::string&, bool,
                            std::unique_ptr<TStream>&) {};
    server.OnMakeDirectory = [](TFTPServerContext&, std::string&) {};
    server.OnRemoveDirectory = [](TFTPServerContext&, std::string&) {};
    TCommandHandler& md5 = server.CommandHandlers().AddHandler();
    // Only the command name is set on the new handler item.
    md5.Command = "MD5";
}

std::vector<std::string> Ask(TLoopbackClient& client, const std::string& line) {
    client.SendLine(line);
    return client.ReadReply();
}

std::unique_ptr<TLoopbackClient> OpenPassiveData(TLoopbackClient& control) {
    std::vector<std::string> reply = Ask(control, "PASV");
    const std::string& line = reply.back();
    size_t open = line.find('(');
    size_t close = line.find(')', open);
    // The reply must start with 227 and carry a list in parentheses, e.g. "227 Entering Passive
    // Mode (127,0,0,1,195,80)".
    if (line.compare(0, 3, "227") != 0 || open == std::string::npos || close == std::string::npos) {
        throw std::runtime_error("PASV refused: " + line);
    }
    std::vector<int> numbers;
    std::string field;
    // The appended comma flushes the last field. std::stoi throws on an empty or non-numeric
    // field.
    for (char c : line.substr(open + 1, close - open - 1) + ",") {
        if (c == ',') {
            numbers.push_back(std::stoi(field));
            field.clear();
        } else {
            field += c;
        }
    }
    if (numbers.size() != 6)
        throw std::runtime_error("bad PASV reply: " + line);
    // The four address numbers are ignored, and the port is high*256+low: 195*256+80 = 50000,
    // always on 127.0.0.1.
    return std::make_unique<TLoopbackClient>("127.0.0.1",
                                             static_cast<uint16_t>(numbers[4] * 256 + numbers[5]));
}
