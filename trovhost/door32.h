// DOOR32.SYS, the drop file a BBS writes for a door it runs for one
// caller: eleven lines, each a number or a text.
//
//   1  comm type: 0 local, 1 serial, 2 telnet
//   2  the comm or socket handle the door inherits; -1 for none (a BBS
//      that cannot share its socket, and serves the door on a port of its
//      own or on standard I/O instead)
//   3  baud rate                    4  the BBS's name
//   5  the user's record number     6  the user's real name
//   7  the user's alias             8  security level
//   9  minutes left                10  emulation: 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 maximum
//  11  node number
//
// Lines end with CR LF or LF alone; blanks around a line are not part of
// it.  Lines after the eleventh are another BBS's additions and are left
// alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class Door32Comm : int { kLocal = 0, kSerial = 1, kTelnet = 2 };

// Line 2 of a BBS that hands over no descriptor.
constexpr int kDoor32NoHandle = -1;

struct Door32Info {
  Door32Comm comm = Door32Comm::kLocal;
  int handle = -1;       // line 2 (kDoor32NoHandle: none)
  long baud = 0;         // line 3, 0 when not a number
  std::string bbsName;   // line 4
  std::string realName;  // line 6
  std::string alias;     // line 7: the player's name in the game
  long minutes = 0;      // line 9
  int emulation = 1;     // line 10
  int node = 0;          // line 11
};

// Reads the drop file's text.  For a file that is not one, nullopt and in
// `why` what is wrong with it, naming the line.  The alias is taken as it
// stands: whether it makes a player's name is the game's to judge.
std::optional<Door32Info> ParseDoor32(const std::string& text, std::string& why);
// The module's graphics mode (its drop file's line 2) for an emulation.
long Door32Graphics(int emulation);
// The player's name for a BBS's handle the game's name rule refuses
// (ValidPlayerName): every character the rule does not take (an
// underscore, a symbol, a byte of another character set) becomes a
// blank, runs of blanks become one, the ends are trimmed and the name is
// cut to the rule's 40 characters.  "cool_dude" plays as "cool dude".
// Empty when what is left is still no name (too short: "x", "___").  A
// handle the rule takes comes back as it is.
std::string PlayerNameOfHandle(std::string_view handle);
