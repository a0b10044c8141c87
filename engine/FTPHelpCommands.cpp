// HELP, FEAT, SYST and OPTS (with OPTS MLST and OPTS MODE Z). What HELP and
// FEAT list follows the events that the host has assigned.
#include "FTPHelpCommands.h"

#include <vector>

#include "FTPList.h"
#include "FTPListingCommands.h"
#include "FTPPathHelpers.h"

namespace {

// The MLSx facts: the name OPTS MLST takes and gives, the bit, the offer that
// enables an optional fact (-1: always there) and the name in FEAT's line.
struct TFactInfo {
    // Matched with SameText against OPTS MLST's pieces after they are upper-cased, and written
    // back as is by FormatMLSTFacts.
    const char* Name;
    uint16_t Bit;
    // A TMLSDAttr value looked up in the offered set by Offered; a negative value makes the fact
    // unconditional, as for size, type and modify.
    int Offer;
    // Used only by MLSTFeatureLine; it can differ from Name in case, as "Type" against "type".
    const char* FeatName;
};

const TFactInfo kSize = {"size", mlsxSize, -1, "size"};
const TFactInfo kType = {"type", mlsxType, -1, "Type"};
const TFactInfo kPerm = {"perm", mlsxPerm, mlsdPerms, "Perm"};
const TFactInfo kCreate = {"create", mlsxCreate, mlsdFileCreationTime, "Create"};
const TFactInfo kModify = {"modify", mlsxModify, -1, "Modify"};
const TFactInfo kUnixMode = {"UNIX.mode", mlsxUnixMode, mlsdUnixModes, "UNIX.mode"};
const TFactInfo kUnixOwner = {"UNIX.owner", mlsxUnixOwner, mlsdUnixOwner, "UNIX.owner"};
const TFactInfo kUnixGroup = {"UNIX.group", mlsxUnixGroup, mlsdUnixGroup, "UNIX.group"};
const TFactInfo kUnique = {"unique", mlsxUnique, mlsdUniqueID, "Unique"};
const TFactInfo kLastAccess = {"windows.lastaccesstime", mlsxLastAccess, mlsdFileLastAccessTime,
                               "Windows.lastaccesstime"};
const TFactInfo kWin32Ea = {"win32.ea", mlsxWin32Ea, mlsdWin32Attributes, "Win32.ea"};

// The order of OPTS MLST's answer and of FEAT's line.
const TFactInfo* const kFactOrder[] = {&kSize,   &kType,       &kPerm,      &kCreate,
                                       &kModify, &kUnixMode,   &kUnixOwner, &kUnixGroup,
                                       &kUnique, &kLastAccess, &kWin32Ea};

// Takes the text up to `separator` off the front of `text`.
std::string TakeOff(std::string& text, std::string_view separator) {
    // SplitOff leaves what follows the separator in `rest`; moving it back into `text` lets
    // callers loop until the text is used up.
    std::string rest;
    std::string head = SplitOff(text, separator, rest);
    text = std::move(rest);
    return head;
}

bool Offered(const TFactInfo& fact, TMLSDAttrs offered) {
    // True for unconditional facts; otherwise MLSDAttrBit turns the fact's offer into its bit,
    // which is tested in `offered`.
    return fact.Offer < 0 || (offered & MLSDAttrBit(static_cast<TMLSDAttr>(fact.Offer))) != 0;
}

// HELP's texts for commands whose event is missing (each name padded to 12).
struct TUnimplementedText {
    const char* Command;
    const char* Text;
};
// Looked up through Command by CommandUnimplemented; Text becomes the whole 214 reply to HELP with
// that command. Every command CommandUnimplemented can report missing has an entry here.
const TUnimplementedText kUnimplementedTexts[] = {
    {"RETR", "RETR        (retrieve); unimplemented."},
    {"STOR", "STOR        (store); unimplemented."},
    {"STOU", "STOU        (store unique); unimplemented."},
    {"APPE", "APPE        (append); unimplemented."},
    {"RNFR", "RNFR        (rename from); unimplemented."},
    {"RNTO", "RNTO        (rename to); unimplemented."},
    {"DELE", "DELE        (delete); unimplemented."},
    {"LIST", "LIST        (list); unimplemented."},
    {"NLST", "NLIST       (name-list); unimplemented."},
    {"CWD", "CWD         (change working directory); unimplemented."},
    {"XCWD", "XCWD        (change working directory); unimplemented."},
    {"CDUP", "CDUP        (change to parent directory); unimplemented."},
    {"XCUP", "XCDUP       (change to parent directory); unimplemented."},
    {"RMD", "RMD         (remove Directory); unimplemented."},
    {"XRMD", "XRMD        (remove Directory); unimplemented."},
    {"MKD", "MKD         (make Directory); unimplemented."},
    {"XMKD", "XMKD        (make Directory); unimplemented."},
    {"SYST", "SYST        (system); unimplemented."},
};

bool IsAnyOf(const std::string& command, std::initializer_list<const char*> names) {
    // Stops at the first name SameText matches; an empty list gives false.
    for (const char* name : names) {
        if (SameText(command, name))
            return true;
    }
    return false;
}

// Whether HELP shows the command at all.
bool CommandSupported(const TFTPServer& server, const std::string& command) {
    // Commands not named below are always shown. A configured FTPFileSystem stands in for most
    // events, but SIZE needs OnGetFileSize itself.
    const bool fileSystem = server.FTPFileSystem != nullptr;
    if (SameText(command, "SIZE"))
        return static_cast<bool>(server.OnGetFileSize);
    if (SameText(command, "MDTM"))
        return server.OnGetFileDate || fileSystem;
    if (SameText(command, "AUTH")) {
        // AUTH is shown for required or explicit TLS only, so an implicit-TLS server leaves it
        // out, while the TLS commands below need just some TLS support.
        return server.UseTLS() == utUseRequireTLS || server.UseTLS() == utUseExplicitTLS;
    }
    if (IsAnyOf(command, {"PBSZ", "PROT", "CCC", "MIC", "CONF", "ENC", "SSCN", "CPSV"})) {
        return server.UseTLS() != utNoTLSSupport;
    }
    if (IsAnyOf(command, {"MFMT", "MFF"}))
        return server.OnSetModifiedTime || fileSystem;
    if (IsAnyOf(command, {"MD5", "MMD5", "XCRC", "XMD5"}))
        return server.OnCRCFile || fileSystem;
    if (SameText(command, "COMB"))
        return server.OnCombineFiles || fileSystem;
    return true;
}

// Whether HELP marks the command as unimplemented; `text` is then its help.
bool CommandUnimplemented(const TFTPServer& server, const std::string& command, std::string& text) {
    // For each command named here, `missing` is true when neither its event nor a file system is
    // there; other commands are never reported.
    const bool fileSystem = server.FTPFileSystem != nullptr;
    bool missing = false;
    if (SameText(command, "RETR")) {
        missing = !server.OnRetrieveFile && !fileSystem;
    } else if (IsAnyOf(command, {"STOR", "STOU", "APPE"})) {
        missing = !server.OnStoreFile && !fileSystem;
    } else if (IsAnyOf(command, {"RNFR", "RNTO"})) {
        missing = !server.OnRenameFile && !fileSystem;
    } else if (SameText(command, "DELE")) {
        missing = !server.OnDeleteFile && !fileSystem;
    } else if (IsAnyOf(command, {"LIST", "NLST"})) {
        // LIST and NLST need OnListDirectory even with a file system, and a custom DirFormat also
        // needs OnCustomListDirectory.
        missing = !server.OnListDirectory ||
                  (server.DirFormat == ftpdfCustom && !server.OnCustomListDirectory);
    } else if (IsAnyOf(command, {"CWD", "XCWD", "CDUP", "XCUP"})) {
        missing = !server.OnChangeDirectory && !fileSystem;
    } else if (IsAnyOf(command, {"RMD", "XRMD"})) {
        missing = !server.OnRemoveDirectory && !fileSystem;
    } else if (IsAnyOf(command, {"MKD", "XMKD"})) {
        missing = !server.OnMakeDirectory && !fileSystem;
    } else if (SameText(command, "SYST")) {
        // SYST is refused by the server's own settings (a custom format
        // without an identification, or the command switched off).
        missing = server.FTPSecurityOptions.DisableSYSTCommand ||
                  (server.DirFormat == ftpdfCustom && Trim(server.CustomSystID).empty());
    }
    // A present handler returns before the table; each command that can be missing has an entry,
    // so the lookup below finds its text.
    if (!missing)
        return false;
    for (const auto& entry : kUnimplementedTexts) {
        if (SameText(command, entry.Command)) {
            text = entry.Text;
            return true;
        }
    }
    return false;
}

std::string SystemTypeText(const TFTPServer& server) {
    // Both Windows formats answer alike; a custom format returns CustomSystID untrimmed, any other
    // format the UNIX text.
    switch (server.DirFormat) {
        case ftpdfDOS:
        case ftpdfOSDependent:
            return "Windows_NT";
        case ftpdfCustom:
            return server.CustomSystID;
        default:
            return "UNIX Type: L8";
    }
}

// EndOfHelpLine's lines; `emptyLine` adds one empty line when it is empty.
void AddEndOfHelp(TStringList& text, const std::string& endOfHelp, bool emptyLine) {
    // With no EndOfHelpLine, a blank line closes the list when asked; otherwise the configured
    // text is split into lines and appended.
    if (endOfHelp.empty()) {
        if (emptyLine)
            text.Add("");
        return;
    }
    TStringList lines;
    lines.SetText(endOfHelp);
    text.AddStrings(lines);
}

}  // namespace

