// The running program's own file, as the system knows it.
#pragma once

#include <string>

// Full path of the running program (from /proc/self/exe); "" when unknown.
std::string ProgramFileName();
// Its folder, without a final "/" (but "/" for the root); "" when unknown.
std::string ProgramDirectory();
