// Reading the drop file: the lines are taken in order, a file shorter than
// 14 lines reads as if the missing lines were empty, and only the lines the
// door and the game use are kept.  The file belongs to the host game and is
// read without a lock.
#include "hostfiles/dropfile.h"

#include <array>
#include <string>

#include "platform/dos/files.h"
#include "platform/dos/runtime.h"

DropInfoRecord DropInfo;

DropFileRead ReadDropFile(std::string_view node, DropInfoRecord& info) {
  if (!ReadWholeNumber(node).has_value()) return DropFileRead::kNotANode;

  const std::string name = "INFO." + std::string(node);
  TextFile file;
  if (TextOpenRead(file, name) != kDosOk) return DropFileRead::kMissing;
  std::array<String255, kDropFileLines + 1> lines{};
  for (int i = 1; i <= kDropFileLines; ++i) IoCheck(TextReadLine(file, lines[i]), name);
  IoCheck(TextClose(file), name);

  info.PlayerNumber = ReadNumberField16(lines[1].View());
  info.GraphicsMode = ReadNumberField8(lines[2].View());
  info.MinutesLeft = ReadNumberField16(lines[5].View());
  info.PlayerName = lines[6];
  info.UserName1 = lines[7];
  info.UserName2 = lines[8];
  info.ComPortNumber = ReadNumberField8(lines[9].View());
  info.UseFossil = lines[12] == "FOSSIL";
  return DropFileRead::kRead;
}
