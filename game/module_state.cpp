// The module's memory between visits: the daily list of who has searched
// today and the record of who sleeps in the house.
//
// Visits on other nodes may load and save in between, so the save reads
// each file again under its lock and changes only what this visit changed:
// the daily list gets the player's name unless today's list already holds
// it, and is started afresh only when it belongs to another day; the
// sleeper record is rewritten only when this player slept, gave the place
// up or drove the sleeper out, and in the last two cases only while it
// still names the sleeper this visit found.  A whole rewrite of either
// file goes through a temporary file put in place in one step, so a kill or
// a full disk in the middle never leaves the file empty.
//
// A search counts on the daily list however the visit ends: the list is
// written when the player leaves by the menu, as the save's first step, and
// on every other way out by an exit procedure chained at the search.
#include <initializer_list>
#include <string>
#include <string_view>

#include "door/output.h"
#include "game/menus.h"
#include "game/visit_state.h"
#include "hostfiles/dropinfo.h"
#include "hostfiles/lockfile.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"

VisitStateRecord VisitState;

namespace {

// The sleeper record as this visit's load found it.
String255 sleeperAsLoaded;

// A search of this visit that the daily list does not hold yet.  It is owed
// from the moment the search starts and written once: by the save at the
// menu's end, or by the exit procedure on any other way out.  `writing`
// marks a save under way, which a termination signal can end only in the
// lock's wait, before anything is written (a run-time error there is the
// list's own).
struct DailyListSave {
  bool owed = false;
  bool writing = false;
  bool exitProcChained = false;
  ExitProcedure savedExitProc = nullptr;
};

DailyListSave dailyList;

}  // namespace

namespace {

// Temporary names for the rewrites below, used under the file's lock.
constexpr const char* kDailyListTemp = "trovdm.new";
constexpr const char* kSleeperTemp = "dmstay.new";

}  // namespace

// The new lines go to a temporary file, which is flushed and then put in the
// place of the old one in one step, so a program killed or a disk that
// fills up in the middle leaves the old file as it was.  The new file takes
// over the old one's group, mode and owner (where the node may), so nodes
// of other users of the group can go on writing it.  A shared file that is
// a symbolic link is rewritten where the link leads (Links::Follow), with
// the temporary file beside it; a file the module makes by name is
// rewritten only as the name itself, and a link there is refused, as is a
// file of several hard links.  The temporary file is made afresh (a
// leftover of a killed run, or a link planted under its name, is removed,
// never written through).  A rewrite under locks puts its file in place
// only while they are still this program's.  A failure is reported under
// the file's own name (or the broken lock's).
void ReplaceTextFile(std::string_view name, std::string_view temp, std::initializer_list<std::string_view> lines,
                     int tries, Links links) {
  std::string target = ResolveFileName(name);
  if (links == Links::Follow) IoCheck(FileReplaceTarget(name, target), name);
  const std::string tempName = NameBeside(target, temp);
  TextFile file;
  FileIdentity made;
  std::uint16_t code = TextCreateNew(file, tempName, made);
  for (int again = 1; again < tries && code != kDosOk; ++again) code = TextCreateNew(file, tempName, made);
  for (auto line = lines.begin(); code == kDosOk && line != lines.end(); ++line) code = TextWriteLn(file, *line);
  if (code == kDosOk) code = TextSync(file);
  const std::uint16_t closed = file.mode == FileMode::Closed ? kDosOk : TextClose(file);
  if (code == kDosOk) code = closed;
  if (code == kDosOk) code = FileReplaceMade(tempName, made, target, HeldLockFiles());
  if (code != kDosOk) {
    (void)FileDeleteMade(tempName, made);
    EndIfLockBroken();
    RunError(code, name);
  }
}

String11 OwnNumber() { return DecimalText(static_cast<std::uint16_t>(DropInfo.PlayerNumber)); }

bool SleeperNamesFiles(std::string_view sleeper) {
  if (sleeper.empty() || sleeper.size() > 5) return false;
  std::int32_t value = 0;
  for (char ch : sleeper) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  return value <= 65535;
}

String255 DateText() {
  DateTime now = ClockNow();
  String255 text = DecimalText(now.month);
  text += '/';
  text += DecimalText(now.day).View();
  text += '/';
  text += DecimalText(now.year).View();
  return text;
}

namespace {

// Whether the player has searched today, by the daily list.
void LoadDailyList() {
  HeldLock lock(kDailyListFile);
  TextFile list;
  if (TextOpenRead(list, kDailyListFile) == kDosOk) {
    IoCheck(TextReadLine(list, VisitState.DailyDate), kDailyListFile);
    while (!TextEof(list)) {
      String255 line;
      IoCheck(TextReadLine(list, line), kDailyListFile);
      if (line == DropInfo.PlayerName) {
        VisitState.SearchedToday = true;
        VisitState.AlreadyListed = true;
      }
    }
    IoCheck(TextClose(list), kDailyListFile);
  }
  if (!(VisitState.DailyDate == VisitState.Today)) VisitState.SearchedToday = false;
}

// Who sleeps in the house; a missing sleeper record is made, naming nobody.
void LoadSleeperRecord() {
  HeldLock lock(kSleeperFile);
  TextFile record;
  if (TextOpenRead(record, kSleeperFile) == kDosOk) {
    IoCheck(TextReadLine(record, VisitState.Sleeper), kSleeperFile);
    if (VisitState.Sleeper.Empty() || VisitState.Sleeper == " ") VisitState.Sleeper = kNoSleeper;
    IoCheck(TextClose(record), kSleeperFile);
  } else {
    VisitState.Sleeper = kNoSleeper;
    ReplaceTextFile(kSleeperFile, kSleeperTemp, {kNoSleeper}, 1, Links::Follow);
  }
  sleeperAsLoaded = VisitState.Sleeper;
}

}  // namespace