// ---------------------------------------------------------------- shared

TStringList FormatHelpColumns(const TStringList& names) {
    // Each row holds indices into `names`. Example, 14 names: perColumn 2, extra 2; row 0 takes
    // 0,2,4,6,8,10 and 12, row 1 takes 1,3,5,7,9,11 and 13. With 11 names: perColumn 1, extra 5;
    // row 0 takes 0 to 6, and a last row takes 7 to 10. No names give no rows.
    std::vector<std::vector<int>> rows;
    const int n = names.Count();
    if (n >= 1 && n <= 5) {
        rows.emplace_back();
        for (int i = 0; i < n; ++i) rows.back().push_back(i);
    } else if (n >= 6) {
        const int perColumn = n / 6;
        const int extra = n % 6;
        for (int i = 0; i < perColumn; ++i) {
            std::vector<int> row;
            for (int column = 0; column < 6; ++column) row.push_back(i + column * perColumn);
            if (i < extra)
                row.push_back(6 * perColumn + i);
            rows.push_back(row);
        }
        // The seventh column covers only indices 6*perColumn to 7*perColumn-1, so names from
        // 7*perColumn on would be lost without this row.
        if (extra > perColumn) {
            std::vector<int> rest;
            for (int i = 7 * perColumn; i < n; ++i) rest.push_back(i);
            rows.push_back(rest);
        }
    }
    TStringList result;
    for (const auto& row : rows) {
        // Four blanks open each row, and PadRight gives every name a ten-column cell.
        std::string line = "    ";
        for (int index : row) line += PadRight(names[index], 10);
        result.Add(line);
    }
    return result;
}

