// XCRC, XMD5, MD5, MMD5, COMB, MFMT, MFCT and MFF. The engine computes the
// checksums over a stream the host opens for it; everything else is the
// host's work through events, and the engine words the reply.
#include "FTPChecksumCommands.h"

#include <zlib.h>

#include <functional>
#include <memory>
#include <vector>

#include "FTPCommon.h"
#include "FTPServer.h"
#include "MD5.h"

namespace {

// Reads the range in blocks of at most `blockSize` bytes and hands each to
// `consume`; the stream is never held whole.
void ReadRange(TStream& stream, int64_t start, int64_t end, int64_t blockSize,
               const std::function<void(const char*, size_t)>& consume) {
    // An end of 0 means the end of the stream, and the end is exclusive. For example, start 10
    // with end 20 reads 10 bytes, and start 10 with end 0 on a 100-byte stream reads 90. An end
    // before the start raises EIntOverflow.
    int64_t count = end != 0 ? end - start : stream.Size() - start;
    if (count < 0)
        throw EIntOverflow();
    stream.SetPosition(start);
    std::vector<char> buffer(static_cast<size_t>(blockSize));
    while (count > 0) {
        int64_t wanted = count < blockSize ? count : blockSize;
        int64_t got = stream.Read(buffer.data(), wanted);
        // A stream shorter than the range stops the loop here, so the checksum covers only the
        // bytes that were actually read.
        if (got <= 0)
            break;
        consume(buffer.data(), static_cast<size_t>(got));
        count -= got;
    }
}

std::string WholeStreamMD5(TStream& stream) {
    stream.SetPosition(0);
    // Start 0 and end 0 together select the whole stream.
    return MD5OfRange(stream, 0, 0);
}

// The file name and the optional start and end of XCRC and XMD5.
struct TRangeParams {
    std::string Name;
    int64_t Start = 0;
    int64_t End = 0;
};

// A quoted name runs from the first quote to the next one, so it may contain spaces; otherwise the
// name is the first space-separated word. For example, `"my file" 10 20` gives Name "my file",
// Start 10 and End 20. Missing numbers stay 0, so the range then reaches the stream's end.
TRangeParams ParseRangeParams(const std::string& paramText) {
    TRangeParams params;
    std::string rest;
    if (paramText.find('"') != std::string::npos) {
        std::string quoted;
        SplitOff(paramText, "\"", quoted);
        params.Name = SplitOff(quoted, "\"", rest);
    } else {
        params.Name = SplitOff(paramText, " ", rest);
    }
    rest = Trim(rest);
    std::string numbers;
    params.Start = IntOrZero(SplitOff(rest, " ", numbers));
    params.End = IntOrZero(SplitOff(numbers, " ", rest));
    // Only negative bounds are refused here; an end before the start is caught later, in
    // ReadRange.
    if (params.Start < 0 || params.End < 0)
        throw EConvertError("Range check error");
    return params;
}

void ReplyParameterError(TCommand& command, const std::string& commandWord, int code = 501) {
    command.Reply().SetReplyNumber(code, Format(kParametersError, {commandWord}));
}

bool HasChecksumSource(const TFTPServer& server) {
    // Either the event or the file-system component can open the stream that the checksum is read
    // from.
    return server.OnCRCFile || server.FTPFileSystem != nullptr;
}

void FireCRCFile(TFTPServer& server, TFTPServerContext& context, const std::string& path,
                 std::unique_ptr<TStream>& stream) {
    // The file-system component takes precedence, so the event is never fired while one is set.
    if (server.FTPFileSystem != nullptr) {
        server.FTPFileSystem->FsChecksumStream(context, path, stream);
    } else if (server.OnCRCFile) {
        server.OnCRCFile(context, path, stream);
    }
}

// The MD5 of a file: from the host's cache, else computed over the stream
// the host opens (and then handed to the host to keep); empty when neither
// gives one.
std::string ComputeFileMD5(TFTPServer& server, TFTPServerContext& context,
                           const std::string& path) {
    std::string digest;
    // A non-empty digest from the cache is returned without opening any stream.
    if (server.OnMD5Cache)
        server.OnMD5Cache(context, path, digest);
    if (!digest.empty())
        return digest;
    std::unique_ptr<TStream> stream;
    FireCRCFile(server, context, path, stream);
    if (stream) {
        digest = WholeStreamMD5(*stream);
        // The host receives the computed digest so that it can keep it for the next request.
        if (server.OnMD5Verify)
            server.OnMD5Verify(context, path, digest);
    }
    return digest;
}

void FireSetModifiedTime(TFTPServer& server, TFTPServerContext& context, const std::string& path,
                         TDateTime& time) {
    if (server.FTPFileSystem != nullptr) {
        server.FTPFileSystem->FsSetModifiedTime(context, path, time);
    } else if (server.OnSetModifiedTime) {
        server.OnSetModifiedTime(context, path, time);
    }
}

// The stamp comes back as the time the host actually set.
void SetModifiedTimeFromFactText(TFTPServer& server, TFTPServerContext& context,
                                 const std::string& path, std::string& stamp) {
    TDateTime time = ParseFactTime(stamp);
    FireSetModifiedTime(server, context, path, time);
    // The stamp is rewritten from the time the host left, not from the time the client sent.
    stamp = FormatFactTime(true, time);
}

// The creation-time event works in local time.
void SetCreationTimeFromFactText(TFTPServer& server, TFTPServerContext& context,
                                 const std::string& path, std::string& stamp) {
    TDateTime time = ParseLocalFactTime(stamp);
    server.OnSetCreationTime(context, path, time);
    stamp = FormatLocalFactTime(true, time);
}

}  // namespace

