// Data connections (PORT EPRT PASV P@SW SPSV CPSV EPSV), transfers (RETR STOR
// STOU APPE, TYPE STRU MODE ALLO REST ABOR, the transfer operation itself)
// and the security-negotiation commands (AUTH PBSZ PROT CCC SSCN) of a server
// without TLS.
#include <algorithm>
#include <deque>
#include <string>
#include <utility>

#include "DataChannel.h"
#include "FTPCommon.h"
#include "FTPServer.h"

// Lines waiting for the end of a transfer, with their size kept as they
// come and go: the bounds are checked for every line that arrives.
struct TQueuedLines {
    // Adds the line's length plus two for its line end, so a queued "NOOP" adds 6 bytes; TakeFirst
    // subtracts the same amount, which keeps bytes_ equal to the total of the lines still held.
    void Add(std::string line) {
        bytes_ += line.size() + 2;  // with its line end
        lines_.push_back(std::move(line));
    }
    // Callers check Empty first: front and pop_front on an empty deque are undefined.
    std::string TakeFirst() {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        bytes_ -= line.size() + 2;
        return line;
    }
    bool Empty() const { return lines_.empty(); }
    // Either limit alone is enough, and each test is strictly greater, so a queue holding exactly
    // MaxQueuedLines lines or MaxQueuedBytes bytes still passes.
    bool Overflows() const {
        return lines_.size() > static_cast<size_t>(TFTPServer::MaxQueuedLines) ||
               bytes_ > TFTPServer::MaxQueuedBytes;
    }
    // Both the lines and the running byte count go together, so a cleared queue starts again from
    // zero.
    void Clear() {
        lines_.clear();
        bytes_ = 0;
    }

  private:
    // Oldest line at the front: TakeFirst hands lines out in the order Add received them.
    std::deque<std::string> lines_;
    // Sum of line lengths plus two per line, kept in step by Add and TakeFirst.
    size_t bytes_ = 0;
};

namespace {

// Texts for the 425, 226 and 426 replies that RETR, STOR, ABOR and RunDataTransfer share.
const char* const kCantOpen = "Can't open data connection.";
const char* const kClosing = "Closing data connection.";
const char* const kAbnormal = "Data connection closed abnormally.";
const char* const kSameIP =
    "Data port can only be used by the same IP address used by the control connection.";
const char* const kReserved = "PORT/EPRT Command disabled for reserved port range (1-1024).";
// Format fills %s with the refused command word, as in "PORT not allowed after EPSV ALL".
const char* const kNotAfterEPSVAll = "%s not allowed after EPSV ALL";
const char* const kNotForParameter = "Command not implemented for that parameter.";

// The queue of the transfer running on this thread (each control connection
// has its own thread). A transfer started by a queued command hands its own
// queued lines to the outer queue, so they still run in arrival order and
// nested transfers never pile up on the stack.
thread_local TQueuedLines* tActiveQueue = nullptr;

// Both sides go through CanonicalIP before comparing, and an empty canonical form never matches,
// not even another empty one.
bool SameAddress(const std::string& a, const std::string& b) {
    std::string ca = CanonicalIP(a);
    return !ca.empty() && ca == CanonicalIP(b);
}

// A data port from DefaultDataPort (or an event) must fit 16 bits.
uint16_t CheckedPort(int64_t port) {
    // 0 and 65535 pass; -1 or 70000 throw instead of wrapping into some other port.
    if (port < 0 || port > 65535) {
        throw EConvertError("Range check error");
    }
    return static_cast<uint16_t>(port);
}

// A command with no owning handler gives an empty word, so messages built from it name no command.
std::string CommandWord(TCommand& command) {
    return command.OwnerHandler != nullptr ? command.OwnerHandler->Command : std::string();
}

// The host refused the file: the data channel goes before the refusal is
// written, so that a client that connects once it has read the refusal finds
// the port closed.
void RefuseTransfer(TCommand& command, TFTPServerContext& context, const std::exception& e) {
    // The data channel is stopped first, then a 550 carrying the exception's own text is written
    // at once.
    context.StopDataChannel();
    command.Reply().SetReplyCode("550", e.what());
    command.WriteReply();
}

// Only the digits 0 to 9: "-5", "+5" and "" are all false.
bool IsDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// ALLO's parameter, split at blanks: a decimal size, optionally followed by
// "R" and a record size (RFC 959), or the older "R" and a size alone. False
// when it is anything else.
bool AllocationSize(const TStringList& words, std::string& size) {
    // "1024" is plain, "1024 R 512" is withRecord and "R 512" is recordOnly; two words such as
    // "1024 R" match none of them and give false.
    const bool plain = words.Count() == 1 && IsDecimal(words[0]);
    const bool withRecord =
        words.Count() == 3 && IsDecimal(words[0]) && SameText(words[1], "R") && IsDecimal(words[2]);
    const bool recordOnly = words.Count() == 2 && SameText(words[0], "R") && IsDecimal(words[1]);
    if (!plain && !withRecord && !recordOnly) {
        return false;
    }
    // The size is always the first number given: "1024 R 512" yields "1024", "R 512" yields "512".
    size = recordOnly ? words[1] : words[0];
    return true;
}

}  // namespace