std::string FormatMLSTFacts(uint16_t mask) {
    std::string text;
    // Output follows kFactOrder, not the order given to OPTS MLST, and mask bits outside the table
    // are not written. Example: size and modify set give "size;modify;".
    for (const TFactInfo* fact : kFactOrder) {
        if (mask & fact->Bit)
            text += std::string(fact->Name) + ";";
    }
    return text;
}

uint16_t ParseMLSTFacts(std::string_view facts, TMLSDAttrs offered) {
    uint16_t mask = 0;
    // Pieces are split on ";", so a trailing ";" adds nothing, and a repeated fact just sets its
    // bit again.
    std::string rest = UpperCase(facts);
    while (!rest.empty()) {
        std::string piece = TakeOff(rest, ";");
        for (const TFactInfo* fact : kFactOrder) {
            // A piece naming an optional fact that `offered` lacks, or no fact at all, sets no
            // bit; an empty list gives 0.
            if (SameText(piece, fact->Name) && Offered(*fact, offered))
                mask |= fact->Bit;
        }
    }
    return mask;
}

std::string MLSTFeatureLine(uint16_t mask, TMLSDAttrs offered) {
    // Example: a mask with size only and no optional fact offered gives "MLST size*;Type;Modify;".
    std::string line = "MLST ";
    for (const TFactInfo* fact : kFactOrder) {
        if (!Offered(*fact, offered))
            continue;
        line += fact->FeatName;
        line += (mask & fact->Bit) ? "*;" : ";";
    }
    return line;
}