std::string CRC32OfRange(TStream& stream, int64_t start, int64_t end) {
    // Starts the running CRC at zlib's initial value, and each block then extends it in order.
    uLong crc = crc32(0L, Z_NULL, 0);
    ReadRange(stream, start, end, 1024, [&crc](const char* data, size_t size) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
    });
    // Formats the CRC as eight hex digits.
    return IntToHex(crc, 8);
}

std::string MD5OfRange(TStream& stream, int64_t start, int64_t end) {
    MD5Context context;
    MD5Init(context);
    ReadRange(stream, start, end, 65536,
              [&context](const char* data, size_t size) { MD5Update(context, data, size); });
    TMD5Digest digest;
    MD5Final(context, digest);
    // The digest is sent as upper-case hex.
    return UpperCase(MD5DigestToHex(digest));
}

// ---------------------------------------------------------------- XCRC XMD5

void TFTPServer::HandleXCRC(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    // XCRC checks the login before the checksum source, and it replies "not implemented" rather
    // than "unavailable".
    if (!context.RequireLogin(command))
        return;
    if (!HasChecksumSource(*this)) {
        ReplyNotImplemented(command);
        return;
    }
    TRangeParams params = ParseRangeParams(command.ParamText);
    if (params.Name.empty()) {
        ReplyParameterError(command, command.OwnerHandler->Command);
        return;
    }
    std::unique_ptr<TStream> stream;
    FireCRCFile(*this, context, MakeAbsoluteFtpPath(context, params.Name), stream);
    if (!stream) {
        ReplyLocalError(command);
        return;
    }
    // The 250 reply carries only the hex CRC.
    command.Reply().SetReplyNumber(250, CRC32OfRange(*stream, params.Start, params.End));
}

void TFTPServer::HandleXMD5(TCommand& command) {
    // Unlike XCRC, XMD5 checks the source before the login, so a client that is not logged in
    // still learns the command is unavailable.
    if (!HasChecksumSource(*this)) {
        ReplyCommandUnavailable(command);
        return;
    }
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    TRangeParams params = ParseRangeParams(command.ParamText);
    if (params.Name.empty()) {
        ReplyParameterError(command, command.OwnerHandler->Command);
        return;
    }
    std::unique_ptr<TStream> stream;
    FireCRCFile(*this, context, MakeAbsoluteFtpPath(context, params.Name), stream);
    if (!stream) {
        ReplyLocalError(command);
        return;
    }
    command.Reply().SetReplyNumber(250, MD5OfRange(*stream, params.Start, params.End));
}

// ---------------------------------------------------------------- MD5 MMD5