// ------------------------------------------------------------ active set-up

void TFTPServer::RefuseDataPort(TCommand& command, int code, const std::string& text) {
    // The port goes back to 0 and the refusal flag stays set until the next PORT, EPRT or passive
    // set-up clears it; while it is set HandleRETR answers 425.
    TFTPServerContext& context = ContextOf(command);
    context.DataPort = 0;
    context.DataPortRefused = true;
    command.Reply().SetReplyNumber(code, text);
}

void TFTPServer::HandlePORT(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    // Cleared at the start, so a refusal from an earlier PORT or EPRT does not outlast this new
    // attempt.
    context.DataPortRefused = false;
    if (!context.RequireLogin(command)) {
        return;
    }
    // Once EPSV ALL has been accepted, PORT is answered 501 and the data set-up is left as it
    // stood.
    if (context.EPSVAllSent) {
        command.Reply().SetReplyNumber(501, Format(kNotAfterEPSVAll, {"PORT"}));
        return;
    }
    // The configured block on active mode answers 502 and also marks the data port as refused.
    if (context.ConnectionSecurity.BlockAllPORTTransfers) {
        RefuseDataPort(command, 502, "PORT/EPRT Command disabled.");
        return;
    }
    // Passive mode ends before the parameter is parsed, so even a PORT that is refused later
    // leaves it off.
    context.PassiveMode = false;
    std::string address;
    int32_t port = 0;
    // Only four numeric bytes and a port from 1 to 65535: the server never
    // looks a name up and never connects to a port the client cannot mean.
    if (!TDataChannel::ParsePORT(command.ParamText, address, port)) {
        RefuseDataPort(command, 501, Format(kParametersError, {"PORT"}));
        return;
    }
    // Recorded before the checks below; any refusal after this point puts it back to 0 through
    // RefuseDataPort.
    context.DataPort = port;
    // A client naming port 21 with "...,0,21" gets 504 when NoReservedRangePORT is set; 1025
    // passes this check.
    if (context.ConnectionSecurity.NoReservedRangePORT && port >= 1 && port <= 1024) {
        RefuseDataPort(command, 504, kReserved);
        return;
    }
    // With RequirePORTFromSameIP set, the named address must equal the control connection's peer
    // address after canonical conversion.
    if (context.ConnectionSecurity.RequirePORTFromSameIP &&
        !SameAddress(address, context.Control().PeerIP())) {
        RefuseDataPort(command, 504, kSameIP);
        return;
    }
    // A new active channel only records where to connect; the connection itself is opened by
    // OpenDataConnection once a transfer runs.
    TDataChannel& channel = context.NewDataChannel(false);
    channel.SetDataPeer(address, static_cast<uint16_t>(port), Id_IPv4);
    ReplyCommandSucceeded(command, 200);
}

// EPRT sets up an active channel from a parameter such as "|1|addr|port|", checked against the
// family of the control connection.
void TFTPServer::HandleEPRT(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    context.DataPortRefused = false;
    if (!context.RequireLogin(command)) {
        return;
    }
    // The family of the control connection decides which EPRT protocol number is acceptable and
    // the family the channel uses.
    const TIPVersion controlVersion = context.Control().IPVersion();
    context.PassiveMode = false;
    if (context.EPSVAllSent) {
        command.Reply().SetReplyNumber(501, Format(kNotAfterEPSVAll, {"EPRT"}));
        return;
    }
    // An empty parameter sets the refusal flag directly but leaves the recorded DataPort
    // unchanged.
    if (command.ParamText.empty()) {
        context.DataPortRefused = true;
        command.Reply().SetReplyNumber(501, Format(kParametersError, {"EPRT"}));
        return;
    }
    // This block answers 502 without touching DataPortRefused, unlike PORT's.
    if (context.ConnectionSecurity.BlockAllPORTTransfers) {
        command.Reply().SetReplyNumber(502, "PORT/EPRT Command disabled.");
        return;
    }
    // ParseEPRT gives the protocol number, address text and port separately; each is checked
    // below.
    const TDataChannel::TEPRTParameter p = TDataChannel::ParseEPRT(command.ParamText);
    // Built before the checks so both protocol tests can use it: on an IPv4 control connection it
    // reads "use (1)".
    const std::string mismatch =
        Format("Network protocol mismatch, use%s", {controlVersion == Id_IPv4 ? " (1)" : " (2)"});
    // Protocol 2 on a host without IPv6 is answered before the family test, naming only (1).
    if (p.Protocol == 2 && !IPv6Available()) {
        RefuseDataPort(command, 522, Format("Network protocol not supported, use %s", {"(1)"}));
        return;
    }
    // Any number other than 1 or 2, or a family unlike the control connection's, gets 522:
    // "|2|...|" on an IPv4 control connection is refused here.
    if ((p.Protocol != 1 && p.Protocol != 2) ||
        (p.Protocol == 1 ? Id_IPv4 : Id_IPv6) != controlVersion) {
        RefuseDataPort(command, 522, mismatch);
        return;
    }
    // Out-of-range ports get 500 and port 0 gets 501; only 1 to 65535 reach the reserved-range
    // test.
    context.DataPort = p.Port;
    if (p.Port < 0 || p.Port > 65535) {
        RefuseDataPort(command, 500, "Invalid port number");
        return;
    }
    if (p.Port == 0) {
        RefuseDataPort(command, 501, Format(kParametersError, {"EPRT"}));
        return;
    }
    if (context.ConnectionSecurity.NoReservedRangePORT && p.Port >= 1 && p.Port <= 1024) {
        RefuseDataPort(command, 504, kReserved);
        return;
    }
    // An empty address is refused with 500 before any parse is tried.
    if (p.Address.empty()) {
        RefuseDataPort(command, 500, "Invalid IP Address");
        return;
    }
    // A numeric address of the protocol's own family only: no name lookup.
    TIPVersion addressVersion;
    // ParseIPAddress must succeed and report the control connection's family, so a host name fails
    // here.
    if (!ParseIPAddress(p.Address, addressVersion) || addressVersion != controlVersion) {
        RefuseDataPort(command, 501, Format(kParametersError, {"EPRT"}));
        return;
    }
    if (context.ConnectionSecurity.RequirePORTFromSameIP &&
        !SameAddress(p.Address, context.Control().PeerIP())) {
        RefuseDataPort(command, 504, kSameIP);
        return;
    }
    // The cast cannot truncate: the port was checked to lie from 1 to 65535 above.
    TDataChannel& channel = context.NewDataChannel(false);
    channel.SetDataPeer(p.Address, static_cast<uint16_t>(p.Port), controlVersion);
    ReplyCommandSucceeded(command, 200);
}

