// The values read from the node's drop file.
#pragma once

#include <cstdint>

#include "platform/dos/strings.h"

struct DropInfoRecord {
  std::int16_t PlayerNumber = 0;   // line 1: the player's number in the host game
  std::uint8_t GraphicsMode = 0;   // line 2: 0-1 plain text, 2 and above ANSI
  std::int16_t MinutesLeft = 0;    // line 5: minutes left for the caller
  String255 PlayerName;            // line 6: the player's name in the host game
  String255 UserName1;             // line 7: a name of the caller
  String255 UserName2;             // line 8: a name of the caller
  std::uint8_t ComPortNumber = 0;  // line 9: 0 local, 1-8 a COM port
  bool UseFossil = false;          // line 12 is exactly "FOSSIL"
};

extern DropInfoRecord DropInfo;