void TFTPServer::HandleMD5(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!HasChecksumSource(*this)) {
        ReplyCommandUnavailable(command);
        return;
    }
    // The whole parameter text is the file name, with no range.
    std::string digest =
        ComputeFileMD5(*this, context, MakeAbsoluteFtpPath(context, command.ParamText));
    // An empty digest means neither the cache nor a stream supplied one.
    if (digest.empty()) {
        ReplyLocalError504(command);
        return;
    }
    command.Reply().SetReplyNumber(251, EchoText(digest));
}

void TFTPServer::HandleMMD5(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!HasChecksumSource(*this)) {
        ReplyCommandUnavailable(command);
        return;
    }
    TStringList items;
    // Each item is echoed as the client sent it, quotes included, while its digest comes from the
    // unquoted name.
    ParseQuotedCommaList(command.ParamText, items);
    std::string result;
    for (const std::string& item : items) {
        std::string digest =
            ComputeFileMD5(*this, context, MakeAbsoluteFtpPath(context, UnquoteName(item)));
        // One file without a digest fails the whole command with 504, and no partial list is sent.
        if (digest.empty()) {
            ReplyLocalError504(command);
            return;
        }
        result += "," + item + " " + digest;
    }
    // Each entry adds a leading comma, and only the first one is removed. For items a and b this
    // gives "a D1,b D2".
    if (!result.empty())
        result.erase(0, 1);
    command.Reply().SetReplyNumber(252, EchoText(result));
}

// ---------------------------------------------------------------- COMB

void TFTPServer::HandleCOMB(TCommand& command) {
    // COMB checks for a handler before the login check.
    if (!OnCombineFiles && FTPFileSystem == nullptr) {
        ReplyNotImplemented(command);
        return;
    }
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    // The target must be quoted, as in `"t" "p1" "p2"`. Text before the first quote is skipped.
    if (command.ParamText.find('"') == std::string::npos) {
        ReplyParameterError(command, "COMB");
        return;
    }
    std::string rest;
    SplitOff(command.ParamText, "\"", rest);
    std::string afterTarget;
    const std::string target = MakeAbsoluteFtpPath(context, SplitOff(rest, "\"", afterTarget));
    rest = Trim(afterTarget);
    TStringList parts;
    // Each further quoted name becomes one part. The loop ends once nothing is left after the last
    // closing quote.
    while (!rest.empty()) {
        std::string quoted;
        SplitOff(rest, "\"", quoted);
        std::string after;
        parts.Add(MakeAbsoluteFtpPath(context, SplitOff(quoted, "\"", after)));
        rest = after;
    }
    if (FTPFileSystem != nullptr) {
        FTPFileSystem->FsCombineFiles(context, target, parts);
    } else {
        OnCombineFiles(context, target, parts);
    }
    // Success is replied only if the host returns; an exception from the host passes out of this
    // handler with no reply set here.
    command.Reply().SetReplyNumber(250, "File Operation Successful");
}

// ---------------------------------------------------------------- MFMT MFCT MFF

void TFTPServer::HandleMFMT(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    if (!OnSetModifiedTime && FTPFileSystem == nullptr) {
        ReplyCommandUnavailable(command);
        return;
    }
    std::string fileName;
    // The first word is the stamp, and everything after it is the file name, spaces included.
    std::string stamp = SplitOff(command.ParamText, " ", fileName);
    const std::string path = MakeAbsoluteFtpPath(context, fileName);
    SetModifiedTimeFromFactText(*this, context, path, stamp);
    command.Reply().SetReplyNumber(213, Format("Modify=%s %s", {stamp, EchoText(path)}));
}

void TFTPServer::HandleMFCT(TCommand& command) {
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    // MFCT has no file-system route; only the event can set a creation time.
    if (!OnSetCreationTime) {
        ReplyCommandUnavailable(command);
        return;
    }
    std::string fileName;
    std::string stamp = SplitOff(command.ParamText, " ", fileName);
    const std::string path = MakeAbsoluteFtpPath(context, fileName);
    SetCreationTimeFromFactText(*this, context, path, stamp);
    command.Reply().SetReplyNumber(213, Format("CreateTime=%s %s", {stamp, EchoText(path)}));
}

