// Names of the cases of table-driven tests. A parameter value is printed into
// the test list (and CTest names each case after it), so it must print as a
// short label that is the same on every run: never the raw bytes of the
// structure, which hold heap addresses.
#pragma once

#include <string>
#include <string_view>

// The label with every run of characters other than ASCII letters and
// digits turned into one "_", none at either end ("+rh" gives "rh",
// "SITE alone" gives "SITE_alone").
inline std::string CaseLabel(std::string_view text) {
    std::string label;
    bool gap = false;
    for (char c : text) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!word) {
            gap = true;
            continue;
        }
        if (gap && !label.empty())
            label += '_';
        gap = false;
        label += c;
    }
    return label;
}
