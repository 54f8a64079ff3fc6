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

namespace {

// The drop file's lines, 1 to kDropFileLines (0 unused).
using DropFileLines = std::array<String255, kDropFileLines + 1>;

DropInfoRecord RecordOf(const DropFileLines& lines) {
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

}  // namespace

DropInfoRecord ParseDropFile(std::string_view text) {
  DropFileLines lines{};
  for (int i = 1; i <= kDropFileLines && !text.empty(); ++i) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines[i] = line;
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return RecordOf(lines);
}

DropFileRead ReadDropFile(std::string_view node, DropInfoRecord& info) {
  if (!ReadWholeNumber(node).has_value()) return DropFileRead::kNotANode;

  const std::string name = "INFO." + std::string(node);
  TextFile file;
  if (TextOpenRead(file, name) != kDosOk) return DropFileRead::kMissing;
  // The text reader cuts its lines as the parse does (at 255 characters,
  // the CR of a CR LF gone), so its lines go to the record as they are.
  DropFileLines lines{};
  for (int i = 1; i <= kDropFileLines; ++i) IoCheck(TextReadLine(file, lines[i]), name);
  IoCheck(TextClose(file), name);
  info = RecordOf(lines);
  return DropFileRead::kRead;
}