void TFTPServer::HandleMFF(TCommand& command) {
    // MFF needs OnSetModifiedTime even when the client sends other facts, and it checks this
    // before the login.
    if (!OnSetModifiedTime) {
        ReplyCommandUnavailable(command);
        return;
    }
    TFTPServerContext& context = ContextOf(command);
    if (!context.RequireLogin(command))
        return;
    TStringList facts;
    // Facts are separated by ";", and the path follows the first space.
    std::string path = SplitFactsAndPath(command.ParamText, facts, ";", " ");
    path = MakeAbsoluteFtpPath(context, path);

    // Each refusable fact is asked with an authorisation of its own. A fact
    // the host refuses was not applied, so it stays out of the echo: a
    // refusal is never reported as a change.
    bool refused = false;
    auto granted = [&refused](bool authorised) {
        refused = refused || !authorised;
        return authorised;
    };
    std::string result;
    std::string value = facts.Values("Modify");
    // Modify and Create ask for no authorisation, so they are echoed whenever the event was
    // called.
    if (!value.empty()) {
        SetModifiedTimeFromFactText(*this, context, path, value);
        result += Format("Modify=%s;", {value});
    }
    value = facts.Values("Create");
    if (!value.empty() && OnSetCreationTime) {
        SetCreationTimeFromFactText(*this, context, path, value);
        result += Format("Create=%s;", {value});
    }
    value = facts.Values("Win32.ea");
    if (!value.empty() && OnSetATTRIB) {
        // A value that is not an integer, or is negative, raises instead of being skipped.
        int32_t number = IntOrFail(value);
        if (number < 0)
            throw EConvertError("Range check error");
        uint32_t attributes = static_cast<uint32_t>(number);
        bool authorised = true;
        OnSetATTRIB(context, attributes, path, authorised);
        if (granted(authorised))
            result += Format("Win32.ea=%s;", {"0x" + IntToHex(attributes, 8)});
    }
    value = facts.Values("Unix.mode");
    // A mode containing anything other than octal digits is skipped without error, as if the fact
    // were absent.
    if (!value.empty() && OnSiteCHMOD && value.find_first_not_of("01234567") == std::string::npos) {
        int32_t mode = IntOrFail(value);
        bool authorised = true;
        OnSiteCHMOD(context, mode, path, authorised);
        // %.4d pads the echoed number to at least four digits, so 755 comes back as 0755.
        if (granted(authorised))
            result += Format("Unix.mode=%s;", {Format("%.4d", {mode})});
    }
    value = facts.Values("Unix.owner");
    if (!value.empty() && OnSiteCHOWN) {
        std::string owner = value;
        std::string group;
        bool authorised = true;
        // The group is passed empty; only the owner is set by this fact.
        OnSiteCHOWN(context, owner, group, path, authorised);
        if (granted(authorised))
            result += Format("Unix.owner=%s;", {owner});
    }
    value = facts.Values("Unix.group");
    if (!value.empty() && OnSiteCHGRP) {
        std::string group = value;
        bool authorised = true;
        OnSiteCHGRP(context, group, path, authorised);
        if (granted(authorised))
            result += Format("Unix.group=%s;", {group});
    }
    value = facts.Values("Windows.lastaccesstime");
    if (!value.empty() && OnSiteUTIME) {
        TDateTime access = ParseFactTime(value);
        // Only the access time is given; the modified and created times passed alongside it are 0.
        TDateTime modified = 0, created = 0;
        bool authorised = true;
        OnSiteUTIME(context, path, access, modified, created, authorised);
        if (granted(authorised))
            result += Format("Windows.lastaccesstime=%s;", {FormatFactTime(true, access)});
    }
    // When every fact sent was refused, the reply is 553. When nothing usable was sent at all, for
    // example only an unknown fact or a non-octal mode, the reply is 504.
    if (result.empty() && refused) {
        command.Reply().SetReplyNumber(553, kPermissionDenied);
        return;
    }
    if (result.empty()) {
        ReplyParameterError(command, "MFF", 504);
        return;
    }
    // The trailing semicolon stays on the last fact, as in "Modify=…;Unix.mode=0755; /path".
    command.Reply().SetReplyNumber(213, EchoText(result + " " + path));
}