// ---------------------------------------------------------------- HELP

void TFTPServer::HandleHELP(TCommand& command) {
    TReply& reply = command.Reply();
    // Without parameters HELP lists every visible, supported command; with parameters it answers
    // for the first one only.
    if (command.ParamList.Empty()) {
        TStringList names;
        for (int i = 0; i < CommandHandlers().Count(); ++i) {
            const TCommandHandler& handler = CommandHandlers()[i];
            if (!handler.HelpVisible || !CommandSupported(*this, handler.Command))
                continue;
            std::string text;
            // An unimplemented command gets "*" in place of its HelpSuperScript, as the 214 header
            // explains.
            names.Add(handler.Command + (CommandUnimplemented(*this, handler.Command, text)
                                             ? std::string("*")
                                             : handler.HelpSuperScript));
        }
        // Sorted before FormatHelpColumns, which fills its columns downwards, so each column reads
        // alphabetically from top to bottom.
        names.Sort();
        reply.SetReplyNumber(
            214, "The following commands are recognized (* => unimplemented, + => extension).");
        reply.Text.AddStrings(FormatHelpColumns(names));
        AddEndOfHelp(reply.Text, EndOfHelpLine, true);
        return;
    }

    const std::string& wanted = command.ParamList[0];
    const TCommandHandler* found = nullptr;
    // Takes the first handler whose Command matches; the loop stops once one is found.
    for (int i = 0; i < CommandHandlers().Count() && found == nullptr; ++i) {
        if (SameText(CommandHandlers()[i].Command, wanted))
            found = &CommandHandlers()[i];
    }
    // Hidden and unsupported commands answer like unknown ones, with 502.
    if (found != nullptr && found->HelpVisible && CommandSupported(*this, wanted)) {
        std::string text;
        if (CommandUnimplemented(*this, wanted, text)) {
            // The table text replaces the handler's Description.
            reply.SetReplyNumber(214, text);
        } else {
            reply.SetReplyNumber(214, "");
            reply.Text = found->Description;
        }
        return;
    }
    // EchoText turns CR, LF and NUL into blanks, so the echoed name stays on one reply line.
    reply.SetReplyNumber(502, Format("Unknown command %s.", {EchoText(UpperCase(wanted))}));
}

// ---------------------------------------------------------------- FEAT

