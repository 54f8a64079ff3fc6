// The menus and the search events.  Every line goes through the door layer;
// every change to the player's record is written to the player file at once.
#include "game/menus.h"

#include "door/input.h"
#include "door/output.h"
#include "game/sleeping.h"
#include "game/visit_state.h"
#include "hostfiles/dropinfo.h"
#include "platform/dos/runtime.h"

namespace {

constexpr std::uint8_t kGrey = 7;
constexpr std::uint8_t kDarkGrey = 8;
constexpr std::uint8_t kLightRed = 12;
constexpr std::uint8_t kWhite = 15;

void Colour(std::uint8_t c) { DoorSetColor(c, 0); }

void MenuChoice(char digit, const char* label) {
  DoorWrite(" [");
  Colour(kGrey);
  DoorPutChar(static_cast<std::uint8_t>(digit));
  Colour(kDarkGrey);
  DoorWrite("]");
  DoorWriteLn(label);
}

void Ask(String255& answer) {
  Colour(kGrey);
  DoorWriteLn(" ");
  DoorWrite(" Well? ");
  DoorReadLine(answer);
  answer = UpperCased(answer);
}

bool SleeperIsSomeoneElse() { return !(VisitState.Sleeper == kNoSleeper) && !(VisitState.Sleeper == OwnNumber()); }

void SneakPrompt() {
  DoorWriteLn(" ");
  DoorWriteLn(" You see some other adventurer lurking around the house!");
  DoorWriteLn(" ");
  DoorWrite(" Want to sneak up on him? (");
  Colour(kWhite);
  DoorWrite("Y");
  Colour(kGrey);
  DoorWrite(" or ");
  Colour(kWhite);
  DoorWrite("N");
  Colour(kGrey);
  DoorWrite(")  ");
  String255 answer;
  DoorReadLine(answer);
  answer = UpperCased(answer);
  if (answer == kHiddenPhrase) {
    VisitState.ForcedSneak = true;
    answer = "Y";
  }
  if (answer == "Y") {
    SneakAttack();
  } else {
    VisitState.OutsideChoice = "2";
  }
  DoorWriteLn(" ");
}

// Roll(10) + 1, kept at 10 at most.
std::int32_t RollOneToTen() {
  std::int32_t r = Roll(10) + 1;
  return r > 10 ? 10 : r;
}

}  // namespace

std::uint32_t RollSeed(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, std::uint8_t hundredths) {
  std::uint32_t seed = ((static_cast<std::uint32_t>(second) * 256 + hundredths) << 16) +
                       (static_cast<std::uint32_t>(hour) * 256 + minute);
  return seed * 134775813u + 1u;
}

std::int32_t Roll(std::int32_t n) {
  DateTime now = ClockNow();
  std::uint32_t seed = RollSeed(now.hour, now.minute, now.second, now.hundredths);
  return static_cast<std::int32_t>((static_cast<std::int64_t>(seed) * n) >> 32);
}

void WaitAnyKey() {
  Colour(kDarkGrey);
  DoorWrite("              <=-");
  Colour(kGrey);
  DoorWrite(" Any KEY to Continue ");
  Colour(kDarkGrey);
  DoorWrite("-=> ");
  std::uint8_t key = 0;
  DoorReadKey(key);
}

