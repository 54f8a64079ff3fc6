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

DropInfoRecord ParseDropFile(std::string_view text) {
  std::array<String255, kDropFileLines + 1> lines{};
  for (int i = 1; i <= kDropFileLines && !text.empty(); ++i) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines[i] = line;
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  DropInfoRecord info;
  info.PlayerNumber = ReadNumberField16(lines[1].View());
  info.GraphicsMode = ReadNumberField8(lines[2].View());
  info.MinutesLeft = ReadNumberField16(lines[5].View());
  info.PlayerName = lines[6];
  info.UserName1 = lines[7];
  info.UserName2 = lines[8];
  info.ComPortNumber = ReadNumberField8(lines[9].View());
  info.UseFossil = lines[12] == "FOSSIL";
  return info;
}

DropFileRead ReadDropFile(std::string_view node, DropInfoRecord& info) {
  if (!ReadWholeNumber(node).has_value()) return DropFileRead::kNotANode;

  const std::string name = "INFO." + std::string(node);
  TextFile file;
  if (TextOpenRead(file, name) != kDosOk) return DropFileRead::kMissing;
  // The lines as the text reader keeps them (at most 255 characters, the CR
  // of a CR LF gone), each given back its CR LF: a line that still ends in
  // a CR of its own keeps it through the parse.
  std::string text;
  String255 line;
  for (int i = 1; i <= kDropFileLines; ++i) {
    IoCheck(TextReadLine(file, line), name);
    text.append(line.View());
    text.append("\r\n");
  }
  IoCheck(TextClose(file), name);
  info = ParseDropFile(text);
  return DropFileRead::kRead;
}