void TFTPServer::HandleFEAT(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    TReply& reply = command.Reply();
    // The reply is rebuilt from empty with code 211 and indented middle lines; each feature below
    // is one such line.
    reply.ClearReply();
    UseIndentedReply(reply);
    reply.SetCodeNumber(211);
    TStringList& lines = reply.Text;

    const bool tls = UseTLS() != utNoTLSSupport;
    const bool fileSystem = FTPFileSystem != nullptr;
    // Appended to both LIST -l and STAT -l when long switches are allowed for this connection.
    const std::string longSwitches = LongSwitchesAllowed(*this, context) ? "aT" : "";

    lines.Add("Extensions supported:");
    // Under implicit TLS, AUTH is not offered.
    if (TLSCapable() && UseTLS() != utUseImplicitTLS)
        lines.Add("AUTH TLS;AUTH TLS-C;SSL;TLS-P;");
    if (tls)
        lines.Add("CCC");
    if (OnClientID)
        lines.Add("CLNT");
    if (OnCombineFiles || fileSystem)
        lines.Add("COMB target;source_list");
    // CPSV is offered only on IPv4 control connections.
    if (tls && context.Control().IPVersion() == Id_IPv4)
        lines.Add("CPSV");
    lines.Add("EPRT");
    lines.Add("EPSV");
    if (OnListDirectory)
        lines.Add("LIST -l" + longSwitches);
    if (OnGetFileDate || fileSystem) {
        lines.Add("MDTM");
        // The setting form of MDTM needs OnSetModifiedTime even when a file system serves plain
        // MDTM.
        if (OnSetModifiedTime)
            lines.Add("MDTM YYYYMMDDHHMMSS filename");
    }
    if (OnSetCreationTime)
        lines.Add("MFCT");
    // MFF's facts are collected from the setting events; the MFF line is left out when none is
    // assigned.
    std::string mffFacts;
    if (OnSetCreationTime)
        mffFacts += "Create;";
    if (OnSetModifiedTime || fileSystem)
        mffFacts += "Modify;";
    if (OnSiteCHMOD)
        mffFacts += "Unix.mode;";
    if (OnSiteCHOWN)
        mffFacts += "Unix.owner;";
    if (OnSiteCHGRP)
        mffFacts += "Unix.group;";
    if (OnSiteUTIME)
        mffFacts += "Windows.lastaccesstime;";
    if (OnSetATTRIB)
        mffFacts += "Win32.ea;";
    if (!mffFacts.empty())
        lines.Add("MFF " + mffFacts);
    if (OnSetModifiedTime || fileSystem)
        lines.Add("MFMT");
    if (OnListDirectory) {
        lines.Add("MLSD");
        // Uses this connection's current MLSx mask, so the facts chosen by OPTS MLST carry their
        // "*".
        lines.Add(MLSTFeatureLine(context.MLSxFactsMask, MLSDFacts));
    }
    if (Compressor != nullptr)
        lines.Add("MODE Z");
    if (tls) {
        lines.Add("PBSZ");
        lines.Add("PROT");
    }
    lines.Add("REST STREAM");
    // ZONE is always listed; each other SITE command follows its event or format.
    std::string site = "SITE ZONE";
    if (OnSetATTRIB)
        site += ";ATTRIB";
    if (OnSiteUMASK)
        site += ";UMASK";
    if (OnSiteCHMOD)
        site += ";CHMOD";
    if (DirFormat == ftpdfDOS)
        site += ";DIRSTYLE";
    if (OnSiteUTIME || OnSetModifiedTime)
        site += ";UTIME";
    if (OnSiteCHOWN)
        site += ";CHOWN";
    if (OnSiteCHGRP)
        site += ";CHGRP";
    lines.Add(site);
    if (OnGetFileSize || fileSystem)
        lines.Add("SIZE");
    lines.Add("SPSV");
    if (tls)
        lines.Add("SSCN");
    if (OnListDirectory)
        lines.Add("STAT -l" + longSwitches);
    // TVFS is listed for every path processing except ftppCustom.
    if (PathProcessing != ftppCustom)
        lines.Add("TVFS");
    if (OnCRCFile || fileSystem) {
        lines.Add("XCRC filename;start;end");
        lines.Add("XMD5 filename;start;end");
    }
    // These two lines close every FEAT reply.
    lines.Add("Compliance Level: 20020901 (IETF mlst-16)");
    lines.Add("End of extentions.");
}

// ---------------------------------------------------------------- SYST

void TFTPServer::HandleSYST(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    // Refusal is decided before the login check, so a refused SYST answers 550 even before login;
    // the switch comes from this connection's ConnectionSecurity.
    if (context.ConnectionSecurity.DisableSYSTCommand ||
        (DirFormat == ftpdfCustom && Trim(CustomSystID).empty())) {
        ReplyNotImplemented(command);
        return;
    }
    // When RequireLogin returns false, no 215 is given here.
    if (!context.RequireLogin(command))
        return;
    command.Reply().SetReplyNumber(215, SystemTypeText(*this));
}

// ---------------------------------------------------------------- OPTS

void TFTPServer::HandleOPTS(TCommand& command) {
    command.Reply().ClearReply();
    std::string rest;
    // Only the first word is checked here; the full parameter text goes to dispatch.
    const std::string option = SplitOff(command.ParamText, " ", rest);
    // OPTS MLST is refused before dispatch when no listing event is assigned, which is also when
    // FEAT leaves MLST out.
    if (SameText(option, "MLST") && !OnListDirectory) {
        command.Reply().SetReplyNumber(501, "Option not recognized.");
        return;
    }
    std::string line = command.ParamText;
    // On success ReplyPending is cleared instead of a reply being set here; the 501 below answers
    // options that no sub-command takes.
    if (OPTSCommands().Dispatch(command.Context(), line)) {
        command.ReplyPending = false;
        return;
    }
    command.Reply().SetReplyNumber(501, "Option not recognized.");
}

