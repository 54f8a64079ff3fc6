// Fuzz target for the drop file reader and its parse.  The input is the
// text the parse is given, and the whole content of INFO.1 in a game
// directory of its own, which the reader reads for node 1; the reader
// must find the file and come back (a file that opens never ends the
// program).  Both records must be what the text says: each line is the
// text up to its LF, without the CR of a CR LF, cut at 255; missing lines
// are empty; numbers read as the whole-number reader reads them, cut to
// their fields; the FOSSIL flag only for that exact line.  The host's file
// is neither changed nor joined by a lock or any other file.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostfiles/dropfile.h"
#include "platform/dos/files.h"
#include "platform/dos/runtime.h"
#include "platform/dos/strings.h"

namespace {

char gProgram[] = "trovdm";
char gNode[] = "1";
char* gArgv[] = {gProgram, gNode, nullptr};
std::string gDir;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dropfile_fuzz: %s\n", what);
  std::abort();
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("cannot write the drop file");
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) Fail("cannot write the drop file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail("the drop file is gone");
  std::array<char, 4096> chunk{};
  ssize_t n = 0;
  while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) text.append(chunk.data(), static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

int EntriesBesidesDropFile() {
  DIR* dir = ::opendir(gDir.c_str());
  if (dir == nullptr) Fail("the game directory is gone");
  int others = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != ".." && name != "INFO.1") ++others;
  }
  ::closedir(dir);
  return others;
}

// Line n (1-based) of the file as the host game means it.
std::string ExpectedLine(std::string_view file, int n) {
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    std::size_t lf = file.find('\n', start);
    if (lf == std::string_view::npos) return "";
    start = lf + 1;
  }
  if (start >= file.size()) return "";
  std::size_t lf = file.find('\n', start);
  std::string_view line = file.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
  if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line.substr(0, 255));
}

// Lines 1 to 12 of the file as the host game means them, found once for
// both records: line[n] is line n.
using Lines = std::array<std::string, 13>;
Lines ExpectedLines(std::string_view file) {
  Lines line;
  for (std::size_t n = 1; n < line.size(); ++n) line[n] = ExpectedLine(file, static_cast<int>(n));
  return line;
}

// The record must be what the file's text says, whether the reader took it
// from the file or the parse from the text itself.
void ExpectWhatTheFileSays(const DropInfoRecord& got, const Lines& line, const char* who) {
  auto fail = [who](const char* what) {
    std::fprintf(stderr, "dropfile_fuzz: %s: ", who);
    Fail(what);
  };
  if (got.PlayerName.Size() > 255 || got.UserName1.Size() > 255 || got.UserName2.Size() > 255)
    fail("a name longer than its field");
  if (got.PlayerName.View() != line[6]) fail("line 6 is not the player's name");
  if (got.UserName1.View() != line[7]) fail("line 7 is not the caller's first name");
  if (got.UserName2.View() != line[8]) fail("line 8 is not the caller's last name");
  if (got.PlayerNumber != ReadNumberField16(line[1])) fail("line 1 misread");
  if (got.GraphicsMode != ReadNumberField8(line[2])) fail("line 2 misread");
  if (got.MinutesLeft != ReadNumberField16(line[5])) fail("line 5 misread");
  if (got.ComPortNumber != ReadNumberField8(line[9])) fail("line 9 misread");
  if (got.UseFossil != (line[12] == "FOSSIL")) fail("line 12 misread");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trov-dropfile-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fail("no temporary directory");
    gDir = pattern;
    std::atexit([] {
      ::unlink((gDir + "/INFO.1").c_str());
      ::rmdir(gDir.c_str());
    });
    ClockUseFake(DateTime{1996, 3, 7, 12, 0, 0, 0});
    return true;
  }();
  (void)started;

  const std::string path = gDir + "/INFO.1";
  WriteFile(path, data, size);
  PlatformStartup(2, gArgv);
  FileClearFaults();
  DropInfoRecord got;
  // The reader opens the file in the current directory: the game directory
  // for the read only, so libFuzzer's own relative paths keep working.
  const int before = ::open(".", O_RDONLY | O_DIRECTORY);
  if (before < 0 || ::chdir(gDir.c_str()) != 0) Fail("cannot enter the game directory");
  const DropFileRead read = ReadDropFile("1", got);
  if (::fchdir(before) != 0) Fail("cannot go back to the working directory");
  ::close(before);

  const std::string_view file(reinterpret_cast<const char*>(data), size);
  if (read != DropFileRead::kRead) Fail("the drop file was not found");
  const Lines expected = ExpectedLines(file);
  ExpectWhatTheFileSays(got, expected, "the reader");
  ExpectWhatTheFileSays(ParseDropFile(file), expected, "the parse");

  if (ReadFile(path) != file) Fail("the host's drop file was changed");
  if (EntriesBesidesDropFile() != 0) Fail("a file appeared beside the drop file");
  return 0;
}
