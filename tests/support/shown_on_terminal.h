// A console terminal that shows the local screen while it lives: a
// pseudo-terminal named in TROV_CONSOLE, drained by a thread as a terminal
// emulator would, and keys typed on it.  Afterwards the console is let go
// and the screen is memory only again (TROV_CONSOLE=none), as the tests run
// it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/console/console.h"

struct ShownOnTerminal {
  int master = -1;
  std::atomic<bool> stop{false};
  std::thread drainer;

  ShownOnTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    ::setenv("TROV_CONSOLE", ::ptsname(master), 1);
    ConsoleReset();
    drainer = std::thread([this] {
      char buffer[4096];
      while (!stop) {
        pollfd wait{master, POLLIN, 0};
        if (::poll(&wait, 1, 20) > 0 && ::read(master, buffer, sizeof buffer) <= 0) return;
      }
    });
  }
  ShownOnTerminal(const ShownOnTerminal&) = delete;
  ShownOnTerminal& operator=(const ShownOnTerminal&) = delete;
  ~ShownOnTerminal() {
    ConsoleReset();
    ::setenv("TROV_CONSOLE", "none", 1);
    stop = true;
    if (drainer.joinable()) drainer.join();
    if (master >= 0) ::close(master);
  }
  bool Opened() const { return master >= 0; }
  // As typed on the terminal's keyboard.
  void Type(const std::string& bytes) const { (void)!::write(master, bytes.data(), bytes.size()); }
};
