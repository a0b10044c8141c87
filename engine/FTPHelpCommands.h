// Pieces of HELP, FEAT and OPTS MLST shared with SITE HELP and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "FTPServer.h"
#include "RunTime.h"

// The rows of the HELP layout for a sorted list of names: four blanks, then
// each name left-justified in ten columns (a longer name written whole).
// Up to five names make one row; from six on, n div 6 rows hold six columns
// filled downwards and the first n mod 6 rows a seventh name. Names that
// find no place there (n mod 6 above n div 6) make one more row, so that no
// name is ever lost.
TStringList FormatHelpColumns(const TStringList& names);

// The fact list of an MLSx fact mask, each name followed by ";" ("size;type;").
std::string FormatMLSTFacts(uint16_t mask);
// The mask of a fact list ("type;size;..."): type, size and modify always
// count, the optional facts only when `offered` holds them; other names are
// ignored.
uint16_t ParseMLSTFacts(std::string_view facts, TMLSDAttrs offered);
// FEAT's MLST line: every fact offered, "*" marking those in `mask`.
std::string MLSTFeatureLine(uint16_t mask, TMLSDAttrs offered);
