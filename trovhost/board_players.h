// The players of other boards (RLogin callers, rlogin.h) in a game
// directory: which record of the player file is whose.
//
// A board names its player as it knows them; the same name on two boards
// is two players, and the same name from the same board is the same player
// every time.  The player file's 40-character name cannot say which board
// a record is of without taking names from the game's own players, so the
// stand-in keeps a file of its own beside it, kBoardPlayersFile, one line
// a player of a board: the record's number, the board's tag, the name as
// the board gave it and the record's name, separated by tabs (CR LF ended,
// as the host writes its text).  A line counts only while its record still
// has that name, so a player file made afresh leaves no player of a board
// holding someone else's record.
//
// A board's player is made on their first call.  The record's name is the
// board's name for them where the game has no player of that name, made
// fit for the name rule first (a character the rule refuses becomes a
// dash, so "cool_dude" plays as "cool-dude"); otherwise the name with the
// board's tag after a dash ("Bob-DUSK"), then with a number after that.
// Records of boards are the boards' alone: a caller of the game's own (a
// telnet caller, a plain RLogin name) who gives such a name is refused.
#pragma once

#include <string>
#include <vector>

constexpr const char* kBoardPlayersFile = "boards.txt";

struct BoardPlayer {
  long record = 0;    // in the player file, from 1
  std::string board;  // the board's tag
  std::string given;  // the name as the board gave it
  std::string name;   // the record's name
};

// The lines of DIR's kBoardPlayersFile that still hold (their record has
// their name), read as a file of the game directory is (a regular file,
// bounded); empty when there is none or it is not read.
std::vector<BoardPlayer> LoadBoardPlayers(const std::string& dir);
// The board whose player `record` (called `name`) is, in DIR; empty for a
// player of the game's own.
std::string BoardOfRecord(const std::string& dir, long record, const std::string& name);
// The record of `given` of board `board` in the current directory, made
// (with its line) on the first call, under the player file's lock.  0 when
// it cannot be had, with the reason in `why`; `name` gets the record's
// name.
long TakeBoardPlayer(const std::string& board, const std::string& given, std::string& name, std::string& why);
// The record's name for `given` of `board` where `taken` says which names
// (upper-cased) the game has; empty when no name can be made of it.
std::string BoardRecordName(const std::string& board, const std::string& given, const std::vector<std::string>& taken);
