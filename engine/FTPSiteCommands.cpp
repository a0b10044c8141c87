// SITE and its sub-commands. Most of them only parse their parameters, ask
// the host through an event and report its decision.
#include "FTPSiteCommands.h"

#include <string>

#include "FTPCommon.h"
#include "FTPHelpCommands.h"
#include "FTPServer.h"

namespace {

// Used where a missing host event makes the sub-command look unknown: the server's configured
// unknown-command reply is copied rather than a new one built.
void CopyUnknownSITCommand(TFTPServer& server, TCommand& command) {
    command.Reply().Assign(server.ReplyUnknownSITCommand());
}

void ReplyBadParameters(TCommand& command) {
    // Fills kParametersError with the command name taken from the owner handler.
    command.Reply().SetReplyNumber(501, Format(kParametersError, {command.OwnerHandler->Command}));
}

// One attribute flag: the letter accepted after '+', its bit value, and the name echoed in the
// reply.
struct TAttribLetter {
    char Letter;
    uint32_t Value;
    const char* Name;
};
const TAttribLetter kAttribLetters[] = {
    {'R', 0x1, "FILE_ATTRIBUTE_READONLY"}, {'A', 0x20, "FILE_ATTRIBUTE_ARCHIVE"},
    {'S', 0x4, "FILE_ATTRIBUTE_SYSTEM"},   {'H', 0x2, "FILE_ATTRIBUTE_HIDDEN"},
    {'N', 0x80, "FILE_ATTRIBUTE_NORMAL"},
};

}  // namespace

// Accepts '+' followed by one or more of R, A, S, H, or exactly "+N"; e.g. "+RH" passes, while
// "+NR" and "RH" fail.
bool IsValidAttribText(std::string_view text) {
    if (text.size() < 2 || text[0] != '+')
        return false;
    if (text == "+N")
        return true;
    return text.substr(1).find_first_not_of("RASH") == std::string_view::npos;
}

// An empty string has no non-octal character and so passes; CHMOD checks for emptiness itself.
bool IsOctalDigits(std::string_view text) {
    return text.find_first_not_of("01234567") == std::string_view::npos;
}

void TFTPServer::HandleSITE(TCommand& command) {
    command.Reply().ClearReply();
    command.ReplyPending = false;
    std::string line = command.ParamText;
    // Dispatch gets a copy of the parameter text, so ParamText is still there for the 500 reply
    // below when no sub-command matches.
    if (SITECommands().Dispatch(command.Context(), line))
        return;
    std::unique_ptr<TReply> reply = NewReply(true);
    reply->SetCodeNumber(500);
    ReplyNotUnderstood(command.Context(), "SITE " + command.ParamText, reply.get());
}

void TFTPServer::HandleSITEHELP(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    // Only sub-commands that can act here are listed: ATTRIB, CHMOD and UMASK need their host
    // events, DIRSTYLE needs the DOS listing format, and ZONE is always offered.
    TStringList names;
    if (OnSetATTRIB)
        names.Add("ATTRIB");
    if (OnSiteCHMOD)
        names.Add("CHMOD");
    if (DirFormat == ftpdfDOS)
        names.Add("DIRSTYLE");
    if (OnSiteUMASK)
        names.Add("UMASK");
    names.Add("ZONE");
    TReply& reply = command.Reply();
    reply.SetReplyNumber(214, "The following SITE commands are supported:");
    reply.Text.AddStrings(FormatHelpColumns(names));
    if (!EndOfHelpLine.empty()) {
        TStringList end;
        end.SetText(EndOfHelpLine);
        reply.Text.AddStrings(end);
    }
}