// ------------------------------------------------------------ passive set-up

void TFTPServer::BindPassiveChannel(TFTPServerContext& context, std::string& address,
                                    uint16_t& port, TIPVersion version) {
    // A new set-up, passive as active, ends an earlier refusal.
    context.DataPortRefused = false;
    // A passive channel takes the proposed address and port, then BindPassive listens within
    // pasvBoundPortMin_ to pasvBoundPortMax_.
    TDataChannel& channel = context.NewDataChannel(true);
    channel.SetDataPeer(address, port, version);
    try {
        channel.BindPassive(pasvBoundPortMin_, pasvBoundPortMax_);
    } catch (...) {
        // A channel that listens nowhere would only make the next transfer
        // wait in vain.
        context.DisposeDataChannel();
        // The exception goes on to the calling handler after the half-made channel is disposed.
        throw;
    }
    // The caller's address and port are overwritten with what was really bound, so the reply names
    // the listening socket.
    address = channel.BoundIP();
    port = channel.BoundPort();
}

// Shared by PASV and SPSV (and CPSV through PASV): false means a reply is already set; true means
// a listener is bound and the outputs name it.
bool TFTPServer::OpenPassiveListener(TCommand& command, std::string& address, TIPVersion& version,
                                     uint16_t& port) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return false;
    }
    if (context.EPSVAllSent) {
        command.Reply().SetReplyNumber(501, Format(kNotAfterEPSVAll, {CommandWord(command)}));
        return false;
    }
    // Its reply has room for four address bytes only: an IPv6 client is
    // sent to EPSV, which names no address.
    if (context.Control().IPVersion() == Id_IPv6) {
        command.Reply().SetReplyNumber(
            522,
            Format("%s cannot be used on an IPv6 connection, use EPSV.", {CommandWord(command)}));
        return false;
    }
    // The defaults are the control connection's local address and DefaultDataPort;
    // OnPASVBeforeBind may change any of the three before binding.
    address = context.Control().LocalIP();
    // A DefaultDataPort outside 0 to 65535 throws EConvertError here, before any channel is made.
    port = CheckedPort(DefaultDataPort);
    version = context.Control().IPVersion();
    if (OnPASVBeforeBind) {
        OnPASVBeforeBind(context, address, port, version);
    }
    // If binding throws, PassiveMode keeps its old value and the exception leaves this method.
    BindPassiveChannel(context, address, port, version);
    // Set only after a successful bind.
    context.PassiveMode = true;
    return true;
}

void TFTPServer::HandlePASV(TCommand& command) {
    std::string address;
    TIPVersion version = Id_IPv4;
    uint16_t port = 0;
    if (!OpenPassiveListener(command, address, version, port)) {
        return;
    }
    // Called after binding, so the hook changes only what the reply shows, not where the channel
    // listens.
    if (OnPASVReply) {
        OnPASVReply(ContextOf(command), address, port, version);
    }
    // An address a.b.c.d with port 50001 is shown as (a,b,c,d,195,81): 195 * 256 + 81 = 50001.
    std::string shown = address;
    for (char& c : shown) {
        if (c == '.') {
            c = ',';
        }
    }
    command.Reply().SetReplyNumber(
        227, Format("Entering Passive Mode (%s).",
                    {shown + "," + IntToStr(port / 256) + "," + IntToStr(port % 256)}));
}

