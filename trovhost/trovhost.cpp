// A stand-in for the host game, for trying the module out and for tests: it
// makes a game directory with a player file and the host's text files, edits
// the players, writes a node's drop file as the host does before it starts a
// module, starts the module for a player, and shows what a visit left behind.
//
//   trovhost init [--force] [--group NAME] DIR [PLAYERS]
//                                         a new game directory with five players (or more);
//                                         an existing game is replaced only with --force;
//                                         --group sets it up for the nodes of a group
//   trovhost check DIR                    what in a game directory would lock a node out
//                                         (trovhost_check.cpp)
//   trovhost players DIR                  lists the players
//   trovhost add DIR NAME [FIELD=VALUE ...]
//                                         appends a new player; prints the new number
//   trovhost set DIR NUMBER FIELD=VALUE ...
//                                         changes named fields of a player
//   trovhost drop DIR NODE PLAYER [PORT [FOSSIL|UART [MINUTES]]]
//   trovhost drop DIR NODE PLAYER [port=N] [fossil] [minutes=N] [graphics=N]
//                                         writes DIR/INFO.NODE for player number PLAYER
//   trovhost play DIR NODE PLAYER         claims the node, writes a local-mode drop file and
//                                         runs the module
//   trovhost show DIR                     the players and the module's files
//   trovhost mail DIR NUMBER | news DIR | modules DIR | notes DIR
//                                         prints the host's text files
//   trovhost serve [DIR] --port P ...     a multi-node host for telnet callers
//                                         (trovhost_serve.cpp), and with
//                                         --rlogin R for other boards'
//                                         RLogin callers (rlogin_front.cpp)
//   trovhost door DIR DROPFILE | door DIR --stdio ...
//                                         a door for one caller of a BBS (trovhost_door.cpp)
//   trovhost nodes [DIR]                  who is online: the node claims (node_claims.h)
//   trovhost watch [DIR] NODE             the sysop's live view of a node
//                                         (trovhost_watch.cpp)
//   trovhost --version                    the version (the build's project version)
//
// Fields: name, level, hp, maxhp, gems, gold, status.
#include "trovhost/trovhost.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hostfiles/lockfile.h"
#include "trovhost/node_claims.h"
#include "trovhost/player_edit.h"
#include "trovhost/trovhost_watch.h"

