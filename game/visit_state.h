// The game module's state for one run, and the module's own two files.
#pragma once

#include <initializer_list>
#include <string_view>

#include "hostfiles/player.h"
#include "platform/dos/files.h"
#include "platform/dos/strings.h"

constexpr const char* kDailyListFile = "trovdm.dat";
constexpr const char* kSleeperFile = "dmstay.dat";
constexpr const char* kNoSleeper = "NONE";

struct VisitStateRecord {
  String255 Param1;            // the first argument, upper-cased
  bool CommandRun = false;     // a command ran, so no visit is played
  String255 Version;           // "1.00" once the visit starts
  String255 Today;             // today's date, month/day/year
  String255 DailyDate;         // first line of the daily list as read; empty if it did not open
  bool SearchedToday = false;  // the player has searched the house on Today
  bool AlreadyListed = false;  // the daily list as read holds the player's name
  bool SleptTonight = false;   // the player chose to spend the night during this visit
  String255 Sleeper;           // "NONE" or the sleeper's own number
  String255 OutsideChoice, InsideChoice;
  bool ForcedSneak = false;  // the hidden phrase was typed at the sneak prompt
  PlayerRecord Player;       // the visiting player's record, all zero until read
};

extern VisitStateRecord VisitState;

// The player number read as unsigned 16-bit, as decimal text.
String11 OwnNumber();
// True when a sleeper text can name files: a plain decimal number from 0 to
// 65535.  Anything else (the sleeper record is a file anyone in the game
// directory can edit) names no file.
bool SleeperNamesFiles(std::string_view sleeper);
// Today's date as month/day/year without leading zeros.
String255 DateText();

void LoadVisitState();
void SaveVisitState();
void ShowPartingText();
// A search made in this visit counts on the daily list however the visit
// ends: called as the search starts.  The list is then written by
// SaveVisitState, as at every end by the menu, or on any other way out (a
// hang-up, the time limit, the sysop's F10, a termination signal, a
// run-time error) by an exit procedure, once, after the player has left
// the house.
void CountSearchOnEveryWayOut();
// Rewrites a whole text file with `lines` through the temporary file `temp`
// beside it, put in its place in one step; anything that fails ends the
// program with a run-time error and leaves the old file as it was.  `links`
// says whether a symbolic link at the name is followed (a shared file kept
// elsewhere) or refused (a file the module makes by name).  The create of
// the temporary file is tried `tries` times.
void ReplaceTextFile(std::string_view name, std::string_view temp, std::initializer_list<std::string_view> lines,
                     int tries, Links links);
