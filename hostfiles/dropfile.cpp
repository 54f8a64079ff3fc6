// Reading the drop file: the lines are taken in order, a file shorter than
// 14 lines reads as if the missing lines were empty, and only the lines the
// door and the game use are kept.  The file belongs to the host game and is
// read without a lock.
#include "hostfiles/dropfile.h"

#include <array>

#include "door/output.h"
#include "platform/files.h"
#include "platform/runtime.h"

DropInfoRecord DropInfo;

void ReadDropFile() {
  String255 arg = ParamStr(1);
  if (!ReadWholeNumber(arg.View()).has_value()) Halt(0);

  std::string name = "INFO." + arg.Str();
  TextFile file;
  if (TextOpenRead(file, name) != kDosOk) DropFileMissing();
  std::array<String255, kDropFileLines + 1> lines{};
  for (int i = 1; i <= kDropFileLines; ++i) IoCheck(TextReadLine(file, lines[i]), name);

  DropInfo.PlayerNumber = ReadNumberField16(lines[1].View());
  DropInfo.GraphicsMode = ReadNumberField8(lines[2].View());
  DropInfo.MinutesLeft = ReadNumberField16(lines[5].View());
  DropInfo.PlayerName = lines[6];
  DropInfo.UserName1 = lines[7];
  DropInfo.UserName2 = lines[8];
  DropInfo.ComPortNumber = ReadNumberField8(lines[9].View());
  DropInfo.UseFossil = lines[12] == "FOSSIL";
  IoCheck(TextClose(file), name);
}

void DropFileMissing() {
  DoorWriteLn("The INFO.* file was ** NOT ** found!!!");
  Delay(1500);
  Halt(0);
}
