// The step before a call's first screen that finds out what the caller's
// terminal is (host_session.h).  Until the terminal probe answers it, every
// caller is taken for an ANSI-BBS terminal of code page 437 whose window
// size is not known; the menu's UTF-8 switch is there for the others.
#include "tools/host_session.h"

void DetectTerminal(CallerSession& s) {
  s.utf8 = false;
  s.columns = 0;
  s.rows = 0;
  s.terminalType.clear();
}
