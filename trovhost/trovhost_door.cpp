// trovhost door: the host stand-in as a door of a real BBS, for one
// caller the BBS hands over.
//
//   trovhost door DIR DROPFILE [--fossil]
//       the caller named by a DOOR32.SYS drop file (door32.h): comm type
//       0 on standard input and output, 1 on the inherited terminal (or a
//       raw socket), 2 on the inherited telnet socket; the alias is the
//       player's name (a new player when new); the drop file's node where
//       it is free, else the lowest free node; its minutes for the call.
//   trovhost door DIR --stdio [--user NAME] [--node N] [--minutes M] [--fossil]
//       the caller on standard input and output (a BBS that runs doors on
//       standard I/O, sshd with a forced command, inetd); without --user
//       the name is asked for as the front asks it.
//   --coding cp437|utf8|ascii (with either) the coding the BBS expects
//       from the door, for a BBS that transcodes the door's bytes for its
//       caller itself (ENiGMA's doors take code page 437 by default): no
//       UTF-8 probe then, and the module's form feeds go out as
//       ESC [H ESC [2J, since the caller's terminal behind the BBS may be
//       any.  Without it the drop file's emulation and the terminal
//       detection choose (terminal_probe.h).
//
// The call is the front's (host_session.h): the same host menu, the same
// visits, the node and the player claimed in the game directory
// (node_claims.h).  On the way out the connection is left open: the BBS
// takes its caller back.  Exit code 0 once the player was in, 1 when the
// door could not let the caller in (a malformed or missing drop file, one
// that is not a regular file, a handle that is not open, a bad name, no free node, the player on another
// node), with the reason on standard error and, where a caller is
// connected, to the caller; 2 for a malformed command line.  Nothing is
// written for a caller the door does not let in.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hostfiles/player.h"
#include "trovhost/door32.h"
#include "trovhost/host_session.h"
#include "trovhost/node_claims.h"
#include "trovhost/trovhost.h"

namespace {

struct DoorOptions {
  std::string dir;
  std::string dropFile;  // empty with --stdio
  bool stdio = false;
  std::string user;
  bool userGiven = false;  // --user, even with an empty name
  int node = 0;
  CallOptions call;
};

std::optional<DoorOptions> Malformed(const std::string& message) {
  std::fprintf(stderr, "trovhost door: %s\n", message.c_str());
  std::fprintf(stderr,
               "usage: trovhost door DIR DROPFILE [--fossil] [--coding cp437|utf8|ascii]\n"
               "       trovhost door DIR --stdio [--user NAME] [--node N] [--minutes M] [--fossil]\n"
               "                     [--coding cp437|utf8|ascii]\n");
  return std::nullopt;
}

// The command line; nullopt after its message (exit code 2).
std::optional<DoorOptions> ParseDoorOptions(const std::vector<std::string>& args) {
  DoorOptions options;
  std::vector<std::string> words;
  bool minutesGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::optional<long> value;
    if (word == "--stdio") {
      options.stdio = true;
    } else if (word == "--fossil") {
      options.call.fossil = true;
    } else if (word == "--coding") {
      if (i + 1 >= args.size() || !(options.call.codingClues.given = CodingFromWord(args[i + 1]))) {
        return Malformed("--coding needs cp437, utf8 or ascii");
      }
      ++i;
    } else if (word == "--user") {
      if (i + 1 >= args.size()) return Malformed("--user needs the player's name");
      options.user = args[++i];
      options.userGiven = true;
    } else if (word == "--node") {
      if (!(value = OptionNumber("door", args, i, 1, kClaimMaxNode))) return std::nullopt;
      options.node = static_cast<int>(*value);
    } else if (word == "--minutes") {
      if (!(value = OptionNumber("door", args, i, 1, kMaxCallMinutes))) return std::nullopt;
      options.call.minutes = *value;
      minutesGiven = true;
    } else if (word.starts_with("--")) {
      return Malformed("unknown option " + word);
    } else {
      words.push_back(word);
    }
  }
  const std::size_t wanted = options.stdio ? 1 : 2;
  if (words.size() != wanted) {
    return Malformed(options.stdio ? "--stdio takes the game directory only"
                                   : "the game directory and the drop file are needed");
  }
  if (!options.stdio && (!options.user.empty() || options.node != 0 || minutesGiven)) {
    return Malformed("--user, --node and --minutes go with --stdio; DOOR32.SYS says them otherwise");
  }
  options.dir = words[0];
  if (!options.stdio) options.dropFile = words[1];
  return options;
}

