// The node's drop file, "INFO." and the node argument as typed: 14 lines
// that the host game writes before it starts the module.  Reading it shows
// nothing and ends nothing: the door says what a missing file means to the
// caller and the sysop.
#pragma once

#include <string_view>

#include "hostfiles/dropinfo.h"

constexpr int kDropFileLines = 14;

enum class DropFileRead {
  kRead,      // the record is filled from the file
  kNotANode,  // the node argument is not a whole number: no file is named
  kMissing,   // no drop file under that name, or none that is a regular file
};

// The record a drop file's text gives: line n is the text up to the n-th LF
// (without a CR directly before that LF), cut at 255 characters; a line the
// text does not reach is empty.  Numbers read as the run-time's whole-number
// reader reads them, cut to their fields; line 12 says FOSSIL only when it
// is exactly that.
DropInfoRecord ParseDropFile(std::string_view text);

// Reads INFO.<node> from the current directory into `info`: its first 14
// lines, parsed as above.  A file that
// opens and then fails to read ends the program with the run-time error, as
// every other file of the game directory does.
DropFileRead ReadDropFile(std::string_view node, DropInfoRecord& info);
