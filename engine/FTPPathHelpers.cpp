/*
 * Stateless text helpers for FTP paths and command arguments. ResolvePath folds a client path onto
 * a base directory segment by segment. The part helpers split a path at its last slash or
 * backslash: the *View forms return slices of their argument and the string forms copy them.
 * SplitOff is the shared splitting step under the comma-list and fact-list parsers, and
 * UniqueTempFileName counts a tick-based number upward until its taken-test lets a name through.
 */
#include "FTPPathHelpers.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// Replaces non-overlapping matches in one left-to-right pass; text produced by a replacement is
// never scanned again, so "///" becomes "//", not "/".
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, from.size(), from) == 0) {
            out.append(to);
            i += from.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

}  // namespace

std::string ResolvePath(std::string_view base, std::string_view path, char delimiter) {
    const bool absolute = !path.empty() && path.front() == delimiter;
    const bool trailing = path.empty() || path.back() == delimiter;
    std::string result;
    result.reserve(base.size() + path.size() + 2);
    // Only whole segments count: "..x", "..." and ".hidden" are names.
    auto walk = [&](std::string_view text) {
        size_t start = 0;
        // "<=" lets the piece after the last delimiter (and empty text) be handled; end then
        // equals the size and start steps past it to stop. Empty segments are skipped, so runs of
        // delimiters count as one.
        while (start <= text.size()) {
            size_t end = text.find(delimiter, start);
            if (end == std::string_view::npos)
                end = text.size();
            const std::string_view segment = text.substr(start, end - start);
            if (segment == "..") {
                // At the top there is nothing to climb to.
                const size_t cut = result.rfind(delimiter);
                // result holds "/seg/seg", so cutting at its last delimiter drops one segment; at
                // the top rfind finds nothing and result stays empty.
                result.resize(cut == std::string::npos ? 0 : cut);
            } else if (!segment.empty() && segment != ".") {
                result.push_back(delimiter);
                result.append(segment);
            }
            start = end + 1;
        }
    };
    // Example: base "/a/b" with path "../c" builds "/a", "/a/b", then "/a", "/a/c"; path "/x"
    // skips the base and gives "/x".
    if (!absolute)
        walk(base);
    walk(path);
    // Returned before the trailing step, so the top never becomes two delimiters.
    if (result.empty())
        return std::string(1, delimiter);
    if (trailing)
        result.push_back(delimiter);
    return result;
}

std::string DoubleQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out.push_back(c);
        if (c == '"')
            out.push_back('"');
    }
    return out;
}

std::string CollapseDoubledSeparators(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> kPairs[] = {
        {"//", "/"}, {"\\\\", "\\"}, {"/\\", "/"}, {"\\/", "/"}};
    std::string out(path);
    // Each pass works on the previous pass's output: "a/\b" is untouched by the first two and
    // becomes "a/b" in the third.
    for (const auto& [from, to] : kPairs) out = ReplaceAll(out, from, to);
    return out;
}

std::string SlashesToBackslashes(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '/')
            c = '\\';
    }
    return out;
}