void TFTPServer::HandleSPSV(TCommand& command) {
    std::string address;
    TIPVersion version = Id_IPv4;
    uint16_t port = 0;
    if (!OpenPassiveListener(command, address, version, port)) {
        return;
    }
    // The reply carries the decimal port alone, as "227 50001"; OnPASVReply is not called for
    // SPSV.
    command.Reply().SetReplyNumber(227, IntToStr(port));
}

void TFTPServer::HandleCPSV(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    // Only on an IPv4 control connection of a server with TLS configured; otherwise the command is
    // unavailable.
    if (UseTLS() == utNoTLSSupport || context.Control().IPVersion() != Id_IPv4) {
        ReplyCommandUnavailable(command);
        return;
    }
    // A TLS-capable server would also give the data connection the client
    // role here; none is fitted, so only the passive set-up remains.
    HandlePASV(command);
}

// EPSV binds a passive listener on the control connection's own family, or, given ALL, restricts
// the session to EPSV alone.
void TFTPServer::HandleEPSV(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    const TIPVersion controlVersion = context.Control().IPVersion();
    TIPVersion version = controlVersion;
    const std::string& parameter = command.ParamText;
    if (!parameter.empty()) {
        // Any text that is not a number maps to -1, and so does a literal "-1"; both go on to the
        // ALL test.
        const int32_t n = StrToIntDef(parameter, -1);
        if (n == -1) {
            if (SameText(parameter, "ALL")) {
                // Nothing in this file clears the flag: from here on PORT, EPRT, PASV and SPSV are
                // answered 501.
                context.EPSVAllSent = true;
                command.Reply().SetReplyNumber(
                    200, " EPSV ALL sent, now only accepting EPSV connections");
            } else {
                command.Reply().SetReplyNumber(522, Format("Network protocol not supported, use %s",
                                                           {IPv6Available() ? "(1,2)" : "(1)"}));
            }
            return;
        }
        // 1 asks for IPv4; 2 asks for IPv6 and needs IPv6Available.
        if (n == 1) {
            version = Id_IPv4;
        } else if (n == 2) {
            if (!IPv6Available()) {
                command.Reply().SetReplyNumber(
                    522, Format("Network protocol not supported, use %s", {"(1)"}));
                return;
            }
            version = Id_IPv6;
        } else {
            command.Reply().SetReplyNumber(522, Format("Protocol not supported, use (%s)",
                                                       {controlVersion == Id_IPv6 ? "2" : "1"}));
            return;
        }
    }
    // The requested family must equal the control connection's: "EPSV 2" over IPv4 is refused
    // here.
    if (version != controlVersion) {
        command.Reply().SetReplyNumber(522, Format("Network protocol mismatch, use%s",
                                                   {controlVersion == Id_IPv4 ? " (1)" : " (2)"}));
        return;
    }
    // The same defaults and hooks as OpenPassiveListener, but OnPASVReply runs here before the
    // reply is formatted.
    std::string address = context.Control().LocalIP();
    uint16_t port = CheckedPort(DefaultDataPort);
    if (OnPASVBeforeBind) {
        OnPASVBeforeBind(context, address, port, version);
    }
    BindPassiveChannel(context, address, port, version);
    if (OnPASVReply) {
        OnPASVReply(context, address, port, version);
    }
    // Only the port is named, as "(|||50001|)"; the reply carries no address.
    command.Reply().SetReplyNumber(
        229, Format("Entering Extended Passive Mode (%s)", {"|||" + IntToStr(port) + "|"}));
    // Set only once binding succeeded; a throwing bind leaves it unchanged.
    context.PassiveMode = true;
}

// ------------------------------------------------------------ transfer settings

void TFTPServer::HandleTYPE(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    // Only a one-character parameter is handled; any other length returns without setting a reply
    // here.
    if (command.ParamText.size() != 1) {
        return;
    }
    // "A" sets TransferType to 0 and "I" sets it to 1, in either case.
    const char c = UpCaseChar(command.ParamText[0]);
    if (c == 'A') {
        context.TransferType = 0;
    } else if (c == 'I') {
        context.TransferType = 1;
    }
    command.Reply().SetReplyNumber(200, Format("Type set to %s.", {std::string(1, c)}));
}

void TFTPServer::HandleSTRU(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    if (command.ParamText.size() != 1) {
        return;
    }
    // F, R and P map to FileStructure 0, 1 and 2.
    const char c = UpCaseChar(command.ParamText[0]);
    if (c == 'F') {
        context.FileStructure = 0;
    } else if (c == 'R') {
        context.FileStructure = 1;
    } else if (c == 'P') {
        context.FileStructure = 2;
    }
    command.Reply().SetReplyNumber(200, Format("Structure set to %s.", {std::string(1, c)}));
}