void ShowBanner() {
  DoorClearScreen();
  Colour(kWhite);
  for (int i = 0; i < 4; ++i) DoorWriteLn(" ");
  DoorWrite(" TROV Duskmire IGM");
  Colour(kGrey);
  DoorWrite("  Version ");
  DoorWrite(VisitState.Version.View());
  Colour(kDarkGrey);
  String255 notice = "               ";
  notice += kBannerNotice;
  DoorWriteLn(notice.View());
  Colour(kGrey);
  DoorWriteLn(" -=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
}

void ShowOutsideMenu() {
  Colour(kDarkGrey);
  DoorWriteLn(" You stand outside a huge house that has strange noises coming from");
  DoorWriteLn(" inside.  You may be able to seek shelter against the elements, and");
  DoorWriteLn(" hide from your enemies in such a house, but what consequences will");
  DoorWriteLn(" be risked in such a dark, dreary place? ");
  DoorWriteLn(" ");
  MenuChoice('1', " Enter Duskmire ");
  MenuChoice('2', " Run for your Life!! ");
}

void ShowInsideMenu() {
  Colour(kDarkGrey);
  DoorWriteLn(" You enter the house, it is just light enough to make out the shapes of the");
  DoorWriteLn(" objects around you.  You feel almost helpless to defend yourself in case");
  DoorWriteLn(" you are attacked.  You stand next to a couch, and debate what you will do.");
  DoorWriteLn(" ");
  MenuChoice('1', " Look around the Duskmire ");
  MenuChoice('2', " Spend the Night ");
  MenuChoice('3', " Make your way back to town ");
}

void AskOutsideChoice() { Ask(VisitState.OutsideChoice); }

void AskInsideChoice() { Ask(VisitState.InsideChoice); }

void OutsideLoop() {
  while (!(VisitState.OutsideChoice == "2")) {
    ShowBanner();
    ShowOutsideMenu();
    AskOutsideChoice();
    if (VisitState.OutsideChoice == "2") return;
    if (SleeperIsSomeoneElse()) SneakPrompt();
    if (VisitState.OutsideChoice == "1") InsideLoop();
  }
}

void InsideLoop() {
  while (!(VisitState.InsideChoice == "3")) {
    ShowBanner();
    ShowInsideMenu();
    AskInsideChoice();
    if (VisitState.InsideChoice == "1") {
      if (VisitState.SearchedToday) {
        DoorWriteLn(" ");
        DoorWriteLn(" You may only search the house once per day!");
        DoorWriteLn(" ");
        WaitAnyKey();
      } else {
        SearchTheHouse();
      }
    }
    if (VisitState.InsideChoice == "2") SleepInHouse();
    if (VisitState.SleptTonight) VisitState.InsideChoice = "3";
  }
  VisitState.OutsideChoice = "2";
}

void SearchTheHouse() {
  VisitState.SearchedToday = true;
  CountSearchOnEveryWayOut();
  std::int32_t r = RollOneToTen();
  if (r <= 4) {
    FindGems();
  } else if (r <= 8) {
    MeetGhost();
  } else {
    FindGold();
  }
}

void FindGems() {
  std::int32_t r = Roll(100) + 1;
  std::int16_t amount = r <= 10 ? VisitState.Player.Level() : 1;
  VisitState.Player.SetGems(static_cast<std::int16_t>(VisitState.Player.Gems() + amount));
  WritePlayer(VisitState.Player, DropInfo.PlayerName.View());
  Colour(kWhite);
  DoorWriteLn(" ");
  DoorWrite(" You stumble over something.  You find ");
  Colour(kLightRed);
  DoorWrite(DecimalText(amount).View());
  Colour(kWhite);
  if (amount > 1) DoorWriteLn(" gems!!");
  if (amount < 2) DoorWriteLn(" gem!!");
  DoorWriteLn(" ");
  WaitAnyKey();
}

void MeetGhost() {
  std::int32_t r = Roll(100) + 1;
  std::int16_t level = VisitState.Player.Level();
  std::int16_t change = r < 70 ? static_cast<std::int16_t>(-level) : level;
  VisitState.Player.SetMaxHitPoints(static_cast<std::int16_t>(VisitState.Player.MaxHitPoints() + change));
  WritePlayer(VisitState.Player, DropInfo.PlayerName.View());
  Colour(kWhite);
  DoorWriteLn(" ");
  DoorWriteLn(" A ghost appears, ");
  DoorWriteLn(" ");
  if (change < 0) DoorWrite(" It is that monster you killed yesterday!  He mumbles, you LOSE ");
  if (change > 0) DoorWrite(" It is your long lost uncle!  He says he can help, you GAIN ");
  Colour(kLightRed);
  std::int32_t magnitude = change < 0 ? -static_cast<std::int32_t>(change) : change;
  DoorWrite(DecimalText(magnitude).View());
  Colour(kWhite);
  if (magnitude > 1) {
    DoorWriteLn(" Hit Points!!");
  } else {
    DoorWriteLn(" Hit Point!!");
  }
  DoorWriteLn(" ");
  WaitAnyKey();
}

void FindGold() {
  Colour(kWhite);
  DoorWriteLn(" ");
  DoorWriteLn(" You hear a loud creaking sound, and without thinking, begin to flee from");
  DoorWriteLn(" this awful place.  You do not notice the clutter on the floor in front");
  DoorWriteLn(" of you, and fall to your knees.  You notice a secret panel in the wall");
  DoorWriteLn(" next to you:");
  DoorWriteLn(" ");
  DoorWrite(" You open the secret panel and find ");
  Colour(kLightRed);
  std::int32_t r = RollOneToTen();
  // Signed 32-bit arithmetic that wraps, as the original's did.
  std::int32_t amount = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::int64_t>(VisitState.Player.Level()) * 500 * r * 3));
  VisitState.Player.SetGold(static_cast<std::int32_t>(static_cast<std::uint32_t>(VisitState.Player.Gold()) +
                                                      static_cast<std::uint32_t>(amount)));
  WritePlayer(VisitState.Player, DropInfo.PlayerName.View());
  DoorWrite(DecimalText(amount).View());
  Colour(kWhite);
  DoorWriteLn(" GOLD! ");
  DoorWriteLn(" ");
  WaitAnyKey();
}