void TFTPServer::HandleSITEATTRIB(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!OnSetATTRIB) {
        CopyUnknownSITCommand(*this, command);
        return;
    }
    std::string fileName;
    // The first word is the attribute text and the rest is the file name; e.g. "+rh docs/a.txt"
    // gives word "+RH" after upper-casing.
    const std::string word = UpperCase(SplitOff(command.ParamText, " ", fileName));
    if (!IsValidAttribText(word)) {
        command.Reply().SetReplyNumber(550, " failed, invalid attribute.");
        return;
    }
    TReply& reply = command.Reply();
    // The reply starts as 220 with no text and gains one line per set flag; a refusal from the
    // host later turns it into 553.
    reply.SetReplyNumber(220, "");
    reply.Text.Clear();
    uint32_t attributes = 0;
    for (const auto& letter : kAttribLetters) {
        // The search starts at index 1 to skip the '+'; for "+RH" this sets 0x1|0x2 = 0x3 and adds
        // lines for READONLY and HIDDEN, in table order.
        if (word.find(letter.Letter, 1) == std::string::npos)
            continue;
        attributes |= letter.Value;
        reply.Text.Add(std::string("site attrib") + " : +" + letter.Name);
    }
    // The count is the number of characters after '+', so "+RH" reports 2.
    reply.Text.Add(std::string("site attrib") +
                   Format(" done, total %s attributes changed.", {IntToStr(word.size() - 1)}));
    // The host clears authorised to refuse; it starts as true, so a handler that leaves it alone
    // grants the change.
    bool authorised = true;
    OnSetATTRIB(context, attributes, MakeAbsoluteFtpPath(context, fileName), authorised);
    if (!authorised)
        reply.SetReplyNumber(553, kPermissionDenied);
}

void TFTPServer::HandleSITEUMASK(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!OnSiteUMASK) {
        ReplyNotImplemented(command);
        return;
    }
    if (command.ParamList.Empty()) {
        // With no argument, the stored mask is reported, padded to three digits.
        command.Reply().SetReplyNumber(200, Format("Current UMASK is %.3d", {context.UnixUMask}));
        return;
    }
    const std::string& digits = command.ParamList[0];
    // Non-octal text gets the not-implemented reply, while octal text that fails to convert gets
    // 501.
    if (!IsOctalDigits(digits)) {
        ReplyNotImplemented(command);
        return;
    }
    int32_t value = 0;
    if (!TryStrToInt(digits, value)) {
        ReplyBadParameters(command);
        return;
    }
    bool authorised = true;
    OnSiteUMASK(context, value, authorised);
    if (!authorised) {
        command.Reply().SetReplyNumber(553, kPermissionDenied);
        return;
    }
    // The reply quotes the old value, so it is built before UnixUMask is overwritten.
    command.Reply().SetReplyNumber(
        200, Format("UMASK set to %.3d (was %.3d)", {value, context.UnixUMask}));
    context.UnixUMask = value;
}

void TFTPServer::HandleSITECHMOD(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!OnSiteCHMOD) {
        CopyUnknownSITCommand(*this, command);
        return;
    }
    std::string fileName;
    // The first word is the mode and the rest is the file: "755 bin/run" gives digits "755" and
    // fileName "bin/run".
    const std::string digits = SplitOff(command.ParamText, " ", fileName);
    if (!IsOctalDigits(digits)) {
        ReplyNotImplemented(command);
        return;
    }
    // A mode needs digits and a file to apply to.
    int32_t permissions = 0;
    if (digits.empty() || !TryStrToInt(digits, permissions) || fileName.empty()) {
        ReplyBadParameters(command);
        return;
    }
    bool authorised = true;
    OnSiteCHMOD(context, permissions, MakeAbsoluteFtpPath(context, fileName), authorised);
    if (authorised) {
        command.Reply().SetReplyNumber(220, "CHMOD command successful.");
    } else {
        command.Reply().SetReplyNumber(553, kPermissionDenied);
    }
}

void TFTPServer::HandleSITECHOWN(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!OnSiteCHOWN) {
        CopyUnknownSITCommand(*this, command);
        return;
    }
    std::string fileName, group;
    const std::string ownerWord = SplitOff(command.ParamText, " ", fileName);
    // The owner word is split at ':', so "user1:group1 f.txt" gives owner "user1" and group
    // "group1".
    std::string owner = SplitOff(ownerWord, ":", group);
    bool authorised = true;
    OnSiteCHOWN(context, owner, group, MakeAbsoluteFtpPath(context, fileName), authorised);
    if (authorised) {
        // The success reply echoes the received command line through EchoText.
        command.Reply().SetReplyNumber(
            220, Format("%s Command successful.", {EchoText(command.LineText)}));
    } else {
        command.Reply().SetReplyNumber(553, kPermissionDenied);
    }
}

void TFTPServer::HandleSITECHGRP(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!OnSiteCHGRP) {
        CopyUnknownSITCommand(*this, command);
        return;
    }
    std::string fileName;
    std::string group = SplitOff(command.ParamText, " ", fileName);
    bool authorised = true;
    OnSiteCHGRP(context, group, MakeAbsoluteFtpPath(context, fileName), authorised);
    if (authorised) {
        command.Reply().SetReplyNumber(
            200, Format("%s Command successful.", {EchoText(command.LineText)}));
    } else {
        command.Reply().SetReplyNumber(553, kPermissionDenied);
    }
}