void TFTPServer::HandleMODE(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    if (command.ParamText.size() != 1) {
        return;
    }
    // S always succeeds; Z is accepted only when a Compressor is present, and anything else gets
    // 504.
    const char c = UpCaseChar(command.ParamText[0]);
    if (c == 'S') {
        context.TransferMode = 0;
        command.Reply().SetReplyNumber(200, Format("Mode set to %s.", {"S"}));
    } else if (c == 'Z' && Compressor != nullptr) {
        context.TransferMode = 1;
        command.Reply().SetReplyNumber(200, Format("Mode set to %s.", {"Z"}));
    } else {
        command.Reply().SetReplyNumber(504, "Unimplemented mode.");
    }
}

void TFTPServer::HandleALLO(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    std::string size;
    // Parameters are judged by AllocationSize, so "ALLO abc" or "ALLO 1024 R" get 501.
    if (!AllocationSize(command.ParamList, size)) {
        command.Reply().SetReplyNumber(501, Format(kParametersError, {"ALLO"}));
        return;
    }
    // A size beyond the field is no size: nothing is reserved for it.
    context.AllocatedSize = IntOrZero(size);
    // The stored size is later copied to ReserveAhead by every STOR, STOU or APPE of the session.
    ReplyCommandSucceeded(command, 200);
}

void TFTPServer::HandleREST(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    int64_t position = 0;
    // Surrounding blanks are trimmed; "REST -5" and "REST abc" get 501, "REST 1000" stores 1000.
    if (!TryStrToInt64(Trim(command.ParamText), position) || position < 0) {
        command.Reply().SetReplyNumber(501, Format(kParametersError, {"REST"}));
        return;
    }
    // Held until the next RETR, STOR or STOU uses it and puts it back to 0.
    context.RestartPosition = position;
    command.Reply().SetReplyNumber(350, "Requested file action pending further information.");
}

// ------------------------------------------------------------ downloads and uploads

void TFTPServer::HandleRETR(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    // A refused PORT or EPRT, or no channel at all, gets 425 before the file is touched.
    if (context.DataPortRefused || !context.DataChannel) {
        command.Reply().SetReplyNumber(425, kCantOpen);
        return;
    }
    const std::string path = MakeAbsoluteFtpPath(context, command.ParamText);
    // Either a file system object or the OnRetrieveFile hook is needed; the file system wins when
    // both are present.
    if (!OnRetrieveFile && FTPFileSystem == nullptr) {
        ReplyNotImplemented(command);
        return;
    }
    std::unique_ptr<TStream> stream;
    try {
        if (FTPFileSystem != nullptr) {
            FTPFileSystem->FsRetrieve(context, path, stream);
        } else {
            OnRetrieveFile(context, path, stream);
        }
    } catch (const std::exception& e) {
        // A host exception becomes 550 with its message, and the prepared channel is stopped.
        RefuseTransfer(command, context, e);
        return;
    }
    // A host that returns no stream and throws nothing gets the local error reply.
    if (!stream) {
        ReplyLocalError(command);
        return;
    }
    // A restart position past the end sends nothing.
    const int64_t size = stream->Size();
    // With a size of 1000 and a restart of 1500 the position becomes 1000; a restart of 400 starts
    // at byte 400.
    stream->SetPosition(std::min(context.RestartPosition, size));
    context.RestartPosition = 0;

    TDataChannel& channel = *context.DataChannel;
    // Direction 0 makes RunDataTransfer send the stream; 1 would receive into it.
    channel.Direction = 0;
    channel.PayloadStream = std::move(stream);
    // Both end replies are staged now; RunDataTransfer picks one by how the transfer ends, and
    // ABOR may overwrite them.
    channel.OKReply->SetReplyNumber(226, kClosing);
    channel.ErrorReply->SetReplyNumber(426, kAbnormal);
    command.Reply().SetReplyNumber(150, "File status okay; about to open data connection.");
    // The 150 is written before the data connection opens, so the client reads it before any data
    // flows.
    command.WriteReply();
    RunDataTransfer(command, context.SSCNClientMethod);
}

