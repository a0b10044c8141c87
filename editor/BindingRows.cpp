/*
 * Converts between a parameter set's binding texts and the (IP, Port) rows of the grid.
 * BindingRows first tries SplitBinding and then the first "="; when the IP it gets fails
 * HasBindingAddress, the reader's line at the same index replaces the row, or, with no such line,
 * the text is split again at its last ":". A row's text for saving is "ip=port", split back at its
 * first "=".
 */
#include "BindingRows.h"

namespace {

bool SplitAt(const std::string& text, size_t at, std::string& ip, std::string& port) {
    if (at == std::string::npos) {
        return false;
    }
    ip = text.substr(0, at);
    port = text.substr(at + 1);
    return true;
}

}  // namespace

std::vector<TBindingRow> BindingRows(const std::vector<std::string>& bindings,
                                     const std::vector<TBindingLine>& lines) {
    std::vector<TBindingRow> rows;
    for (size_t i = 0; i < bindings.size(); ++i) {
        const std::string& binding = bindings[i];
        TBindingRow row;
        if (!SplitBinding(binding, row.IP, row.Port) &&
            !SplitAt(binding, binding.find('='), row.IP, row.Port)) {
            continue;
        }
        if (!HasBindingAddress(row.IP)) {
            if (i < lines.size()) {
                // Pairs bindings[i] with lines[i] by index, so the two vectors must be in the same
                // order.
                row = {lines[i].Key, lines[i].Value};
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