void LoadVisitState() {
  VisitState.Today = DateText();
  ReadPlayer(VisitState.Player, DropInfo.PlayerName.View());
  LoadDailyList();
  LoadSleeperRecord();
}

namespace {

void RewriteDailyList() {
  ReplaceTextFile(kDailyListFile, kDailyListTemp, {VisitState.Today.View(), DropInfo.PlayerName.View()}, 1,
                  Links::Follow);
}

// The daily list as it stands now.  Called under its lock.
struct DailyListNow {
  bool opened = false;
  String255 date;
  bool holdsPlayer = false;
};

DailyListNow ReadDailyListNow() {
  DailyListNow now;
  TextFile list;
  if (TextOpenRead(list, kDailyListFile) != kDosOk) return now;
  now.opened = true;
  IoCheck(TextReadLine(list, now.date), kDailyListFile);
  while (!TextEof(list)) {
    String255 line;
    IoCheck(TextReadLine(list, line), kDailyListFile);
    if (line == DropInfo.PlayerName) now.holdsPlayer = true;
  }
  IoCheck(TextClose(list), kDailyListFile);
  return now;
}

void SaveDailyList() {
  dailyList.writing = true;
  HeldLock lock(kDailyListFile);
  DailyListNow now = ReadDailyListNow();
  if (now.opened && now.date == VisitState.Today) {
    if (!now.holdsPlayer) {
      TextFile list;
      IoCheck(TextOpenAppend(list, kDailyListFile, Links::Follow), kDailyListFile);
      IoCheck(TextWriteLn(list, DropInfo.PlayerName.View()), kDailyListFile);
      IoCheck(TextClose(list), kDailyListFile);
    }
  } else {
    RewriteDailyList();
  }
  lock.Release();
  dailyList.owed = false;
  dailyList.writing = false;
}

// The exit procedure of a visit with a search not yet on the daily list:
// the list is written on the way out, whatever the way.  The locks a way
// out left held (a run-time error in the middle of a rewrite) are given
// back first, so the list's lock is the only one taken here, and a failure
// on it still finds the lock files' exit procedure behind this one.  A way
// out that is itself a run-time error on the list or its lock (the error
// came while the list was being written) does not try it a second time.
void DailyListExitProc() {
  ExitProc = dailyList.savedExitProc;
  if (!dailyList.owed) return;
  if (dailyList.writing && ErrorCode != 0) return;
  ReleaseAllLocks();
  SaveDailyList();
}

// The sleeper the record names now ("NONE" for an empty, blank or missing
// record).  Called under its lock.
String255 ReadSleeperNow() {
  TextFile record;
  String255 sleeper;
  if (TextOpenRead(record, kSleeperFile) == kDosOk) {
    IoCheck(TextReadLine(record, sleeper), kSleeperFile);
    IoCheck(TextClose(record), kSleeperFile);
  }
  if (sleeper.Empty() || sleeper == " ") sleeper = kNoSleeper;
  return sleeper;
}

// The sleeper record's create is tried twice before it counts as failed.
void WriteSleeper(std::string_view sleeper) {
  ReplaceTextFile(kSleeperFile, kSleeperTemp, {sleeper}, 2, Links::Follow);
}

}  // namespace

void CountSearchOnEveryWayOut() {
  dailyList.owed = true;
  if (dailyList.exitProcChained) return;
  dailyList.exitProcChained = true;
  dailyList.savedExitProc = ExitProc;
  ExitProc = DailyListExitProc;
}

void SaveVisitState() {
  if (VisitState.SearchedToday) SaveDailyList();
  // Only the save's own link leaves the chain, as the door's does.
  if (ExitProc == DailyListExitProc) {
    ExitProc = dailyList.savedExitProc;
    dailyList.exitProcChained = false;
  }

  HeldLock lock(kSleeperFile);
  String11 own = OwnNumber();
  // The player held the place at the end of the visit: slept here before, or
  // drove the sleeper out in this one.
  bool heldPlace = VisitState.Sleeper == own;
  if (VisitState.SleptTonight) {
    VisitState.Sleeper = own;
    WriteSleeper(own.View());
  } else if (heldPlace) {
    VisitState.Sleeper = kNoSleeper;
    if (ReadSleeperNow() == sleeperAsLoaded) WriteSleeper(kNoSleeper);
  }
}

void ShowPartingText() {
  DoorSetColor(7, 0);
  bool sleeperIsMe = VisitState.Sleeper == OwnNumber();
  if (!sleeperIsMe && VisitState.Player.Status() == 0) {
    DoorWriteLn(" ");
    DoorWriteLn(" Your spine shivers as you hear what sound like screams coming from inside");
    DoorWriteLn(" the old house.  Your pace quickens with each strange sound you here, until");
    DoorWriteLn(" you are home, safe and sound.");
    DoorWriteLn(" ");
    Delay(2500);
    WaitAnyKey();
  }
  if (sleeperIsMe) {
    DoorWriteLn(" ");
    DoorWriteLn(" You are determined to stay the night, besides, your enemies cannot touch");
    DoorWriteLn(" you here.  They wouldn't DARE enter this house.  Still, in the back of");
    DoorWriteLn(" your mind, you wonder what kind of creatures might roam these halls at");
    DoorWriteLn(" night?  You hear muffled screams, maybe this wasn't such a good idea...");
    DoorWriteLn(" ");
    Delay(2500);
    WaitAnyKey();
  }
}