void TFTPServer::HandleSTOR(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    if (!context.DataChannel) {
        command.Reply().SetReplyNumber(425, kCantOpen);
        return;
    }
    // STOR, STOU and APPE all arrive here; the command word, in upper case, tells which.
    const std::string word = UpperCase(CommandWord(command));
    const bool unique = word == "STOU";
    const bool append = word == "APPE";

    std::unique_ptr<TStream> stream;
    std::string preliminary;
    if (unique) {
        if (!OnCreateUniqueFile) {
            ReplyNotImplemented(command);
            return;
        }
        std::string name;
        try {
            // The host creates each candidate as a new file at its mapped
            // place; a taken name moves on to the next one.
            name = UniqueTempFileName("", "Temp", "", [&](const std::string& candidate) {
                bool exists = false;
                stream.reset();
                OnCreateUniqueFile(context, MakeAbsoluteFtpPath(context, candidate), stream,
                                   exists);
                if (exists) {
                    stream.reset();
                }
                return exists;
            });
        } catch (const std::exception& e) {
            RefuseTransfer(command, context, e);
            return;
        }
        // The preliminary 150 tells the client the name that was chosen.
        preliminary = Format("FILE: %s", {name});
    } else {
        const std::string path = MakeAbsoluteFtpPath(context, command.ParamText);
        if (!OnStoreFile && FTPFileSystem == nullptr) {
            ReplyNotImplemented(command);
            return;
        }
        try {
            if (FTPFileSystem != nullptr) {
                // The append flag goes to the host, which opens the file for appending or
                // replacing.
                FTPFileSystem->FsStore(context, path, append, stream);
            } else {
                OnStoreFile(context, path, append, stream);
            }
        } catch (const std::exception& e) {
            RefuseTransfer(command, context, e);
            return;
        }
        preliminary = "File status okay; about to open data connection.";
    }
    if (!stream) {
        ReplyLocalError(command);
        return;
    }
    // APPE positions at the end of the stream whatever REST said.
    if (append) {
        stream->SetPosition(stream->Size());
    } else {
        // Consumed even when the seek fails, so that a bad REST does not
        // spoil every later upload.
        const int64_t restart = context.RestartPosition;
        context.RestartPosition = 0;
        stream->SetPosition(restart);
    }

    TDataChannel& channel = *context.DataChannel;
    // Direction 1 makes RunDataTransfer receive into the stream.
    channel.Direction = 1;
    channel.PayloadStream = std::move(stream);
    // ALLO is a hint, in force for the session; the upload itself reserves
    // the space and gives back what it does not fill.
    channel.ReserveAhead = context.AllocatedSize > 0 ? context.AllocatedSize : 0;
    channel.OKReply->SetReplyNumber(226, kClosing);
    channel.ErrorReply->SetReplyNumber(426, kAbnormal);
    command.Reply().SetReplyNumber(150, preliminary);
    command.WriteReply();
    RunDataTransfer(command, context.SSCNClientMethod);
}

void TFTPServer::HandleABOR(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command)) {
        return;
    }
    TDataChannel* channel = context.DataChannel.get();
    // Only a channel that exists and has not been stopped needs aborting; otherwise ABOR just
    // answers 226.
    if (channel != nullptr && !channel->Stopped) {
        // Both end replies become 426, so however the running transfer finishes it reports the
        // abort.
        channel->OKReply->SetReplyNumber(426, kAbnormal);
        channel->ErrorReply->SetReplyNumber(426, kAbnormal);
        // True when ABOR came in through the in-transfer commands, that is, while RunDataTransfer
        // is polling the control connection.
        if (DuringTransfer(command)) {
            // The running transfer ends and answers first, with its 426;
            // ABOR's own 226 follows it (RFC 959), so it is not sent now.
            channel->AbortAnswerDue = true;
            channel->Stop();
            // RunDataTransfer writes the 426 and then ABOR's 226 when the transfer unwinds, so
            // nothing is written here.
            command.ReplyPending = false;
            return;
        }
        // With no transfer running, the channel is stopped and ABOR answers 226 itself.
        context.StopDataChannel();
        command.Reply().SetReplyNumber(226, kClosing);
    } else {
        ReplyCommandSucceeded(command, 226);
    }
}

// ------------------------------------------------------------ the transfer

bool TFTPServer::DuringTransfer(TCommand& command) const {
    // A handler belongs to the in-transfer set exactly when its collection is inTransferCommands_.
    return command.OwnerHandler != nullptr &&
           &command.OwnerHandler->Collection() == inTransferCommands_.get();
}

bool TFTPServer::PollControlDuringTransfer(TFTPServerContext& context, TQueuedLines& queue) {
    // With no control connection there is nothing to read, and the poll reports false.
    TTCPConnection* control = context.Connection();
    if (control == nullptr) {
        return false;
    }
    // Every complete line that has arrived, without waiting for more.
    do {
        std::string line = ReadRequestLine(context, 0);
        // Lines the in-transfer set handles, such as ABOR, run at once; every other non-empty line
        // waits in the queue, and empty lines are dropped.
        if (!line.empty() && !InTransferCommands().Dispatch(context, line)) {
            queue.Add(std::move(line));
            if (queue.Overflows()) {
                // A client that piles up commands faster than they could
                // ever run is not served further.
                queue.Clear();
                CloseWith421(context,
                             "Too many commands during a transfer: closing control connection.");
                return false;
            }
        }
    } while (control->InputBuffer().find('\n') != std::string_view::npos);
    // The watch gets false once the control connection has dropped.
    return control->Connected();
}

