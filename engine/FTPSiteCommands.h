// Parameter tests of the SITE sub-commands.
#pragma once

#include <string_view>

// ATTRIB's attribute word: "+N", or "+" followed by R, A, S and H only.
bool IsValidAttribText(std::string_view text);
// Every character is an octal digit (true for the empty text).
bool IsOctalDigits(std::string_view text);
