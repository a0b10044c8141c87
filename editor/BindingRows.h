// The bindings grid and the file: how the bindings of a parameter set become
// grid rows, and which rows Save may write back.
#pragma once

#include <string>
#include <vector>

#include "RunTime.h"

struct TBindingRow {
    std::string IP;
    std::string Port;
};

// Whether the service finds an address in a binding with this IP: it joins IP
// and port with ":" and splits at the first ":", so an IP that is empty or
// begins with ":" (an IPv6 address) leaves it none. Such a binding lives only
// in its own line of the file, which nothing rewrites.
bool HasBindingAddress(const std::string& ip);

// The "key=value" lines of the [BINDINGS] section of the file at `path`, in
// file order, as read; none when the path is empty.
TStringList ReadBindingLines(const std::string& path);

// The grid rows that show `bindings` (texts of a parameter set), each split at
// its first ":", else at its first "=" (one with neither is left out). A
// binding without an address for the service no longer tells where its "="
// stood: it shows the key and value of the line of
// `fileLines` it was read from (lines are taken in file order, as the reader
// took them), or, with no such line, splits at its last ":".
std::vector<TBindingRow> BindingRows(const std::vector<std::string>& bindings,
                                     const TStringList& fileLines);

// The text of a grid row that Save gathers ("ip=port") and its split, at the
// first "=": an IP never holds one.
std::string BindingRowText(const std::string& ip, const std::string& port);
bool SplitBindingRowText(const std::string& text, std::string& ip, std::string& port);