void TFTPServer::RunDataTransfer(TCommand& command, bool clientTLS) {
    // Without a command context or a data channel there is nothing to run and no reply is written.
    if (command.CommandContext == nullptr) {
        return;
    }
    TFTPServerContext& context = ContextOf(command);
    if (!context.DataChannel) {
        return;
    }
    TDataChannel* channel = context.DataChannel.get();

    TQueuedLines ownQueue;
    TQueuedLines* const outerQueue = tActiveQueue;
    // The outermost transfer uses its own queue; a transfer started from a queued line adds to the
    // outer one through tActiveQueue.
    TQueuedLines& queue = outerQueue != nullptr ? *outerQueue : ownQueue;

    // Should the transfer end by an exception, its channel and payload are
    // freed all the same.
    struct TRelease {
        TFTPServerContext& context;
        TDataChannel* channel;
        ~TRelease() { Now(); }
        void Now() {
            // The channel is disposed only if it is still the context's current one, so a channel
            // that has since replaced it survives.
            if (channel != nullptr && context.DataChannel.get() == channel) {
                context.DisposeDataChannel();
            }
            // Nulled so the destructor does nothing after an explicit Now.
            channel = nullptr;
        }
    } release{context, channel};

    TControlWatch watch;
    // The control socket's handle, or -1 when there is none, with the context's stop event and the
    // poll that reads commands while data flows.
    watch.Fd = context.Connection() != nullptr ? context.Connection()->Handle() : -1;
    watch.Stop = context.StopEvent().get();
    watch.Poll = [this, &context, &queue] { return PollControlDuringTransfer(context, queue); };

    TReplyRFC& finalReply = *channel->FinalReply;
    const std::string controlPeer =
        context.Connection() != nullptr ? context.Connection()->PeerIP() : std::string();
    // The channel opens in the TLS role from SSCN and is given the control peer's address.
    switch (channel->OpenDataConnection(clientTLS, watch, controlPeer)) {
        case TDataChannel::TOpenResult::Opened: {
            bool failed = false;
            try {
                // A listing is sent when present; otherwise the stream is sent for Direction 0 or
                // received for any other direction.
                if (channel->PayloadListing) {
                    channel->SendListing(*channel->PayloadListing, watch);
                } else if (channel->PayloadStream && channel->Direction == 0) {
                    channel->SendStream(*channel->PayloadStream, watch);
                } else if (channel->PayloadStream) {
                    channel->ReceiveStream(*channel->PayloadStream, watch);
                }
            } catch (const std::exception&) {
                // Any end before the whole payload moved, a peer's close
                // included, is reported as such: never as success.
                failed = true;
            }
            channel->CloseDataConnection();
            // A thrown error or a Stop, as from ABOR, picks ErrorReply; only a clean, unstopped
            // finish gives OKReply.
            finalReply.Assign(failed || channel->Stopped ? *channel->ErrorReply
                                                         : *channel->OKReply);
            break;
        }
        case TDataChannel::TOpenResult::Failed:
            // A connection that could not be opened always gets 425, whatever replies were staged.
            finalReply.SetReplyNumber(425, kCantOpen);
            break;
        case TDataChannel::TOpenResult::Aborted:
            finalReply.Assign(*channel->ErrorReply);
            break;
    }
    // Both payloads are destroyed here, before the final reply is written.
    channel->PayloadStream.reset();
    channel->PayloadListing.reset();

    // Only a reply that was set is copied into the command's reply.
    const bool finalReplyDue = finalReply.HasReply();
    if (finalReplyDue) {
        command.Reply().Assign(finalReply);
    }
    // Read now because release.Now() may free the channel.
    const bool abortAnswerDue = channel->AbortAnswerDue;
    // The transfer's channel goes now: before its final reply (a client that
    // connects once it has read the reply finds the port closed), and before
    // any queued command could make a new one in its place.
    release.Now();
    // Nothing is written to a control connection that has gone; the 426 and then ABOR's 226 go in
    // that order.
    if (context.Connection() != nullptr && context.Connection()->Connected()) {
        if (finalReplyDue) {
            command.WriteReply();
        }
        if (abortAnswerDue) {
            command.Reply().SetReplyNumber(226, kClosing);
            command.WriteReply();
        }
    }
    // A nested transfer leaves the queued lines to the outermost one, whose loop below runs them
    // after this returns.
    if (outerQueue != nullptr) {
        return;  // the outer transfer runs these lines in their turn
    }

    // Lines that arrived during the transfer, in arrival order; transfers
    // they start add their own lines to the end of this queue.
    tActiveQueue = &queue;
    struct TClearQueue {
        // Resets tActiveQueue on every way out, exceptions included, so the next outermost
        // transfer starts its own queue.
        ~TClearQueue() { tActiveQueue = nullptr; }
    } clearQueue;
    while (!queue.Empty()) {
        std::string line = queue.TakeFirst();
        // Queued lines go through the full command set; a line it does not know gets the
        // unknown-command reply.
        if (!CommandHandlers().Dispatch(context, line)) {
            SendUnknownCommandReply(context, line);
        }
        // Once the control connection drops, the remaining lines are left unrun.
        if (context.Connection() == nullptr || !context.Connection()->Connected()) {
            break;
        }
    }
}

// ------------------------------------------------------------ security negotiation