void TFTPServer::HandleSITEDIRSTYLE(TCommand& command) {
    // The format check comes before the login check, so outside DOS listing mode DIRSTYLE answers
    // like an unknown command even to a client that is not logged in.
    if (DirFormat != ftpdfDOS) {
        CopyUnknownSITCommand(*this, command);
        return;
    }
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!command.ParamList.Empty())
        return;
    // Each argument-free call flips the per-connection flag, so two calls restore it.
    context.DOSListingStyle = !context.DOSListingStyle;
    command.Reply().SetReplyNumber(
        200, Format("MSDOS-like directory output is %s", {context.DOSListingStyle ? "on" : "off"}));
}

void TFTPServer::HandleSITEZONE(TCommand& command) {
    const int32_t minutes = OffsetMinutesFromUTC();
    // A negative offset already carries its minus sign, so only other values get an explicit '+':
    // -300 gives "UTC-300" and 60 gives "UTC+60".
    command.Reply().SetReplyNumber(
        210, minutes < 0 ? Format("UTC%d", {minutes}) : Format("UTC+%d", {minutes}));
}

void TFTPServer::HandleSITEUTIME(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    const TStringList& params = command.ParamList;
    // This is worked out before the event check, so the path with no handlers can still pick
    // between its two refusals.
    const bool simpleStampValid = !params.Empty() && IsValidStampFields(params[0]);
    if (!OnSiteUTIME && !OnSetModifiedTime) {
        // Nothing could take the time: never report it as changed.
        if (simpleStampValid) {
            ReplyNotImplemented(command);
        } else {
            ReplyCommandUnavailable(command);
        }
        return;
    }

    TDateTime access = 0, modified = 0, created = 0;
    bool authorised = true;
    const int count = params.Count();
    bool utcForm = count >= 3 && UpperCase(params[count - 1]) == "UTC" &&
                   IsValidStampFields(params[count - 2]);
    // Trace for "a b T1 T2 T3 UTC", where the T words are stamps: firstStamp starts at 4 and moves
    // to 3 because params[3] is a stamp. accessIndex 2 then gives access T1, modified is T2,
    // created is T3 since 3 < 4, and fileName is "a b".
    if (utcForm) {
        int firstStamp = count - 2;
        if (firstStamp - 1 >= 0 && IsValidStampFields(params[firstStamp - 1]))
            --firstStamp;
        const int accessIndex = firstStamp - 1;
        access = accessIndex >= 0 ? ParseFactTime(params[accessIndex]) : 0;
        modified = ParseFactTime(params[firstStamp]);
        if (firstStamp < count - 2)
            created = ParseFactTime(params[count - 2]);
        std::string fileName;
        // The words before the access stamp are joined with single spaces to form the file name.
        for (int i = 0; i < accessIndex; ++i) {
            if (i > 0)
                fileName += " ";
            fileName += params[i];
        }
        const std::string path = MakeAbsoluteFtpPath(context, fileName);
        // OnSiteUTIME receives all three times; otherwise only nonzero times go to the separate
        // events, with zero standing for no stamp.
        if (OnSiteUTIME) {
            OnSiteUTIME(context, path, access, modified, created, authorised);
        } else {
            if (modified != 0)
                OnSetModifiedTime(context, path, modified);
            if (created != 0 && OnSetCreationTime)
                OnSetCreationTime(context, path, created);
        }
    } else {
        if (!simpleStampValid) {
            ReplyCommandUnavailable(command);
            return;
        }
        std::string fileName;
        const std::string stamp = SplitOff(command.ParamText, " ", fileName);
        // The plain form "stamp file" has no UTC marker, so LocalUtcOffset is subtracted from the
        // parsed time before it reaches the host.
        modified = ParseFactTime(stamp) - LocalUtcOffset();
        const std::string path = MakeAbsoluteFtpPath(context, fileName);
        if (OnSiteUTIME) {
            OnSiteUTIME(context, path, access, modified, created, authorised);
        } else {
            OnSetModifiedTime(context, path, modified);
        }
    }
    // The fallback events take no authorised flag, so that path always reports success.
    if (authorised) {
        command.Reply().SetReplyNumber(200, "Date/time changed okay.");
    } else {
        command.Reply().SetReplyNumber(553, kPermissionDenied);
    }
}
