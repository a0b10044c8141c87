#include "BindingRows.h"

#include <algorithm>

#include "IniFile.h"

namespace {

bool SplitAt(const std::string& text, size_t at, std::string& ip, std::string& port) {
    if (at == std::string::npos) {
        return false;
    }
    ip = text.substr(0, at);
    port = text.substr(at + 1);
    return true;
}

bool SplitBinding(const std::string& binding, std::string& ip, std::string& port) {
    const size_t colon = binding.find(':');
    return SplitAt(binding, colon != std::string::npos ? colon : binding.find('='), ip, port);
}

// The binding text that the reader makes of a [BINDINGS] line.
std::string BindingOfLine(std::string line) {
    std::replace(line.begin(), line.end(), '=', ':');
    return line;
}

}  // namespace

bool HasBindingAddress(const std::string& ip) {
    return !ip.empty() && ip.front() != ':';
}

TStringList ReadBindingLines(const std::string& path) {
    TStringList lines;
    if (!path.empty()) {
        TIniFile ini(path);
        ini.ReadSectionValues("BINDINGS", lines);
    }
    return lines;
}

std::vector<TBindingRow> BindingRows(const std::vector<std::string>& bindings,
                                     const TStringList& fileLines) {
    std::vector<TBindingRow> rows;
    int nextLine = 0;
    for (const std::string& binding : bindings) {
        TBindingRow row;
        if (!SplitBinding(binding, row.IP, row.Port)) {
            continue;
        }
        if (!HasBindingAddress(row.IP)) {
            int line = nextLine;
            while (line < fileLines.Count() && BindingOfLine(fileLines[line]) != binding) {
                ++line;
            }
            if (line < fileLines.Count()) {
                row = {fileLines.Names(line), fileLines.ValueFromIndex(line)};
                nextLine = line + 1;
            } else {
                SplitAt(binding, binding.rfind(':'), row.IP, row.Port);
            }
        }
        rows.push_back(row);
    }
    return rows;
}

std::string BindingRowText(const std::string& ip, const std::string& port) {
    return ip + "=" + port;
}

bool SplitBindingRowText(const std::string& text, std::string& ip, std::string& port) {
    return SplitAt(text, text.find('='), ip, port);
}