void TFTPServer::HandleOPTSMLST(TCommand& command) {
    // The fact list must be one word such as "size;type;"; any blank gives 501.
    if (command.ParamText.find(' ') != std::string::npos) {
        command.Reply().SetReplyNumber(501, Format("Invalid %s options", {"MLST"}));
        return;
    }
    TFTPServerContext& context = ContextOf(command);
    // Unknown and not offered facts are dropped silently, so the mask can become 0; the reply then
    // reads "MLST OPTS", because TrimRight removes the trailing blank.
    context.MLSxFactsMask = ParseMLSTFacts(Trim(command.ParamText), MLSDFacts);
    command.Reply().SetReplyNumber(
        200, TrimRight(Format("MLST OPTS %s", {FormatMLSTFacts(context.MLSxFactsMask)})));
}

namespace {

void ReplyModeZSettings(TFTPServerContext& context, TReply& reply) {
    // Text is cleared after SetReplyNumber and rebuilt as three lines; only the level comes from
    // the context.
    reply.SetReplyNumber(200, "");
    reply.Text.Clear();
    reply.Text.Add("MODE Z ENGINE set to ZLIB.");
    reply.Text.Add("MODE Z LEVEL set to " + IntToStr(context.DeflateLevel) + ".");
    reply.Text.Add("MODE Z METHOD set to 8.");
}

// 501 naming the sub-command's line without its first word.
void ReplyInvalidOptions(TCommand& command) {
    std::string options;
    SplitOff(command.LineText, " ", options);
    // When nothing but blanks follows the first word, find_first_not_of gives npos, and std::min
    // clamps it so substr yields an empty text.
    options = options.substr(std::min(options.size(), options.find_first_not_of(' ')));
    command.Reply().SetReplyNumber(501,
                                   Format("Invalid %s options", {TFTPServer::EchoText(options)}));
}

bool IsModeZOption(const std::string& name) {
    return IsAnyOf(name, {"ENGINE", "LEVEL", "METHOD", "BLOCKSIZE", "EXTRA"});
}

}  // namespace

void TFTPServer::HandleOPTSMODEZ(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    std::string rest = Trim(command.ParamText);
    // OPTS MODE Z without options resets the deflate parameters and reports them.
    if (rest.empty()) {
        context.ResetDeflateParams();
        ReplyModeZSettings(context, command.Reply());
        return;
    }
    // `invalid` stays true until a pair is accepted, `reset` until a LEVEL is accepted, and
    // `first` marks the first pair.
    bool invalid = true;
    bool reset = true;
    bool first = true;
    while (!rest.empty()) {
        const std::string name = TakeOff(rest, " ");
        // A lone word with no value after it is refused at once.
        if (rest.empty() && first) {
            ReplyInvalidOptions(command);
            return;
        }
        const std::string value = TakeOff(rest, " ");
        // `first` stays true only when this pair is the whole parameter, so the name check below
        // applies to a single pair. Example: "FOO 1" is refused there, while "FOO 1 LEVEL 3"
        // passes over FOO and accepts LEVEL 3.
        if (!Trim(rest).empty())
            first = false;
        if (first && !IsModeZOption(name)) {
            ReplyInvalidOptions(command);
            return;
        }
        first = false;
        int32_t number = 0;
        if (SameText(name, "ENGINE")) {
            invalid = false;
        } else if (SameText(name, "LEVEL")) {
            // Values outside 0 to 7, or not numbers, are not accepted; "LEVEL 5" sets 5 and also
            // keeps the parameters from being reset.
            if (TryStrToInt(value, number) && number >= 0 && number <= 7) {
                context.DeflateLevel = number;
                invalid = false;
                reset = false;
            }
        } else if (SameText(name, "METHOD") || SameText(name, "BLOCKSIZE")) {
            if (TryStrToInt(value, number) && number != -1)
                invalid = false;
        } else if (SameText(name, "EXTRA")) {
            if (SameText(value, "ON") || SameText(value, "OFF"))
                invalid = false;
        }
    }
    // 501 unless at least one pair was accepted.
    if (invalid) {
        ReplyInvalidOptions(command);
        return;
    }
    // Any accepted options without a LEVEL, such as "ENGINE ZLIB", reset the deflate parameters
    // before the reply.
    if (reset)
        context.ResetDeflateParams();
    ReplyModeZSettings(context, command.Reply());
}
