// Sleeping and the sneak attack.  The sleep note and the driven-out
// sleeper's mail are written here at once; the sleeper record itself is
// settled when the visit ends.  File names are built from a sleeper's
// number only when it is a plain number, so an edited sleeper record can
// never make the module delete or write a file outside those patterns.
#include "game/sleeping.h"

#include "door/output.h"
#include "game/menus.h"
#include "game/visit_state.h"
#include "hostfiles/dropinfo.h"
#include "hostfiles/lockfile.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"

namespace {

constexpr std::int32_t kGhostBelow = 70;
constexpr std::int32_t kForcedRoll = 99;

const char* const kMailLines[] = {
    "`7 D`8uskmire `7Event",
    "`8 -=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-`7 ",
};

void AppendMail(const std::string& mailFile) {
  HeldLock lock(mailFile);
  TextFile mail;
  if (TextOpenAppend(mail, mailFile) != kDosOk) IoCheck(TextCreate(mail, mailFile), mailFile);
  IoCheck(TextWriteLn(mail, kMailLines[0]), mailFile);
  IoCheck(TextWriteLn(mail, kMailLines[1]), mailFile);
  String255 attacker = "`9 ";
  attacker += DropInfo.PlayerName.View();
  attacker += " ";
  IoCheck(TextWriteLn(mail, attacker.View()), mailFile);
  IoCheck(TextWriteLn(mail, " `7tricked you into running out of the Duskmire!"), mailFile);
  IoCheck(TextWriteLn(mail, " "), mailFile);
  IoCheck(TextClose(mail), mailFile);
}

}  // namespace

std::string SleepNoteName(std::string_view number) { return "out." + std::string(number); }

std::string SleepNoteTempName(std::string_view number) { return "out" + std::string(number) + ".new"; }

std::string MailFileName(std::string_view number) { return "mail" + std::string(number) + ".dat"; }

// The note is written whole or not at all: a write that fails (a full
// disk) leaves no note, or the one that was there, never an empty or cut
// one that would show the player asleep until they call again.
void SleepInHouse() {
  const String11 own = OwnNumber();
  const std::string noteName = SleepNoteName(own.View());
  // A command line that starts this module again, here, for this node.
  const std::string again = CurrentDirectory().Str() + "\\TROVDM.EXE " + ParamStr(1).Str();
  ReplaceTextFile(noteName, SleepNoteTempName(own.View()), {"`8is sleeping in the Duskmire.", again}, 1, Links::Refuse);
  VisitState.SleptTonight = true;
  VisitState.Sleeper = OwnNumber();
}

void SneakAttack() {
  DoorWriteLn(" ");
  DoorWriteLn(" You find an open window and attempt to enter the premises.....");
  DoorWriteLn(" ");
  std::int32_t r = Roll(100) + 1;
  if (VisitState.ForcedSneak) r = kForcedRoll;
  DoorSetColor(7, 0);
  if (r < kGhostBelow) {
    DoorWriteLn(" A ghost appears and mumbles something unintelligable.  You feel weak.");
    ReadPlayer(VisitState.Player, DropInfo.PlayerName.View());
    if (VisitState.Player.HitPoints() < 2) {
      VisitState.Player.SetStatus(kStatusKilledInHouse);
    } else {
      VisitState.Player.SetHitPoints(1);
    }
    WritePlayer(VisitState.Player, DropInfo.PlayerName.View());
    if (VisitState.Player.Status() == kStatusKilledInHouse) {
      DoorWriteLn(" ");
      DoorWriteLn(" You are dead! ");
      DoorWriteLn(" ");
      WaitAnyKey();
    }
    VisitState.OutsideChoice = "2";
    return;
  }
  if (SleeperNamesFiles(VisitState.Sleeper.View())) {
    DeleteIfExists(SleepNoteName(VisitState.Sleeper.View()));
    AppendMail(MailFileName(VisitState.Sleeper.View()));
  }
  VisitState.Sleeper = OwnNumber();
  DoorWriteLn(" ");
  DoorWriteLn(" You sneak up behind the other adventurer and yell \"BOOOOOO\"");
  DoorWriteLn(" You hear screams for many minutes as the other adventurer flees the house!");
  DoorWriteLn(" ");
  WaitAnyKey();
}
