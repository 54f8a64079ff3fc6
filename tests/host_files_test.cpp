// The files the host stand-in writes and reads in a game directory, with
// what a member of the game's group may plant at their names: a link to a
// file of the sysop's outside the directory, a FIFO, a link to /dev/zero.
// The stand-in must never write or show the outside file, never wait on the
// FIFO and never read without end.  Every run of the stand-in has a time
// limit (and, without the address sanitizer, a memory limit), so a fault
// fails the case instead of hanging the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/files.h"
#include "tests/support/game_dir.h"
#include "tests/support/run_program.h"
#include "tests/support/sanitizer.h"
#include "trovhost/trovhost.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRunLimitMs = 20000;
const std::string kSecret = "the sysop's own secret";
// The most a host text file may hold to be shown.
constexpr std::size_t kTextBound = std::size_t{1} << 20;

constexpr bool kMemoryLimit = !kAddressSanitizer;  // the sanitizer's shadow memory needs the address space

// A child that reads without end is stopped by its address space long
// before the machine's memory runs out.
void LimitMemory() {
  if (!kMemoryLimit) return;
  const rlim_t limit = rlim_t{2} << 30;
  const rlimit bound{limit, limit};
  (void)::setrlimit(RLIMIT_AS, &bound);
}

struct HostRun {
  int exitCode = -1;
  int signal = 0;
  bool stuck = false;  // killed at the time limit
  std::string out, err;
};

// One stand-in, with `feed` called each time more of its output came in:
// it may answer on `in` (-1 when there is no input to give).
HostRun RunHost(const TempDir& temp, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::function<void(const std::string& out, int in)>& feed = nullptr) {
  HostRun run;
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    if (::chdir(temp.path.c_str()) != 0) ::_exit(127);
    ::setenv("TROV_CONSOLE", "none", 1);
    for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
    LimitMemory();
    std::vector<char*> argv{const_cast<char*>(TROV_HOST)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TROV_HOST, argv.data());
    ::_exit(127);
  }
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  if (!feed) {
    ::close(in[1]);
    in[1] = -1;
  }
  const auto start = std::chrono::steady_clock::now();
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 100) > 0) {
      char buffer[4096];
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) run.out.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0) outOpen = false;
        if (n > 0 && feed) feed(run.out, in[1]);
      }
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n > 0) run.err.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0) errOpen = false;
      }
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kRunLimitMs)) {
      ::kill(pid, SIGKILL);
      run.stuck = true;
      break;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  for (int fd : {in[1], out[0], err[0]}) {
    if (fd >= 0) ::close(fd);
  }
  return run;
}

HostRun Host(const TempDir& temp, const std::vector<std::string>& args) { return RunHost(temp, args, {}); }

// What a group member plants at a name of the game directory.
enum class Plant { kLinkOut, kFifo, kLinkToDevZero, kDanglingLinkOut };

const char* PlantText(Plant plant) {
  switch (plant) {
    case Plant::kLinkOut:
      return "a link to the sysop's file";
    case Plant::kFifo:
      return "a FIFO";
    case Plant::kLinkToDevZero:
      return "a link to /dev/zero";
    case Plant::kDanglingLinkOut:
      return "a link to a name outside that does not exist";
  }
  return "";
}

// A game directory `game` beside a directory of the sysop's own, `sysop`,
// holding a file the stand-in must never write or show.
struct Board {
  TempDir temp;
  Board() {
    EXPECT_EQ(Host(temp, {"init", "game"}).exitCode, 0);
    fs::create_directory(temp.File("sysop"));
    temp.Write("sysop/secret.txt", kSecret);
  }
  std::string Game(const std::string& name) const { return temp.File("game/" + name); }
  // Plants at `name` of the directory `dir` of the board.
  void PlantAt(const std::string& name, Plant plant, const std::string& dir = "game") const {
    const std::string path = temp.File(dir + "/" + name);
    fs::create_directories(temp.File(dir));
    fs::remove(path);
    switch (plant) {
      case Plant::kLinkOut:
        fs::create_symlink(temp.File("sysop/secret.txt"), path);
        break;
      case Plant::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0664), 0);
        break;
      case Plant::kLinkToDevZero:
        fs::create_symlink("/dev/zero", path);
        break;
      case Plant::kDanglingLinkOut:
        fs::create_symlink(temp.File("sysop/made.txt"), path);
        break;
    }
  }
  // What a regular file of the board holds, "" for anything else (a FIFO
  // is not opened).
  std::string RegularText(const std::string& name) const {
    return fs::is_regular_file(fs::symlink_status(temp.File(name))) ? temp.Read(name) : "";
  }
  // The sysop's directory holds its one file, as it was.
  bool SecretUntouched() const {
    const std::vector<fs::path> entries{fs::directory_iterator(temp.File("sysop")), fs::directory_iterator()};
    return entries.size() == 1 && temp.Read("sysop/secret.txt") == kSecret;
  }
};

