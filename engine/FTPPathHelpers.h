// FTP path helpers: resolution of a client path against a base directory,
// separator handling, the parts of a path, and the small text parsers shared
// by the FTP commands (quoted names, comma lists, facts and path). All of
// them are stateless and safe to call from any connection thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "RunTime.h"

// The one rule for every client path, in the engine and in the host's
// mapping: resolves `path` against `base` (or alone when it begins with the
// delimiter) segment by segment. "." and ".." count only as whole segments
// ("..x", "..." and ".hidden" are names), ".." at the top stays at the top,
// and runs of delimiters count as one. The result always begins with the
// delimiter, so it is never empty; it ends with one when `path` did or was
// empty (the top itself excepted).
std::string ResolvePath(std::string_view base, std::string_view path, char delimiter = '/');

// The text with every double quote doubled, as a quoted path name in a reply
// needs it.
std::string DoubleQuotes(std::string_view text);

// Reduces "//", "\\", "/\" and "\/" in that order, one left-to-right pass
// each (so three slashes become two).
std::string CollapseDoubledSeparators(std::string_view path);

std::string SlashesToBackslashes(std::string_view text);
std::string BackslashesToSlashes(std::string_view text);

// The parts of a path. The *View forms copy nothing: they return parts of
// `path` itself, valid as long as the text it refers to.
// 1-based position of the last "/" or "\", 0 when there is none.
size_t LastDelimiterPos(std::string_view path);
// The text before the last "/" or "\" (empty when there is none).
std::string_view PathDirView(std::string_view path);
std::string PathDirPart(std::string_view path);
// The text after the last "/" or "\" (the whole text when there is none).
std::string_view PathNameView(std::string_view path);
std::string PathNamePart(std::string_view path);
// Removes one leading "/", then one leading "\".
std::string_view StripLeadingDelimiterView(std::string_view path);
std::string StripLeadingDelimiter(std::string_view path);
// StripLeadingDelimiter(PathDirPart(path)) without copying.
std::string_view ParentPathView(std::string_view path);
// True when the last part of the path is "." or "..".
bool IsDotEntry(std::string_view path);

// The text followed by blanks up to `width`; a longer text is returned whole.
std::string PadRight(std::string_view text, size_t width);

// The name inside a leading double quote (up to the next one, or to the end),
// or the text unchanged when it does not begin with a double quote.
std::string UnquoteName(std::string_view text);

// Fills `list` with the items of a comma list; a quoted item keeps its
// quotes and may contain commas and blanks; empty items are skipped.
void ParseQuotedCommaList(std::string_view text, TStringList& list);

// Splits "fact;fact; path" into the facts (into `list`, at least one item)
// and the path after the first `separator`, which is returned.
std::string SplitFactsAndPath(std::string_view text, TStringList& list,
                              std::string_view factDelimiter = ";",
                              std::string_view separator = " ");

// Answers whether a candidate name is already taken. A caller may also use it
// to claim the name (create it exclusively) and answer true on a clash.
using TNameTakenTest = std::function<bool(const std::string& candidate)>;

// A file name made of the directory (when it names an existing directory),
// the prefix, eight upper-case hexadecimal digits of a millisecond tick count
// and the extension ("." added in front when missing), counted upward until
// `taken` answers false. Raises EIntOverflow past FFFFFFFF.
std::string UniqueTempFileName(std::string_view directory, std::string_view prefix,
                               std::string_view extension, const TNameTakenTest& taken);
// The same, testing names against the file system.
std::string UniqueTempFileName(std::string_view directory, std::string_view prefix,
                               std::string_view extension);

// ------------------------------------------------------- text conventions

// Splits `text` at the first occurrence of `separator`: returns the part
// before it and stores the part after it in `rest` (empty when the separator
// does not occur, in which case the whole text is returned).
std::string SplitOff(std::string_view text, std::string_view separator, std::string& rest);

// The whole text reads as a signed 64-bit integer (blanks, sign, decimal or
// "$", "x", "0x" hexadecimal); the empty text is not numeric.
bool IsNumeric(std::string_view text);

// The text trimmed and read as a signed 32-bit integer, 0 when it is not one.
int32_t IntOrZero(std::string_view text);
// The same, raising EConvertError when it is not one.
int32_t IntOrFail(std::string_view text);
