// LIST, NLST, STAT, MLSD and MLST: every listing asks the host once for the
// entries of a directory and has the collection's writers turn them into
// lines.
#include "FTPListingCommands.h"

#include <memory>

#include "DataChannel.h"
#include "FTPListOutput.h"
#include "FTPServer.h"

namespace {

// Reply text for a 425 refusal when no data connection can be used; LIST/NLST and MLSD share it.
const char* const kCantOpenData = "Can't open data connection.";
// Used as the 125 preliminary text for EPLF listings and MLSD, and as the opening "213-" line of a
// STAT listing.
const char* const kAboutToOpen = "File status okay; about to open data connection.";

// MLSD and MLST skip the custom listing path, are written by the facts writer and are never
// reduced to bare names.
bool IsFactsCommand(const std::string& commandText) {
    return commandText == "MLSD" || commandText == "MLST";
}

// Only the space character counts as blank, so tabs stay. An empty or all-blank string gives an
// empty string.
std::string WithoutLeadingBlanks(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// Creates the reply object only when the channel has none; an existing one is reused and gets just
// a new number and text.
void SetChannelReply(std::unique_ptr<TReplyRFC>& reply, int code, const std::string& text) {
    if (!reply)
        reply = std::make_unique<TReplyRFC>();
    reply->SetReplyNumber(code, text);
}

}  // namespace

// Unix format always lets the switches through. DOS and OS-dependent formats let them through only
// when the session is not in DOS listing style. EPLF, custom and any other format never do. The
// "l" switch is not gated here: AskHost passes it on regardless.
bool LongSwitchesAllowed(const TFTPServer& server, const TFTPServerContext& context) {
    switch (server.DirFormat) {
        case ftpdfUnix:
            return true;
        case ftpdfDOS:
        case ftpdfOSDependent:
            return !context.DOSListingStyle;
        case ftpdfEPLF:
        case ftpdfCustom:
        default:
            return false;
    }
}

// Example: "-lRa" becomes "-la". A lowercase "r" is kept.
std::string StripRecursiveSwitch(const std::string& switches) {
    std::string result;
    for (char c : switches) {
        if (c != 'R')
            result += c;
    }
    return result;
}

// Only a parameter that starts with "-" has a switch word, and that word keeps its "-". Example:
// "-la /pub" gives "-la" and "/pub"; "-la" alone gives "-la" and an empty path; "/pub" gives no
// switches and "/pub". Only the first blank splits, so later blanks stay in the path.
void SplitSwitchWord(const std::string& paramText, std::string& switches, std::string& pathText) {
    if (!paramText.empty() && paramText[0] == '-') {
        size_t blank = paramText.find(' ');
        if (blank == std::string::npos) {
            switches = paramText;
            pathText.clear();
        } else {
            switches = paramText.substr(0, blank);
            pathText = paramText.substr(blank + 1);
        }
    } else {
        switches.clear();
        pathText = paramText;
    }
}

namespace {

// If no custom listing event is set, the lines stay empty and the client gets an empty listing.
void FireCustomListDirectory(TFTPServer& server, TFTPServerContext& context,
                             const std::string& path, TStringList& lines,
                             const std::string& commandText, const std::string& switches) {
    if (server.OnCustomListDirectory) {
        server.OnCustomListDirectory(context, path, lines, commandText, switches);
    }
}

// What a host gives for a listing: the lines of a custom listing, or the
// collection of its entries.
struct THostListing {
    // Set only for a custom listing, and Collection then stays null.
    std::unique_ptr<TStringList> Lines;
    // Set for every non-custom listing and filled by the file system object or by OnListDirectory.
    std::unique_ptr<TFTPListOutput> Collection;
};

// Asks the host for the entries of `path`, for the listing of `commandText`
// (fact lines for MLSD and MLST, else long or name lines). A file that
// `path` names is shown as `pathText`, the path as the client gave it.
THostListing AskHost(TFTPServer& server, TFTPServerContext& context, std::string path,
                     const std::string& pathText, bool longListing, const std::string& commandText,
                     const std::string& switches) {
    THostListing result;
    // Custom format lets the host write raw lines for LIST, NLST and STAT. Fact commands still
    // need structured entries, so they fall through to the collection.
    if (server.DirFormat == ftpdfCustom && !IsFactsCommand(commandText)) {
        result.Lines = std::make_unique<TStringList>();
        FireCustomListDirectory(server, context, path, *result.Lines, commandText, switches);
        return result;
    }
    // A collection needs a source. With neither a file system object nor OnListDirectory, this
    // throws, and HandleLIST and HandleMLSD dispose the data channel before passing the exception
    // on.
    if (!server.OnListDirectory && server.FTPFileSystem == nullptr) {
        throw EFTPServerNoOnListDirectory();
    }

    result.Collection = std::make_unique<TFTPListOutput>();
    TFTPListOutput& listing = *result.Collection;
    // For DOS and OS-dependent formats, the session's DOS listing style chooses between DOS and
    // Unix lines.
    switch (server.DirFormat) {
        case ftpdfDOS:
        case ftpdfOSDependent:
            listing.LineStyle = context.DOSListingStyle ? lsDos : lsUnix;
            break;
        case ftpdfEPLF:
            listing.LineStyle = lsEplf;
            break;
        default:
            listing.LineStyle = lsUnix;
            break;
    }
    // Example: Unix format with "-laT" adds "laT" to LsSwitches. The same switches in DOS style
    // add only "l".
    const bool allowed = LongSwitchesAllowed(server, context);
    if (switches.find('l') != std::string::npos)
        listing.LsSwitches += 'l';
    if (allowed && switches.find('a') != std::string::npos)
        listing.LsSwitches += 'a';
    if (allowed && switches.find('T') != std::string::npos)
        listing.LsSwitches += 'T';
    listing.WriteTotalLine = true;
    // Fact commands are never reduced to names. For other commands, ShowsOnlyNames decides from
    // the long flag.
    listing.NamesOnly = !IsFactsCommand(commandText) && listing.ShowsOnlyNames(longListing);

    if (path.empty() || path[0] != '/')
        path += "/";

    // When both sources are set, the file system object is asked and OnListDirectory is not.
    if (server.FTPFileSystem != nullptr) {
        server.FTPFileSystem->FsListDirectory(context, path, listing, commandText, switches);
    } else {
        server.OnListDirectory(context, path, listing, commandText, switches);
    }
    // When the host reports that the path named a single file, that entry takes the client's own
    // text instead of the resolved path.
    if (listing.NamedFile && listing.Count() == 1)
        listing.SetEntryName(0, pathText);
    return result;
}

// The writer a listing command asks for.
enum class TListingWriter { Long, Names, Facts };

// Writes the host's listing through the writer of its command (a custom
// listing as the host made it).
void WriteHostListing(THostListing& host, TFTPListLines& lines, TListingWriter writer,
                      uint16_t mask) {
    // A custom listing is copied line by line; otherwise the command's writer formats the
    // collection. Finish runs after either.
    if (host.Lines) {
        for (int i = 0; i < host.Lines->Count(); ++i) lines.Add((*host.Lines)[i]);
    } else if (writer == TListingWriter::Facts) {
        // Only MLSD and MLST reach this branch; LIST and NLST pass a mask of 0.
        host.Collection->WriteFactsListingTo(lines, mask);
    } else {
        host.Collection->WriteListingTo(lines, writer == TListingWriter::Long);
    }
    lines.Finish();
}

// Fact commands take precedence over the long flag: MLST calls this with longListing true and
// still gets facts.
TListingWriter WriterOf(const std::string& commandText, bool longListing) {
    if (IsFactsCommand(commandText))
        return TListingWriter::Facts;
    return longListing ? TListingWriter::Long : TListingWriter::Names;
}

// Writes the host's listing of `path` into `lines`, one string per line
// (STAT and MLST answer with them on the control connection).
void BuildListing(TFTPServer& server, TFTPServerContext& context, const std::string& path,
                  const std::string& pathText, TStringList& lines, bool longListing,
                  const std::string& commandText, const std::string& switches) {
    // Exceptions from AskHost reach the caller unchanged.
    THostListing host =
        AskHost(server, context, path, pathText, longListing, commandText, switches);
    // Each line the writer produces becomes one string in `lines`.
    TFTPListLines out(lines);
    WriteHostListing(host, out, WriterOf(commandText, longListing), context.MLSxFactsMask);
}

// A listing for the data connection, written while it is sent.
class TSentListing : public TListingPayload {
  public:
    // Takes ownership of an answer the host has already given, so only formatting remains for send
    // time.
    TSentListing(THostListing host, TListingWriter writer, uint16_t mask)
        : host_(std::move(host)), writer_(writer), mask_(mask) {}

