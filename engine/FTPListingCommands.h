// Helpers of the listing commands that other command families share.
#pragma once

#include <string>

#include "FTPServer.h"

// Whether the switches "a" and "T" reach the listing writers (also what FEAT
// advertises after "LIST -l" and "STAT -l").
bool LongSwitchesAllowed(const TFTPServer& server, const TFTPServerContext& context);

// The switches with every "R" removed.
std::string StripRecursiveSwitch(const std::string& switches);

// Splits the parameter of LIST, NLST and STAT into the switch word ("-" and
// the letters up to the first blank) and the path text after it.
void SplitSwitchWord(const std::string& paramText, std::string& switches, std::string& pathText);
