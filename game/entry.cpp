// The entry: the units' start-up in their order, then one pass, either a
// command (INSTALL, UNINSTALL, HELP or no argument) on standard output, or
// a visit through the door layer.
#include "game/entry.h"

#include <array>
#include <string_view>

#include "ansi/ansi.h"
#include "door/open.h"
#include "door/state.h"
#include "game/install.h"
#include "game/menus.h"
#include "game/visit_state.h"
#include "platform/dos/runtime.h"
#include "serial/port.h"

namespace {

constexpr std::array<std::string_view, 10> kHelpLines = {
    " ",
    " The following are valid command line parameters:",
    "          (other than the node number!)",
    " ",
    "               INSTALL    - installs the IGM",
    "             UNINSTALL    - uninstalls the IGM",
    "                  HELP    - displays this screen",
    " ",
    " ",
    " ",
};

void ShowHelp() {
  VisitState.CommandRun = true;
  for (std::string_view line : kHelpLines) StdOutWriteLn(line);
}

void StartVisit() {
  DoorState.ProgramName = "Trov Duskmire";
  DoorOpen();
  VisitState.Version = "1.00";
}

void PlayVisit() {
  StartVisit();
  LoadVisitState();
  OutsideLoop();
  SaveVisitState();
  ShowPartingText();
  DoorClose();
}

void StartUnits(int argc, char** argv) {
  PlatformStartup(argc, argv);
  SerialStartup();
  AnsiInit();
}

}  // namespace

int RunProgram(int argc, char** argv) {
  StartUnits(argc, argv);
  VisitState.Param1 = UpperCased(ParamStr(1));
  if (VisitState.Param1 == "INSTALL") InstallModule();
  if (VisitState.Param1 == "UNINSTALL") UninstallModule();
  if (VisitState.Param1.Empty()) ShowHelp();
  if (VisitState.Param1 == "HELP") ShowHelp();
  if (!VisitState.CommandRun) PlayVisit();
  Halt(0);
}