    // Each piece of output goes straight to `send`, so the whole listing is never held as one
    // text.
    void Write(const std::function<void(std::string_view)>& send) override {
        TFTPListLines lines(send);
        WriteHostListing(host_, lines, writer_, mask_);
    }

  private:
    THostListing host_;
    TListingWriter writer_;
    uint16_t mask_;
};

// Hands the listing to the data channel and runs the transfer.
void SendOverDataChannel(TFTPServer& server, TCommand& command, TFTPServerContext& context,
                         std::unique_ptr<TListingPayload> listing, const std::string& preliminary) {
    // Both callers have checked DataChannel before calling this, so it is not null here.
    TDataChannel& channel = *context.DataChannel;
    channel.PayloadListing = std::move(listing);
    channel.Direction = 0;
    // The 226 and 426 replies are stored on the channel for the end of the transfer. The 125 reply
    // is written first, so the client sees it before any data.
    SetChannelReply(channel.OKReply, 226, "Closing data connection.");
    SetChannelReply(channel.ErrorReply, 426, "Data connection closed abnormally.");
    command.Reply().SetReplyNumber(125, preliminary);
    command.WriteReply();
    server.RunDataTransfer(command, false);
}

}  // namespace

// Checks run in order: login, then a usable data channel (425), then whether any listing source
// can exist. LIST is the long form, and NLST reaches here with the names form.
void TFTPServer::HandleLIST(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (context.DataPortRefused || !context.DataChannel) {
        command.Reply().SetReplyNumber(425, kCantOpenData);
        return;
    }
    // Only custom format with neither event is refused here. A non-custom format without
    // OnListDirectory passes, and AskHost decides.
    if (!OnListDirectory && DirFormat == ftpdfCustom && !OnCustomListDirectory) {
        ReplyNotImplemented(command);
        return;
    }

    const bool isList = command.OwnerHandler == ListHandler;
    std::string switches, pathText;
    SplitSwitchWord(command.ParamText, switches, pathText);
    // With EPLF, the host never sees the "R" switch.
    if (DirFormat == ftpdfEPLF)
        switches = StripRecursiveSwitch(switches);
    std::unique_ptr<TListingPayload> listing;
    // The host is asked before any reply is written. If it throws, the data channel is disposed
    // and the error propagates, so no 125 goes out.
    try {
        listing = std::make_unique<TSentListing>(
            AskHost(*this, context, MakeAbsoluteFtpPath(context, pathText), pathText, isList,
                    command.OwnerHandler->Command, switches),
            WriterOf(command.OwnerHandler->Command, isList), 0);
    } catch (...) {
        context.DisposeDataChannel();
        throw;
    }

    // Example: "NLST -l" gets the /bin/ls text, a bare "NLST" gets the file-list text, and any
    // EPLF listing gets the generic text.
    std::string preliminary;
    if (DirFormat == ftpdfEPLF) {
        preliminary = kAboutToOpen;
    } else if (isList || !switches.empty()) {
        preliminary = "Opening ASCII mode data connection for /bin/ls.";
    } else {
        preliminary = "Opening ASCII mode data connection for file list.";
    }
    SendOverDataChannel(*this, command, context, std::move(listing), preliminary);
}

// Without OnListDirectory, MLSD is answered as unavailable before login is checked.
void TFTPServer::HandleMLSD(TCommand& command) {
    if (!OnListDirectory) {
        ReplyCommandUnavailable(command);
        return;
    }
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!context.DataChannel) {
        command.Reply().SetReplyNumber(425, kCantOpenData);
        return;
    }
    std::unique_ptr<TListingPayload> listing;
    try {
        // Resolved like MLST's path, so that a bare MLSD lists the current
        // directory.
        listing = std::make_unique<TSentListing>(
            AskHost(*this, context, MakeAbsoluteFtpPath(context, command.ParamText),
                    command.ParamText, false, "MLSD", ""),
            TListingWriter::Facts, context.MLSxFactsMask);
    } catch (...) {
        context.DisposeDataChannel();
        throw;
    }
    SendOverDataChannel(*this, command, context, std::move(listing), kAboutToOpen);
}