// A caller of `trovhost door --stdio` as player 1 (Moth), who presses one
// of `keys` at each "Your choice:" of the host menu; `choices` counts them.
HostRun CallWithKeys(const Board& board, const std::string& keys, std::size_t& choices) {
  choices = 0;
  return RunHost(board.temp, {"door", "game", "--stdio", "--user", "Moth"}, {"TROVDM=/bin/true"},
                 [&keys, &choices](const std::string& out, int in) {
                   std::size_t count = 0;
                   for (std::size_t at = 0; (at = out.find("Your choice:", at)) != std::string::npos; ++at) ++count;
                   if (count > choices && count <= keys.size()) (void)!::write(in, &keys[count - 1], 1);
                   choices = count;
                 });
}

// ---------------------------------------------------------------------------
// Writes

// Every file the stand-in makes in the game directory is its own: what was
// planted at the name is replaced by the new file, and nothing is written
// where a link led.
TEST(HostFilesWrite, APlantedNameIsReplacedNeverWrittenThrough) {
  struct Case {
    const char* dir;
    const char* name;
    std::vector<std::string> args;
    std::string expected;  // the start of what the new file holds
  };
  const std::vector<Case> cases = {
      {"game", "INFO.1", {"drop", "game", "1", "2"}, "2\r\n3\r\n"},
      {"fresh", "mail1.dat", {"init", "fresh"}, ""},
      {"fresh", "mail5.dat", {"init", "fresh"}, ""},
      {"game", "lognow.txt", {"init", "--force", "game"}, " \r\n`%  The day begins in town.\r\n"},
  };
  for (const Case& c : cases) {
    for (Plant plant : {Plant::kLinkOut, Plant::kFifo, Plant::kDanglingLinkOut}) {
      SCOPED_TRACE(std::string(c.name) + " as " + PlantText(plant));
      Board board;
      board.PlantAt(c.name, plant, c.dir);
      const HostRun run = Host(board.temp, c.args);
      const std::string made = std::string(c.dir) + "/" + c.name;
      EXPECT_FALSE(run.stuck) << "the stand-in waited on what was planted";
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_TRUE(board.SecretUntouched()) << "written outside the game directory";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(board.temp.File(made)))) << "the planted name stays";
      EXPECT_EQ(board.RegularText(made).substr(0, c.expected.size()), c.expected);
      EXPECT_FALSE(fs::exists(fs::symlink_status(board.temp.File(made + ".new")))) << "a temporary file left";
    }
  }
}

// The front writes the node's drop file before each visit: a link planted
// at INFO.1 does not get the caller's drop file written into the sysop's
// file when the caller presses the key that starts the module.
TEST(HostFilesWrite, TheVisitsDropFileReplacesALinkPlantedAtItsName) {
  Board board;
  board.PlantAt("INFO.1", Plant::kLinkOut);
  std::size_t choices = 0;
  const HostRun run = CallWithKeys(board, "PQ", choices);
  EXPECT_FALSE(run.stuck);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(choices, 2u) << run.out;
  EXPECT_TRUE(board.SecretUntouched()) << "the drop file went into the sysop's file";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(board.Game("INFO.1"))));
  EXPECT_EQ(board.RegularText("game/INFO.1").substr(0, 3), "1\r\n");
}

// A shared file of the module may be a link the sysop made: it is
// rewritten where the link leads, as the module rewrites it.  Any other
// name the stand-in rewrites is never followed out.
TEST(HostFilesWrite, OnlyTheModulesSharedFilesAreRewrittenWhereALinkLeads) {
  Board board;
  fs::rename(board.Game("3rdparty.dat"), board.temp.File("sysop/3rdparty.dat"));
  fs::create_symlink(board.temp.File("sysop/3rdparty.dat"), board.Game("3rdparty.dat"));
  board.temp.Write("sysop/3rdparty.dat", "old\r\n");
  EXPECT_TRUE(ReplaceFile(board.Game("3rdparty.dat"), "new\r\n"));
  EXPECT_EQ(board.temp.Read("sysop/3rdparty.dat"), "new\r\n");
  EXPECT_TRUE(fs::is_symlink(board.Game("3rdparty.dat")));

  board.PlantAt("lognow.txt", Plant::kLinkOut);
  EXPECT_FALSE(ReplaceFile(board.Game("lognow.txt"), "news\r\n"));
  EXPECT_EQ(board.temp.Read("sysop/secret.txt"), kSecret);
  EXPECT_FALSE(fs::exists(fs::symlink_status(board.Game("lognow.txt.new"))));
}

// ---------------------------------------------------------------------------
// Reads

