// Starts the runtime with the program's command line as the host game
// passes it: the program name and the node argument.
#pragma once

#include <string>

#include "platform/dos/runtime.h"

inline void CommandLine(const std::string& node) {
  static std::string program = "trovdm";
  static std::string argument;
  static char* argv[3] = {nullptr, nullptr, nullptr};
  argument = node;
  argv[0] = program.data();
  argv[1] = argument.data();
  PlatformStartup(2, argv);
}