void TFTPServer::HandleMLST(TCommand& command) {
    // MLST works with either event; when both are set, OnMLST is used.
    if (!OnListDirectory && !OnMLST) {
        ReplyCommandUnavailable(command);
        return;
    }
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;

    TStringList lines;
    const std::string path = MakeAbsoluteFtpPath(context, command.ParamText);
    if (OnMLST) {
        TFTPListOutput listing;
        // Without a path the host gets none: the object is then the current
        // directory, and the host, which names every object, names it so.
        OnMLST(context, command.ParamText.empty() ? std::string() : path, listing);
        // The session's facts mask chooses which facts each line shows.
        listing.WriteFactsListing(lines, context.MLSxFactsMask);
    } else {
        BuildListing(*this, context, path, command.ParamText, lines, true, "MLST", "");
    }

    // ClearReply removes earlier text, so the indented 250 reply holds exactly "Begin", the entry
    // lines and "End".
    TReply& reply = command.Reply();
    reply.ClearReply();
    UseIndentedReply(reply);
    reply.SetCodeNumber(250);
    reply.Text.Add("Begin");
    reply.Text.AddStrings(lines);
    reply.Text.Add("End");
    command.WriteReply();
}

void TFTPServer::HandleSTAT(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    // Only a bare STAT can be disabled. That check runs before login, so even a logged-out client
    // gets "not implemented".
    if (command.ParamList.Empty() && command.ParamText.empty() &&
        context.ConnectionSecurity.DisableSTATCommand) {
        ReplyNotImplemented(command);
        return;
    }
    if (!context.RequireLogin(command))
        return;

    // While a transfer is running, STAT reports status even when a path was given.
    const bool liveChannel = context.DataChannel && !context.DataChannel->Stopped;
    if (command.ParamList.Empty() || liveChannel) {
        TReply& reply = command.Reply();
        reply.SetReplyNumber(211, "");
        reply.Text.Clear();
        if (OnStat) {
            UseIndentedReply(reply);
            TStringList status;
            OnStat(context, status);
            // Leading spaces are stripped, the first line stays flush and later lines are indented
            // five spaces. Example: "  Up", "Busy" become "Up", "     Busy".
            for (int i = 0; i < status.Count(); ++i) {
                std::string line = WithoutLeadingBlanks(status[i]);
                reply.Text.Add(i == 0 ? line : "     " + line);
            }
        }
        // Added even without OnStat, so the reply is then 211 with just this line.
        reply.Text.Add("End of Status");
        return;
    }

    std::string switches, pathText;
    SplitSwitchWord(command.ParamText, switches, pathText);
    TStringList lines;
    BuildListing(*this, context, MakeAbsoluteFtpPath(context, pathText), pathText, lines, true,
                 command.OwnerHandler->Command, switches);
    // The listing goes straight onto the control connection as a "213-" line plus the entry lines,
    // and the final 213 reply closes the multi-line answer.
    TStringList wire;
    wire.Add(Format("213-%s", {kAboutToOpen}));
    wire.AddStrings(lines);
    context.Control().WriteLines(wire);
    command.Reply().SetReplyNumber(213, "End of Status");
}
