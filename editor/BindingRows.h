// The bindings grid and the file: how the bindings of a parameter set become
// grid rows, and the text of a row that Save writes back.
#pragma once

#include <string>
#include <vector>

#include "ParameterFile.h"

struct TBindingRow {
    std::string IP;
    std::string Port;
};

// The grid rows that show `bindings` (texts of a parameter set), each split
// by the service's rule (SplitBinding), else at its first "=" (one with
// neither is left out): the row of a binding with an address is what the
// reader wrote back. A binding without an address is not written back, so
// its row shows its own line, `lines[i]` for `bindings[i]` as the reader
// hands them; with no line it is split at its last ":".
std::vector<TBindingRow> BindingRows(const std::vector<std::string>& bindings,
                                     const std::vector<TBindingLine>& lines);

// The text of a grid row that Save gathers ("ip=port") and its split, at the
// first "=": an IP never holds one.
std::string BindingRowText(const std::string& ip, const std::string& port);
bool SplitBindingRowText(const std::string& text, std::string& ip, std::string& port);