// The connection the drop file names.
bool OpenDoorCaller(CallerSession& s, const Door32Info& drop, std::string& why) {
  switch (drop.comm) {
    case Door32Comm::kLocal:
      return OpenStdioCaller(s, why);
    case Door32Comm::kSerial:
      // A serial line is a terminal; a BBS that bridges one to a socket
      // hands over a socket that carries plain bytes.
      if (::isatty(drop.handle) != 1 && ::fcntl(drop.handle, F_GETFD) != -1) {
        return OpenSocketCaller(s, drop.handle, false, why);
      }
      return OpenTerminalCaller(s, drop.handle, why);
    case Door32Comm::kTelnet:
      return OpenSocketCaller(s, drop.handle, true, why);
  }
  return false;
}

// A refusal before the call begins: to the caller where one is
// connected, and on standard error.  Exit code 1.
int Refuse(CallerSession& s, bool connected, const std::string& why) {
  if (connected) {
    RefuseCall(s, why);
    CloseCaller(s, false);
  } else {
    std::fprintf(stderr, "trovhost: %s\n", why.c_str());
  }
  return 1;
}

}  // namespace

int DoorCommand(const std::vector<std::string>& args) {
  std::optional<DoorOptions> options = ParseDoorOptions(args);
  if (!options) return 2;
  CallerSession s;
  s.options = &options->call;
  options->call.log = false;  // standard output may be the caller's
  CatchStopSignals();

  // The drop file first (its path is the BBS's, before entering the game
  // directory), then the connection, so a caller hears what went wrong.
  std::optional<Door32Info> drop;
  std::string why;
  bool connected = false;
  if (options->stdio) {
    connected = OpenStdioCaller(s, why);
    if (!connected) return Refuse(s, false, why);
    options->call.user = options->user;
  } else {
    // The BBS's own file, where the BBS put it: a link is followed, but only
    // a regular file is read, and a FIFO in its place cannot hold the door.
    std::string text;
    const ReadResult read = ReadHostFile(options->dropFile, kMaxTextFileBytes, ReadLinks::kFollow, text);
    if (read != ReadResult::kRead) {
      return Refuse(s, false,
                    read == ReadResult::kMissing || read == ReadResult::kFailed
                        ? "cannot read the drop file " + options->dropFile + ": " + std::strerror(errno)
                        : "the drop file " + options->dropFile + " " + ReadFailure(read, options->dropFile));
    }
    drop = ParseDoor32(text, why);
    if (!drop) return Refuse(s, false, "the drop file " + options->dropFile + " " + why);
    connected = OpenDoorCaller(s, *drop, why);
    if (!connected) return Refuse(s, false, "the caller's line of " + options->dropFile + ": " + why);
    options->call.user = drop->alias;
    options->call.minutes = drop->minutes;
    options->call.graphics = Door32Graphics(drop->emulation);
    options->call.codingClues.emulation = drop->emulation;
    options->node = drop->node;
  }
  options->call.askNewPlayer = options->call.user.empty();
  // An empty --user (a forced command whose $USER came out empty) is a
  // name given, not one to ask for: the account, not the caller, names
  // the player.
  if (options->userGiven && options->user.empty()) {
    return Refuse(s, connected, "--user gives an empty name: the door lets no caller in without the player's name");
  }
  if (!options->call.user.empty() && !ValidPlayerName(options->call.user)) {
    return Refuse(s, connected,
                  "\"" + options->call.user +
                      "\" is no player's name (2 to 40 letters, digits, blanks, dashes, dots or apostrophes)");
  }
  if (::chdir(options->dir.c_str()) != 0) {
    return Refuse(s, connected, "cannot enter the game directory " + options->dir + ": " + std::strerror(errno));
  }
  if (!ReadFile(kPlayerFile)) {
    return Refuse(s, connected, "the game directory " + options->dir + " has no " + kPlayerFile);
  }

  HeldClaims held;
  s.claims = &held;
  const int node = ClaimFreeNode(held, options->node, 1, kClaimMaxNode);
  if (node <= 0) {
    return Refuse(s, connected,
                  node == 0
                      ? "every node of the game is busy"
                      : "no node can be claimed in the game directory " + options->dir + ": " + std::strerror(errno));
  }
  RunCall(s);
  ReleaseClaims(held);
  CloseCaller(s, false);
  return s.player > 0 ? 0 : 1;
}