std::string BackslashesToSlashes(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

size_t LastDelimiterPos(std::string_view path) {
    // Two library scans beat a loop over both characters: this runs several
    // times per entry of every listing.
    if (path.empty())
        return 0;
    const void* slash = memrchr(path.data(), '/', path.size());
    const size_t from =
        slash ? static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1 : 0;
    // A backslash is sought only after the last slash, so the later delimiter wins: "x/y\z" and
    // "x\y/z" both give 4.
    const void* backslash = memrchr(path.data() + from, '\\', path.size() - from);
    if (backslash)
        return static_cast<size_t>(static_cast<const char*>(backslash) - path.data()) + 1;
    return from;
}

std::string_view PathDirView(std::string_view path) {
    const size_t p = LastDelimiterPos(path);
    // p - 1 leaves out the delimiter itself; "/x" yields an empty directory, like a path without
    // any delimiter.
    return p == 0 ? std::string_view() : path.substr(0, p - 1);
}

std::string PathDirPart(std::string_view path) {
    return std::string(PathDirView(path));
}

std::string_view PathNameView(std::string_view path) {
    return path.substr(LastDelimiterPos(path));
}

std::string PathNamePart(std::string_view path) {
    return std::string(PathNameView(path));
}

std::string_view StripLeadingDelimiterView(std::string_view path) {
    // A slash is stripped before a backslash, so "/\x" gives "x" but "\/x" keeps "/x".
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    if (!path.empty() && path.front() == '\\')
        path.remove_prefix(1);
    return path;
}

std::string StripLeadingDelimiter(std::string_view path) {
    return std::string(StripLeadingDelimiterView(path));
}

std::string_view ParentPathView(std::string_view path) {
    return StripLeadingDelimiterView(PathDirView(path));
}

// Leading delimiters are delimiters, so stripping them first never changes
// the part after the last one.
bool IsDotEntry(std::string_view path) {
    const std::string_view name = PathNameView(path);
    return name == "." || name == "..";
}

std::string PadRight(std::string_view text, size_t width) {
    std::string out(text);
    if (out.size() < width)
        out.append(width - out.size(), ' ');
    return out;
}

std::string UnquoteName(std::string_view text) {
    if (text.empty() || text.front() != '"')
        return std::string(text);
    text.remove_prefix(1);
    // Without a closing quote, find gives npos and substr keeps the rest: "\"a b" gives "a b".
    return std::string(text.substr(0, text.find('"')));
}

void ParseQuotedCommaList(std::string_view text, TStringList& list) {
    list.Clear();
    std::string rest(text);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const size_t c = comma == std::string::npos ? rest.size() : comma + 1;
        const size_t quote = rest.find('"');
        const size_t q = quote == std::string::npos ? 0 : quote + 1;
        std::string item;
        // c and q are 1-based positions (q is 0 for no quote, c is the length for no comma), so
        // this branch runs when a quote opens before the first comma; text before that quote is
        // dropped. Example: "\"a,b\",c" gives "\"a,b\"", then ",c" yields an empty item that is
        // skipped, then "c".
        if (q != 0 && q <= c) {
            std::string inner = rest.substr(quote + 1);
            std::string after;
            std::string name = SplitOff(inner, "\"", after);
            item = "\"" + name + "\"";
            rest = after;
        } else {
            std::string after;
            item = TrimLeft(SplitOff(rest, ",", after));
            rest = after;
        }
        if (!item.empty())
            list.Add(item);
    }
}

std::string SplitFactsAndPath(std::string_view text, TStringList& list,
                              std::string_view factDelimiter, std::string_view separator) {
    std::string path;
    std::string facts = SplitOff(text, separator, path);
    list.Clear();
    // do-while gives at least one item, even for empty facts. "a;;b x" gives "a", "", "b" and path
    // "x"; a trailing ";" adds no empty item, since the rest is then empty.
    do {
        std::string rest;
        list.Add(SplitOff(facts, factDelimiter, rest));
        facts = rest;
    } while (!facts.empty());
    return path;
}

std::string UniqueTempFileName(std::string_view directory, std::string_view prefix,
                               std::string_view extension, const TNameTakenTest& taken) {
    std::string ext(extension);
    if (!ext.empty() && ext.front() != '.')
        ext.insert(ext.begin(), '.');

    std::string base;
    struct stat st {};
    // A directory that is missing, or is not a directory, is left out, and the name is then only
    // the prefix, the number and the extension.
    if (!directory.empty() && ::stat(std::string(directory).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        base = std::string(directory);
        if (base.back() != '/')
            base.push_back('/');
    }
    base.append(prefix);

    // Counting starts from the low 32 bits of the tick count and raises at FFFFFFFF rather than
    // wrapping to zero.
    uint32_t n = static_cast<uint32_t>(GetTickCount64());
    for (;;) {
        std::string candidate = base + IntToHex(n, 8) + ext;
        if (!taken(candidate))
            return candidate;
        if (n == 0xFFFFFFFFu)
            throw EIntOverflow();
        ++n;
    }
}

std::string UniqueTempFileName(std::string_view directory, std::string_view prefix,
                               std::string_view extension) {
    return UniqueTempFileName(directory, prefix, extension, [](const std::string& name) {
        struct stat st {};
        // lstat examines a symbolic link itself, so a link whose target is missing still counts as
        // taken.
        return ::lstat(name.c_str(), &st) == 0;
    });
}

std::string SplitOff(std::string_view text, std::string_view separator, std::string& rest) {
    // An empty separator counts as absent: the whole text comes back and rest is emptied.
    const size_t at = separator.empty() ? std::string_view::npos : text.find(separator);
    if (at == std::string_view::npos) {
        rest.clear();
        return std::string(text);
    }
    rest = std::string(text.substr(at + separator.size()));
    return std::string(text.substr(0, at));
}

bool IsNumeric(std::string_view text) {
    int64_t value;
    // The empty text is refused before any conversion is tried.
    return !text.empty() && TryStrToInt64(text, value);
}

int32_t IntOrZero(std::string_view text) {
    return StrToIntDef(Trim(text), 0);
}

int32_t IntOrFail(std::string_view text) {
    return StrToInt(Trim(text));
}
