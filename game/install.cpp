// INSTALL and UNINSTALL, run by the sysop at the prompt in the game
// directory: they talk to standard output and input and open no door.
// Every file they change is written inside its lock and closed before the
// lock is given back.  The uninstall writes the new module list into its
// temporary file and puts that in the old list's place in one step, with
// the old list's group, mode and owner.  The module list and the sleeper
// record may be links the sysop made (they are written where the link
// leads); the news file is the host's and is written only as it stands in
// the game directory, never through a link.
#include "game/install.h"

#include <string>

#include "game/visit_state.h"
#include "hostfiles/lockfile.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"

namespace {

constexpr const char* kNewsLines[] = {
    " ",
    "`%  A `7D`8uskmire `%is sighted near town.",
    "`.                                `7-`8=`7-`9=`7-`8=`7-",
};

// The module's two lines at the end of the module list (a list that is not
// there yet is made).
void AddToModuleList() {
  HeldLock lock(kModuleListFile);
  TextFile list;
  if (TextOpenAppend(list, kModuleListFile, Links::Follow) != kDosOk)
    IoCheck(TextCreate(list, kModuleListFile, Links::Follow), kModuleListFile);
  IoCheck(TextWriteLn(list, kModuleEntryProgram), kModuleListFile);
  IoCheck(TextWriteLn(list, kModuleEntryName), kModuleListFile);
  IoCheck(TextClose(list), kModuleListFile);
}

void AnnounceInNews() {
  HeldLock lock(kNewsFile);
  TextFile news;
  IoCheck(TextOpenAppend(news, kNewsFile), kNewsFile);
  for (const char* line : kNewsLines) IoCheck(TextWriteLn(news, line), kNewsFile);
  IoCheck(TextClose(news), kNewsFile);
}

}  // namespace

void InstallModule() {
  VisitState.CommandRun = true;
  AddToModuleList();

  StdOutWriteLn(" ");
  StdOutWrite(" Want to announce the Duskmire in the the daily happenings? ");
  String255 answer = UpperCased(StdInReadLine());
  if (answer == "Y") {
    AnnounceInNews();
    StdOutWriteLn(" ");
  }

  TextFile sleeper;
  IoCheck(TextCreate(sleeper, kSleeperFile, Links::Follow), kSleeperFile);
  IoCheck(TextWriteLn(sleeper, kNoSleeper), kSleeperFile);
  IoCheck(TextClose(sleeper), kSleeperFile);
  StdOutWriteLn(" Trov Duskmire is installed");
}

// The module list's lock and its temporary file's are taken in that order
// and given back in the same order, the list's first; a run-time error on
// the way gives both back through the exit procedure.
void UninstallModule() {
  VisitState.CommandRun = true;
  HeldLock listLock(kModuleListFile);
  HeldLock tempLock(kModuleListTemp);
  std::string target;
  IoCheck(FileReplaceTarget(kModuleListFile, target), kModuleListFile);
  const std::string tempName = NameBeside(target, kModuleListTemp);
  TextFile temp;
  FileIdentity made;
  IoCheck(TextCreateNew(temp, tempName, made), kModuleListTemp);
  TextFile list;
  if (TextOpenRead(list, target) != kDosOk) {
    StdOutWriteLn(" 3RDPARTY.DAT  not found! ");
    // Nothing to uninstall: the empty temporary file and both locks go, so
    // no other node waits for them.
    IoCheck(TextClose(temp), kModuleListTemp);
    IoCheck(FileDeleteMade(tempName, made), kModuleListTemp);
    listLock.Release();
    tempLock.Release();
    return;
  }
  bool removed = false;
  while (!TextEof(list)) {
    String80 line;
    IoCheck(TextReadLine(list, line), kModuleListFile);
    if (line == kModuleEntryName || line == kModuleEntryProgram) {
      removed = true;
    } else {
      IoCheck(TextWriteLn(temp, line.View()), kModuleListTemp);
    }
  }
  IoCheck(TextClose(list), kModuleListFile);
  // The new list is complete on disk before it takes the old one's place in
  // one step, so a full disk never leaves the host's module list cut short.
  IoCheck(TextSync(temp), kModuleListTemp);
  IoCheck(TextClose(temp), kModuleListTemp);
  const std::uint16_t replaced = FileReplaceMade(tempName, made, target, HeldLockFiles());
  if (replaced != kDosOk) EndIfLockBroken();
  IoCheck(replaced, kModuleListFile);
  listLock.Release();
  tempLock.Release();
  if (removed) StdOutWriteLn(" Trov Duskmire is uninstalled");
}
