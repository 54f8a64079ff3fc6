// The node's drop file, "INFO." and the node argument as typed: 14 lines
// that the host game writes before it starts the module.
#pragma once

#include "hostfiles/dropinfo.h"

constexpr int kDropFileLines = 14;

// Fills DropInfo.  Ends the program (exit code 0) when the first argument is
// not a whole number, or through DropFileMissing when the file is missing.
void ReadDropFile();
[[noreturn]] void DropFileMissing();