void TFTPServer::HandleAUTH(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    const std::string& p = command.ParamText;
    // The match is exact and case-sensitive: "tls" is not known.
    const bool known = p == "TLS" || p == "SSL" || p == "TLS-C" || p == "TLS-P";
    // Also unavailable unless TLS is possible and the mode is explicit or required.
    if (!known || !TLSCapable() || (UseTLS() != utUseRequireTLS && UseTLS() != utUseExplicitTLS)) {
        ReplyCommandUnavailable(command);
        return;
    }
    // The 234 is written at once, before the protection fields below change.
    command.Reply().SetReplyNumber(234, "AUTH Command OK. Initializing SSL");
    command.WriteReply();
    // "TLS" and "TLS-C" set protection level 0; "SSL" and "TLS-P" set 1.
    context.ProtectionLevel = (p == "TLS" || p == "TLS-C") ? 0 : 1;
    context.AuthMechanism = "TLS";
}

void TFTPServer::HandlePBSZ(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!TLSCapable()) {
        ReplyCommandUnavailable(command);
        return;
    }
    // Outside implicit TLS, PBSZ needs a preceding AUTH.
    if (context.AuthMechanism.empty() && UseTLS() != utUseImplicitTLS) {
        command.Reply().SetReplyNumber(503, "AUTH Data required.");
        return;
    }
    if (context.CommandChannelClear) {
        command.Reply().SetReplyNumber(503, "Not permitted after CCC");
        return;
    }
    // Any numeric size is accepted but the buffer size stays 0: "0" gets the long reply, "512"
    // gets "PBSZ=0", and non-numeric text gets 501.
    if (context.AuthMechanism == "TLS" || UseTLS() == utUseImplicitTLS) {
        context.ProtectionBufferSize = 0;
        if (command.ParamText == "0") {
            command.Reply().SetReplyNumber(200,
                                           "PBSZ Command OK. Protection buffer size set to 0.");
            context.PBSZReceived = true;
        } else if (IsNumeric(command.ParamText)) {
            command.Reply().SetReplyNumber(200, "PBSZ=0");
            context.PBSZReceived = true;
        } else {
            command.Reply().SetReplyNumber(501, Format(kParametersError, {"PBSZ"}));
        }
    }
}

void TFTPServer::HandlePROT(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!TLSCapable()) {
        ReplyNotImplemented(command);
        return;
    }
    if (context.CommandChannelClear) {
        command.Reply().SetReplyNumber(503, "Not permitted after CCC");
        return;
    }
    // PROT is refused until a PBSZ has succeeded.
    if (!context.PBSZReceived) {
        command.Reply().SetReplyNumber(503, "PBSZ Data Buffer Size required.");
        return;
    }
    const std::string& p = command.ParamText;
    // C sets level 0 and P sets 1; S and E get 536; anything else, lower case included, gets 504.
    if (p == "C") {
        context.ProtectionLevel = 0;
        command.Reply().SetReplyNumber(200, "PROT Command OK. Using Clear data connection");
    } else if (p == "S" || p == "E") {
        command.Reply().SetReplyNumber(536, "Requested PROT level not supported by mechanism.");
    } else if (p == "P") {
        context.ProtectionLevel = 1;
        command.Reply().SetReplyNumber(200, "PROT Command OK. Using Private data connection");
    } else {
        command.Reply().SetReplyNumber(504, kNotForParameter);
    }
}

void TFTPServer::HandleCCC(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (UseTLS() == utNoTLSSupport) {
        ReplyCommandUnavailable(command);
        return;
    }
    if (!context.RequireLogin(command)) {
        return;
    }
    // The 200 is written before the flag is set; afterwards PBSZ and PROT get 503.
    if (context.ConnectionSecurity.PermitCCC) {
        command.Reply().SetReplyNumber(200, "Command channel switched to clear-text.");
        command.WriteReply();
        context.CommandChannelClear = true;
    } else {
        command.Reply().SetReplyNumber(534, "Clear command channel is not permitted.");
    }
}

void TFTPServer::HandleSSCN(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (UseTLS() == utNoTLSSupport) {
        ReplyNotImplemented(command);
        return;
    }
    if (!context.RequireLogin(command)) {
        return;
    }
    const char* const client = "SSCN:CLIENT METHOD";
    const char* const server = "SSCN:SERVER METHOD";
    // No parameter reports the current method; only exact "ON" and "OFF" change it.
    if (command.ParamList.Empty()) {
        command.Reply().SetReplyNumber(200, context.SSCNClientMethod ? client : server);
    } else if (command.ParamList[0] == "ON") {
        // RETR and STOR pass this flag to RunDataTransfer as the data connection's TLS role.
        context.SSCNClientMethod = true;
        command.Reply().SetReplyNumber(200, client);
    } else if (command.ParamList[0] == "OFF") {
        context.SSCNClientMethod = false;
        command.Reply().SetReplyNumber(200, server);
    } else {
        command.Reply().SetReplyNumber(504, kNotForParameter);
    }
}