// The sysop's commands that show the host's files: a link out of the game
// directory is not shown, a FIFO is not waited on, /dev/zero not read.
TEST(HostFilesRead, TheShowingCommandsShowOnlyFilesOfTheGameDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"mail1.dat", {"mail", "game", "1"}}, {"lognow.txt", {"news", "game"}},  {"out.2", {"nodes", "game"}},
      {"player.dat", {"players", "game"}},  {"player.dat", {"nodes", "game"}},
  };
  for (const Case& c : cases) {
    for (Plant plant : {Plant::kLinkOut, Plant::kFifo, Plant::kLinkToDevZero}) {
      // The player file may be the sysop's link to a file kept elsewhere.
      if (std::string(c.name) == "player.dat" && plant == Plant::kLinkOut) continue;
      SCOPED_TRACE(std::string(c.name) + " as " + PlantText(plant) + " for " + c.args[0]);
      Board board;
      board.PlantAt(c.name, plant);
      const HostRun run = Host(board.temp, c.args);
      EXPECT_FALSE(run.stuck) << "the stand-in waited on what was planted, or read without end";
      EXPECT_EQ(run.signal, 0) << run.err;
      EXPECT_EQ(run.out.find(kSecret), std::string::npos) << run.out;
    }
  }
}

// A link to another file of the game directory is read: it discloses
// nothing the directory does not hold.  A file past the bound is not read.
TEST(HostFilesRead, ALinkInsideTheDirectoryIsReadAndAHugeFileIsNot) {
  Board board;
  board.temp.Write("game/mail2.dat", "a letter\r\n");
  fs::remove(board.Game("mail1.dat"));
  fs::create_symlink("mail2.dat", board.Game("mail1.dat"));
  HostRun run = Host(board.temp, {"mail", "game", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "a letter\n");

  board.temp.Write("game/lognow.txt", std::string(kTextBound + 1, 'x'));
  run = Host(board.temp, {"news", "game"});
  EXPECT_EQ(run.out.substr(0, 80), "(none)\n");
  EXPECT_NE(run.err.find("lognow.txt is too large"), std::string::npos) << run.err;

  board.PlantAt("mail1.dat", Plant::kLinkOut);
  run = Host(board.temp, {"mail", "game", "1"});
  EXPECT_EQ(run.out, "(none)\n");
  EXPECT_NE(run.err.find("mail1.dat is a link that leads out of its directory"), std::string::npos) << run.err;
}

// The host menu's readers in a caller's call: mail and news, and the sleep
// note looked at when the player logs in and after a visit.
TEST(HostFilesRead, TheHostMenuShowsNoPlantedFileAndNeverHangs) {
  struct Case {
    const char* name;
    Plant plant;
    const char* keys;  // one key at each "Your choice:"
  };
  const std::vector<Case> cases = {
      {"mail1.dat", Plant::kLinkOut, "MQ"},        {"mail1.dat", Plant::kFifo, "MQ"},
      {"lognow.txt", Plant::kLinkOut, "NQ"},       {"lognow.txt", Plant::kFifo, "NQ"},
      {"lognow.txt", Plant::kLinkToDevZero, "NQ"}, {"out.1", Plant::kFifo, "PQ"},
      {"out.1", Plant::kLinkToDevZero, "PQ"},      {"out.1", Plant::kLinkOut, "PQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + PlantText(c.plant) + ", keys " + c.keys);
    Board board;
    board.PlantAt(c.name, c.plant);
    std::size_t choices = 0;
    const HostRun run = CallWithKeys(board, c.keys, choices);
    EXPECT_FALSE(run.stuck) << "the call waited on what was planted, or read without end";
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(choices, std::string(c.keys).size()) << run.out;
    EXPECT_EQ(run.out.find(kSecret), std::string::npos);
    EXPECT_NE(run.out.find("Goodbye."), std::string::npos) << run.out;
    EXPECT_TRUE(board.SecretUntouched());
  }
}

// ---------------------------------------------------------------------------
// The door's drop file

// A DOOR32.SYS that is not a regular file is refused at once, with exit
// code 1 and what it is.
TEST(HostFilesDoor, ADropFileThatIsNoRegularFileIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0664), 0); },
       "is a FIFO, not a regular file"},
      {"a link to a FIFO",
       [](const std::string& path) {
         ASSERT_EQ(::mkfifo((path + ".fifo").c_str(), 0664), 0);
         fs::create_symlink(path + ".fifo", path);
       },
       "is a FIFO, not a regular file"},
      {"a device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
       "is a device, not a regular file"},
      {"a directory", [](const std::string& path) { fs::create_directory(path); },
       "is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    c.make(board.temp.File("DOOR32.SYS"));
    const HostRun run = Host(board.temp, {"door", "game", "DOOR32.SYS"});
    EXPECT_FALSE(run.stuck) << "the door waited on the drop file";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("the drop file DOOR32.SYS " + std::string(c.says)), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(board.Game("node.1.claim"))) << "nothing is written for a caller not let in";
  }
}

}  // namespace