namespace {

// The whole file is written to a temporary name first and then put in place.
bool SavePlayers(const std::string& dir, const std::vector<PlayerRecord>& records) {
  std::string data;
  for (const PlayerRecord& r : records) data.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  return ReplaceFile(PlayerFile(dir), data);
}

const char* const kUsage =
    "usage: trovhost COMMAND DIR ...\n"
    "  init [--force] [--group NAME] DIR [PLAYERS]\n"
    "                                    a new game directory with five players\n"
    "                                    (or PLAYERS, up to 30000); --force replaces a game;\n"
    "                                    --group shares it between the users of group NAME\n"
    "                                    (the directory set-group-ID, mode 2770, files 0660)\n"
    "  check DIR                         names everything in DIR that would lock a node out\n"
    "                                    or that the module refuses; exit code 0 when none\n"
    "  players DIR                       lists the players\n"
    "  add DIR NAME [FIELD=VALUE ...]    appends a new player (a name no player has) and\n"
    "                                    prints its number\n"
    "  set DIR NUMBER FIELD=VALUE ...    changes named fields of a player\n"
    "                                    fields: name level hp maxhp gems gold status\n"
    "  drop DIR NODE PLAYER [PORT [FOSSIL|UART [MINUTES]]]\n"
    "  drop DIR NODE PLAYER [port=N] [fossil] [minutes=N] [graphics=N]\n"
    "                                    writes DIR/INFO.NODE for that player\n"
    "  play DIR NODE PLAYER              claims the node (1-255), writes a local-mode drop\n"
    "                                    file, then runs the module (trovdm next to\n"
    "                                    trovhost, or $TROVDM)\n"
    "  show DIR                          the players and the module's files\n"
    "  mail DIR NUMBER                   prints the mail file of player NUMBER\n"
    "  news DIR                          prints lognow.txt\n"
    "  modules DIR                       prints 3rdparty.dat\n"
    "  notes DIR                         prints every sleep note out.*\n"
    "  serve [DIR] --port P [--fossil] [--nodes N] [--minutes M]\n"
    "                                    a multi-node host on 127.0.0.1:P for telnet callers\n"
    "                                    (DIR defaults to the current directory; P 0 picks a port)\n"
    "  serve [DIR] [--port P] --rlogin R [--rlogin-from ADDRESS[,ADDRESS...]]...\n"
    "                                    also a game server for other boards' RLogin callers on\n"
    "                                    port R, from the addresses named (127.0.0.1 by default)\n"
    "  serve [DIR] ... --web W [--web-address ADDR] [--web-files FOLDER]\n"
    "                                    also a web page with a terminal for callers from a browser,\n"
    "                                    on 127.0.0.1:W (or ADDR:W)\n"
    "  door DIR DROPFILE [--fossil]      a door for the caller a BBS's DOOR32.SYS names\n"
    "  door DIR --stdio [--user NAME] [--node N] [--minutes M] [--fossil]\n"
    "                                    a door for the caller on standard input and output\n"
    "  door ... --coding cp437|utf8|ascii the coding the BBS expects from the door (either form)\n"
    "  nodes [DIR]                       who is online on each node\n"
    "  watch [DIR] NODE                  the live local screen of the visit on NODE, with the\n"
    "                                    sysop's keys (Ctrl+] leaves)\n"
    "  help                              this text (also --help, -h)\n"
    "  --version                         the version of trovhost and trovdm\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

// A malformed command line: what is wrong, then the usage.
int Usage(const std::string& wrong) {
  std::cerr << "trovhost: " << wrong << "\n";
  return Usage();
}

int Fail(const std::string& message) {
  std::cerr << "trovhost: " << message << "\n";
  return 1;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Applies one FIELD=VALUE; false (with a message) for an unknown field or a
// value out of the field's range.
bool ApplyField(PlayerRecord& record, const std::string& assignment) {
  const std::string problem = ApplyPlayerField(record, assignment);
  if (!problem.empty()) std::cerr << "trovhost: " << problem << "\n";
  return problem.empty();
}

// The files of a game: a directory holding any of them holds a game.
constexpr std::array<const char*, 5> kGameFiles = {kPlayerFile, "3rdparty.dat", "lognow.txt", "trovdm.dat",
                                                   "dmstay.dat"};

// Files a game leaves beside its own: the module's daily list and sleeper
// record, sleep notes, mail, drop files, node claims.  A new game in the
// directory starts without them, or they would speak of the old game's
// players.
bool LeftByAGame(const std::string& name) {
  const auto numbered = [&name](std::string_view front, std::string_view back) {
    if (name.size() <= front.size() + back.size() || !name.starts_with(front) || !name.ends_with(back)) return false;
    const std::string_view middle =
        std::string_view(name).substr(front.size(), name.size() - front.size() - back.size());
    return WholeNumber(middle, 0, LONG_MAX).has_value();
  };
  return name == "trovdm.dat" || name == "dmstay.dat" || numbered("out.", "") || numbered("mail", ".dat") ||
         numbered("INFO.", "") || numbered("node.", ".claim") || numbered("player.", ".claim");
}

// A game directory shared by the users of one group: the directory of that
// group, set-group-ID (so every file a node makes there gets the group,
// whoever's node makes it) and open to the group alone (mode 2770: the
// player records are none of the other local users' business), the files
// readable and writable by the group (0660).
constexpr mode_t kSharedDirMode = S_ISGID | S_IRWXU | S_IRWXG;
constexpr mode_t kSharedFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP;

// The group NAME (or number) names, when it exists and the user may give
// files that group: a member of it (root: any).  nullopt with the reason.
std::optional<gid_t> SharingGroup(const std::string& text, std::string& why) {
  std::optional<gid_t> gid;
  if (const group* g = ::getgrnam(text.c_str()); g != nullptr) {
    gid = g->gr_gid;
  } else if (const std::optional<long> number = WholeNumber(text, 0, INT32_MAX)) {
    gid = static_cast<gid_t>(*number);
  }
  if (!gid) {
    why = "there is no group " + text;
    return std::nullopt;
  }
  if (::geteuid() == 0 || ::getegid() == *gid) return gid;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (::getgroups(count, groups.data()) == count && std::find(groups.begin(), groups.end(), *gid) != groups.end()) {
    return gid;
  }
  if (::getgrgid(*gid) == nullptr) {
    why = "there is no group " + text;
    return std::nullopt;
  }
  why = "you are not a member of the group " + text + " (id -Gn lists your groups)";
  return std::nullopt;
}

// Gives the file `name` of the directory open as `dirFd` the group and
// `mode`, on the file itself: a link or anything but a regular file (or
// the directory) at the name is refused, never followed.
bool GiveGroup(int dirFd, const char* name, gid_t gid, mode_t mode, bool directory) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | (directory ? O_DIRECTORY : 0);
  const int fd = directory ? ::dup(dirFd) : ::openat(dirFd, name, flags);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                  ::fchown(fd, static_cast<uid_t>(-1), gid) == 0 && ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

// The demo players, then (for a bigger game) numbered ones of every level
// from 1 to 30, up to `count` players in all.  A directory that holds a
// game already is left alone unless `force`; even then not while a node
// of it is online.  With a `group`, the directory is set up first for the
// nodes of the group's users (kSharedDirMode) and every file made is given
// the group and kSharedFileMode.
int Init(const std::string& dir, std::size_t count, bool force, std::optional<gid_t> group,
         const std::string& groupText) {
  for (const char* file : kGameFiles) {
    if (!std::filesystem::exists(dir + "/" + file) || force) continue;
    return Fail(dir + " already holds a game (" + file + "); trovhost init --force " + dir +
                " replaces it with a new one");
  }
  if (force) {
    if (const std::size_t online = NodesOnline(dir).size(); online > 0) {
      return Fail(std::to_string(online) + " node(s) of " + dir + " are online (trovhost nodes " + dir +
                  "); the game cannot be replaced now");
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      if (entry.is_regular_file() && LeftByAGame(entry.path().filename().string())) {
        std::filesystem::remove(entry.path(), error);
      }
    }
  }
  mkdir(dir.c_str(), group ? 0770 : 0755);
  const int dirFd = group ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (group && (dirFd < 0 || !GiveGroup(dirFd, ".", *group, kSharedDirMode, true))) {
    const std::string why = std::strerror(errno);
    if (dirFd >= 0) ::close(dirFd);
    return Fail("cannot give " + dir + " the group " + groupText + " and mode 2770: " + why);
  }
  std::vector<PlayerRecord> records;
  for (const DemoPlayer& p : kDemoPlayers) {
    PlayerRecord record = NewRecord(p.name);
    record.SetLevel(p.level);
    record.SetHitPoints(p.hitPoints);
    record.SetMaxHitPoints(p.maxHitPoints);
    record.SetGems(p.gems);
    record.SetGold(p.gold);
    records.push_back(record);
  }
  while (records.size() < count) {
    const auto n = static_cast<std::int16_t>(records.size() + 1);
    PlayerRecord record = NewRecord("Player " + std::to_string(n));
    const auto level = static_cast<std::int16_t>(1 + n % 30);
    record.SetLevel(level);
    record.SetHitPoints(static_cast<std::int16_t>(level * 10));
    record.SetMaxHitPoints(static_cast<std::int16_t>(level * 10));
    record.SetGems(static_cast<std::int16_t>(n % 7));
    record.SetGold(n * 100);
    records.push_back(record);
  }
  bool ok = SavePlayers(dir, records) &&
            ReplaceFile(dir + "/3rdparty.dat", Crlf({"TAVERN.EXE *", "`7The `8Old `7Tavern"})) &&
            WriteFile(dir + "/lognow.txt", Crlf({" ", "`%  The day begins in town."}));
  std::vector<std::string> made = {kPlayerFile, "3rdparty.dat", "lognow.txt"};
  for (int n = 1; n <= 5; ++n) {
    made.push_back("mail" + std::to_string(n) + ".dat");
    ok = ok && WriteFile(dir + "/" + made.back(), "");
  }
  if (group) {
    for (const std::string& name : made) ok = ok && GiveGroup(dirFd, name.c_str(), *group, kSharedFileMode, false);
    ::close(dirFd);
  }
  if (!ok) return Fail("cannot write the game directory " + dir);
  std::cout << "game directory " << dir << " ready with " << records.size() << " players";
  if (group) std::cout << ", shared by the group " << groupText << " (set-group-ID, mode 2770)";
  std::cout << "\n";
  return 0;
}

int Players(const std::string& dir) {
  std::optional<std::vector<PlayerRecord>> records = LoadPlayers(dir);
  if (!records) return Fail("cannot read " + PlayerFile(dir));
  std::printf("%-3s %-16s %5s %6s %6s %5s %10s %6s\n", "#", "name", "level", "hp", "maxhp", "gems", "gold", "status");
  std::size_t n = 1;
  for (const PlayerRecord& r : *records) {
    std::printf("%-3zu %-16s %5d %6d %6d %5d %10d %6d\n", n++, ShownName(TrimmedName(r), ShownTo::kTerminal).c_str(),
                r.Level(), r.HitPoints(), r.MaxHitPoints(), r.Gems(), r.Gold(), r.Status());
  }
  return 0;
}

// A new player as the front makes one (StartingRecord), with the named
// fields on top, under the player file's lock as the front adds one.  A
// name that a player has in any spelling is refused: login finds the first
// record of a name, so a second one could never be played.
int Add(const std::string& dir, const std::string& name, const std::vector<std::string>& fields) {
  if (!ValidPlayerName(name)) {
    return Fail("\"" + name + "\" is no player's name (2 to 40 letters, digits, blanks, dashes, dots or apostrophes)");
  }
  PlayerRecord record = StartingRecord(name);
  for (const std::string& f : fields) {
    if (!ApplyField(record, f)) return 1;
  }
  if (::chdir(dir.c_str()) != 0) return Fail("cannot enter " + dir + ": " + std::strerror(errno));
  HeldLock lock(kPlayerLockName);
  std::optional<std::vector<PlayerRecord>> records = LoadPlayers(".");
  if (!records) return Fail("cannot read " + PlayerFile(dir));
  const std::string newName = TrimmedName(record);
  if (const long number = FindPlayer(*records, newName); number > 0) {
    return Fail("player " + std::to_string(number) + " is called " + TrimmedName((*records)[number - 1]) +
                " already; a second " + newName + " could never log in");
  }
  if (records->size() >= kMaxPlayers) return Fail("the game has " + std::to_string(kMaxPlayers) + " players");
  records->push_back(record);
  if (!SavePlayers(".", *records)) return Fail("cannot write " + PlayerFile(dir));
  std::cout << records->size() << "\n";
  return 0;
}

// The change is made under the player file's lock, as the module makes its
// own (player_edit.h): a visit's rewrite at the same time is kept.
int Set(const std::string& dir, const std::string& number, const std::vector<std::string>& fields) {
  const std::optional<long> n = WholeNumber(number, 1, static_cast<long>(kMaxPlayers));
  if (!n) return Fail("no player " + number);
  if (::chdir(dir.c_str()) != 0) return Fail("cannot enter " + dir + ": " + std::strerror(errno));
  std::string problem;
  const EditResult result = SetPlayerFields(*n, fields, problem);
  if (result == EditResult::kBadField) {
    std::cerr << "trovhost: " << problem << "\n";
    return 1;
  }
  if (result == EditResult::kNoPlayer) return Fail("no player " + number);
  if (result == EditResult::kFailed) return Fail(problem + " in " + dir);
  return 0;
}

// Reads the words after PLAYER: the positional PORT, FOSSIL|UART, MINUTES
// (bare numbers are the port, then the minutes) and the named options, in
// any order.
std::optional<DropOptions> ParseDropOptions(const std::vector<std::string>& words) {
  DropOptions options;
  int bareNumbers = 0;
  for (const std::string& word : words) {
    std::string lower = Lower(word);
    std::size_t eq = lower.find('=');
    std::string key = eq == std::string::npos ? "" : lower.substr(0, eq);
    std::string text = eq == std::string::npos ? lower : lower.substr(eq + 1);
    std::optional<long> value;
    if (lower == "fossil" || lower == "uart") {
      options.fossil = lower == "fossil";
      continue;
    }
    if (key.empty()) key = bareNumbers++ == 0 ? "port" : "minutes";
    if (key == "port" && (value = WholeNumber(text, 0, 8))) {
      options.port = *value;
    } else if (key == "minutes" && (value = WholeNumber(text, 0, kMaxCallMinutes))) {
      options.minutes = *value;
    } else if (key == "graphics" && (value = WholeNumber(text, 0, 255))) {
      options.graphics = *value;
    } else {
      std::cerr << "trovhost: bad drop option " << word << "\n";
      return std::nullopt;
    }
  }
  return options;
}

// The node argument as a node number, 1 to 255.
std::optional<int> NodeNumber(const std::string& text) {
  const std::optional<long> node = WholeNumber(text, 1, kClaimMaxNode);
  if (!node) {
    std::cerr << "trovhost: the node " << text << " is not a number from 1 to " << kClaimMaxNode << "\n";
    return std::nullopt;
  }
  return static_cast<int>(*node);
}

int Drop(const std::string& dir, int node, const std::string& playerText, const DropOptions& options) {
  std::optional<std::vector<PlayerRecord>> records = LoadPlayers(dir);
  if (!records) return Fail("cannot read " + PlayerFile(dir));
  std::optional<long> player = WholeNumber(playerText, 1, static_cast<long>(records->size()));
  if (!player) return Fail("no player " + playerText);
  std::string name = (*records)[static_cast<std::size_t>(*player - 1)].Name().Str();
  if (!WriteDropFile(dir, std::to_string(node), *player, name, options)) return Fail("cannot write the drop file");
  return 0;
}

// The sysop's own visit: the node and the player are claimed as a front's
// caller claims them, so the visit never shares a node or a player with
// the callers of a front or a door on the same game.
int Play(const std::string& dir, int node, const std::string& playerText) {
  std::optional<std::vector<PlayerRecord>> records = LoadPlayers(dir);
  if (!records) return Fail("cannot read " + PlayerFile(dir));
  const std::optional<long> player = WholeNumber(playerText, 1, static_cast<long>(records->size()));
  if (!player) return Fail("no player " + playerText);
  const std::string name = TrimmedName((*records)[static_cast<std::size_t>(*player - 1)]);
  HeldClaims held;
  held.dir = dir;
  std::optional<NodeClaim> holder;
  if (!ClaimNode(held, node, &holder)) {
    if (!holder) return Fail("node " + std::to_string(node) + " cannot be claimed in " + dir);
    return Fail("node " + std::to_string(node) + " is busy (" +
                (holder->name.empty() ? "a caller" : ShownName(holder->name, ShownTo::kTerminal)) + ", " +
                PlaceText(holder->place) + ", on " + ShownName(holder->holder.host, ShownTo::kTerminal) + ")");
  }
  int onNode = 0;
  if (ClaimPlayer(held, *player, name, onNode) != ClaimTake::kTaken) {
    ReleaseClaims(held);
    return Fail(name + " is already on " + OnNodeText(onNode));
  }
  const std::string nodeText = std::to_string(node);
  if (int rc = Drop(dir, node, playerText, DropOptions{}); rc != 0) {
    ReleaseClaims(held);
    return rc;
  }
  std::string program = ModulePath();
  std::cout.flush();
  pid_t pid = fork();
  if (pid < 0) {
    ReleaseClaims(held);
    return Fail("cannot start " + program);
  }
  if (pid == 0) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    if (chdir(dir.c_str()) != 0) {
      std::fprintf(stderr, "trovhost: cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));
      _exit(127);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(nodeText.c_str()), nullptr};
    execv(program.c_str(), argv);
    std::fprintf(stderr, "trovhost: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(127);
  }
  // Like system(): the keyboard's interrupt is the module's to handle, so
  // the host waits through it rather than leave the module behind.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGQUIT, SIG_IGN);
  SetPlace(held, NodePlace::kDuskmire, pid);
  const int status = WaitKeepingClaims(pid, held);
  ReleaseClaims(held);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

int Nodes(const std::string& dir) {
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) return Fail("no game directory " + dir);
  for (const std::string& line : WhoIsOnline(dir, ShownTo::kTerminal)) std::cout << line << "\n";
  // What holds a node or a player for good, for the sysop to remove.
  for (const std::string& line : ClaimsThatCannotBeTakenBack(dir)) std::cout << line << "\n";
  return 0;
}

// A host text file with its CR LF line ends as plain ones; "(none)" when
// the file is not there, or is not read (a link out of the game directory,
// a FIFO, a file too large: standard error says which).
void PrintText(const std::string& path) {
  std::string file;
  const ReadResult read = ReadGameFile(path, file);
  if (read != ReadResult::kRead) {
    if (read != ReadResult::kMissing) std::cerr << "trovhost: " << path << " " << ReadFailure(read, path) << "\n";
    std::cout << "(none)\n";
    return;
  }
  std::string text;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
    text += file[i];
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::cout << text;
}

int Notes(const std::string& dir) {
  std::vector<std::pair<long, std::string>> notes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("out.", 0) != 0 || !entry.is_regular_file()) continue;
    notes.emplace_back(WholeNumber(name.substr(4), 0, LONG_MAX).value_or(-1), name);
  }
  if (error) return Fail("cannot read the directory " + dir);
  std::sort(notes.begin(), notes.end());
  if (notes.empty()) std::cout << "(none)\n";
  for (const auto& [number, name] : notes) {
    std::cout << "--- " << name << "\n";
    PrintText(dir + "/" + name);
  }
  return 0;
}

int Show(const std::string& dir) {
  if (int rc = Players(dir); rc != 0) return rc;
  for (const char* file : {"dmstay.dat", "trovdm.dat"}) {
    std::printf("--- %s\n%s", file, ReadFile(dir + "/" + file).value_or("").c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string command = args[0];
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  // The version is the build's one number (CMake's project version), the
  // same as the package's; trovdm is built with it.
  if (command == "--version") {
    if (args.size() > 1) return Usage("--version takes nothing after it");
    std::cout << "trovhost (Trov Duskmire) " << TROV_VERSION << "\n";
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "serve") return ServeCommand(rest);
  if (command == "watch") return WatchCommand(rest);
  if (command == "door") return DoorCommand(rest);
  if (command == "nodes") {
    if (rest.size() > 1) return Usage("nodes takes one game directory at most");
    return Nodes(rest.empty() ? "." : rest[0]);
  }
  if (command == "init") {
    const bool force = std::erase(rest, "--force") > 0;
    std::optional<std::string> groupText;
    if (const auto at = std::find(rest.begin(), rest.end(), "--group"); at != rest.end()) {
      if (at + 1 == rest.end() || at[1].empty()) return Usage("--group needs the name of a group");
      groupText = at[1];
      rest.erase(at, at + 2);
    }
    if (rest.empty() || rest.size() > 2) return Usage("init needs DIR and at most a number of players");
    std::optional<long> count = rest.size() == 1 ? std::optional<long>(0) : WholeNumber(rest[1], 1, 30000);
    if (!count) return Usage("the number of players " + rest[1] + " is not a number from 1 to 30000");
    std::optional<gid_t> group;
    if (groupText) {
      std::string why;
      if (!(group = SharingGroup(*groupText, why))) return Fail("init --group " + *groupText + ": " + why);
    }
    return Init(rest[0], static_cast<std::size_t>(*count), force, group, groupText.value_or(""));
  }
  struct Form {
    const char* command;
    std::size_t least, most;  // words after DIR
    const char* words;
  };
  constexpr std::size_t kAny = 1000;
  constexpr std::array<Form, 11> kForms = {{{"players", 0, 0, "DIR"},
                                            {"check", 0, 0, "DIR"},
                                            {"show", 0, 0, "DIR"},
                                            {"add", 1, kAny, "DIR NAME [FIELD=VALUE ...]"},
                                            {"set", 2, kAny, "DIR NUMBER FIELD=VALUE ..."},
                                            {"drop", 2, kAny, "DIR NODE PLAYER [options]"},
                                            {"play", 2, 2, "DIR NODE PLAYER"},
                                            {"mail", 1, 1, "DIR NUMBER"},
                                            {"news", 0, 0, "DIR"},
                                            {"modules", 0, 0, "DIR"},
                                            {"notes", 0, 0, "DIR"}}};
  const auto form = std::find_if(kForms.begin(), kForms.end(), [&](const Form& f) { return command == f.command; });
  if (form == kForms.end()) return Usage("unknown command " + command);
  if (rest.empty() || rest.size() - 1 < form->least || rest.size() - 1 > form->most) {
    return Usage(command + " takes " + form->words);
  }
  const std::string& dir = rest[0];
  std::vector<std::string> words(rest.begin() + 1, rest.end());
  if (command == "players") return Players(dir);
  if (command == "check") return CheckCommand(dir);
  if (command == "show") return Show(dir);
  if (command == "add") return Add(dir, words[0], {words.begin() + 1, words.end()});
  if (command == "set") return Set(dir, words[0], {words.begin() + 1, words.end()});
  if (command == "drop" || command == "play") {
    const std::optional<int> node = NodeNumber(words[0]);
    if (!node) return 2;
    if (command == "play") return Play(dir, *node, words[1]);
    std::optional<DropOptions> options = ParseDropOptions({words.begin() + 2, words.end()});
    if (!options) return Usage();
    return Drop(dir, *node, words[1], *options);
  }
  if (command == "mail") {
    std::optional<long> number = WholeNumber(words[0], 1, 65535);
    if (!number) return Usage("the player number " + words[0] + " is not a number from 1 to 65535");
    const std::optional<std::vector<PlayerRecord>> records = LoadPlayers(dir);
    if (!records) return Fail("cannot read " + PlayerFile(dir));
    if (static_cast<std::size_t>(*number) > records->size()) {
      return Fail("no player " + words[0] + " in " + dir + " (it has " + std::to_string(records->size()) + " players)");
    }
    PrintText(dir + "/mail" + std::to_string(*number) + ".dat");
    return 0;
  }
  if (command == "news") return PrintText(dir + "/lognow.txt"), 0;
  if (command == "modules") return PrintText(dir + "/3rdparty.dat"), 0;
  return Notes(dir);
}
