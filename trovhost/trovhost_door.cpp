// trovhost door: the host stand-in as a door of a real BBS, for one
// caller the BBS hands over.
//
//   trovhost door DIR DROPFILE [--connect [HOST:]PORT] [--fossil]
//       the caller named by a DOOR32.SYS drop file (door32.h): comm type
//       0 on standard input and output, 1 on the inherited terminal (or a
//       raw socket), 2 on the inherited telnet socket; with --connect, on
//       a connection of the door's own to the port the BBS serves the
//       caller on (a BBS that cannot share its socket writes handle -1),
//       raw, since the BBS speaks telnet with the caller; the alias is the
//       player's name (a new player when new); the drop file's node where
//       it is free, else the lowest free node; its minutes for the call.
//   trovhost door DIR --stdio [--user NAME] [--node N] [--minutes M] [--fossil]
//   trovhost door DIR --connect [HOST:]PORT [--user NAME] [--node N] [--minutes M] [--fossil]
//       the caller on standard input and output (a BBS that runs doors on
//       standard I/O, sshd with a forced command, inetd), or on the BBS's
//       port without a drop file; without --user the name is asked for as
//       the front asks it.
//   --coding cp437|utf8|ascii (with any) the coding the BBS expects
//       from the door, for a BBS that transcodes the door's bytes for its
//       caller itself (ENiGMA's doors take code page 437 by default): no
//       UTF-8 probe then, and the module's form feeds go out as
//       ESC [H ESC [2J, since the caller's terminal behind the BBS may be
//       any.  Without it the drop file's emulation and the terminal
//       detection choose (terminal_probe.h).
//
// On a line a BBS serves, telnet is spoken only on the caller's own
// socket (comm type 2 with a handle, inetd's TCP connection on standard
// I/O); everywhere else the BBS speaks it with the caller, and the door
// and the module send plain bytes.  A handle the game's name rule refuses
// (cool_dude) plays under the name PlayerNameOfHandle makes of it.
//
// The call is the front's (host_session.h): the same host menu, the same
// visits, the node and the player claimed in the game directory
// (node_claims.h).  On the way out the connection is left open: the BBS
// takes its caller back; the door's own connection (--connect) is ended,
// which is how the BBS learns the door is done.  A refusal or an error the
// caller is shown before the call is let go stays on the screen until a
// key or kShownMessageMs, before the BBS draws its own screen over it.
// Exit code 0 once the player was in, 1 when the door could not let the
// caller in (a malformed or missing drop file, one that is not a regular
// file, a handle that is not open or is -1 without --connect, a port that
// does not answer, a bad name, no free node, the player on another node),
// with the reason on standard error and, where a caller is connected, to
// the caller; 2 for a malformed command line.  Nothing is written in the
// game directory for a caller the door does not let in.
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

// How long a refusal stays on the caller's screen when no key is pressed.
constexpr int kShownMessageMs = 5000;

struct DoorOptions {
  std::string dir;
  std::string dropFile;  // empty with --stdio, or --connect alone
  bool stdio = false;
  std::string connect;  // --connect: [HOST:]PORT of the BBS's, empty when not given
  std::string user;
  bool userGiven = false;  // --user, even with an empty name
  int node = 0;
  CallOptions call;
};

std::optional<DoorOptions> Malformed(const std::string& message) {
  std::fprintf(stderr, "trovhost door: %s\n", message.c_str());
  std::fprintf(stderr,
               "usage: trovhost door DIR DROPFILE [--connect [HOST:]PORT] [--fossil] [--coding cp437|utf8|ascii]\n"
               "       trovhost door DIR --stdio [--user NAME] [--node N] [--minutes M] [--fossil]\n"
               "                     [--coding cp437|utf8|ascii]\n"
               "       trovhost door DIR --connect [HOST:]PORT [--user NAME] [--node N] [--minutes M] [--fossil]\n"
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
    } else if (word == "--connect") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return Malformed("--connect needs the BBS's PORT or HOST:PORT");
      options.connect = args[++i];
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
  if (options.stdio && !options.connect.empty()) {
    return Malformed("--stdio and --connect are two ways to the caller: give one");
  }
  // --connect alone takes the caller's details from the command line, as
  // --stdio does; with a drop file, from the drop file.
  const bool noDropFile = options.stdio || (!options.connect.empty() && words.size() == 1);
  const std::size_t wanted = noDropFile ? 1 : 2;
  if (words.size() != wanted) {
    return Malformed(options.stdio ? "--stdio takes the game directory only"
                                   : "the game directory and the drop file are needed");
  }
  if (!noDropFile && (options.userGiven || options.node != 0 || minutesGiven)) {
    return Malformed("--user, --node and --minutes go with --stdio; DOOR32.SYS says them otherwise");
  }
  options.dir = words[0];
  if (!noDropFile) options.dropFile = words[1];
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

// Leaves what the caller was last shown on the screen until a key or
// kShownMessageMs: the BBS draws its own screen the moment the door ends.
// Keys typed before the message was there do not count.
void HoldMessage(CallerSession& s) {
  if (s.gone) return;
  s.claims = nullptr;  // let go of already: nothing to renew while waiting
  s.pending.clear();
  s.pendingAt = 0;
  SendText(s, "\r\n Press a key to go back.\r\n");
  (void)NextByte(s, kShownMessageMs);
}

// A refusal before the call begins: to the caller where one is
// connected (left on the screen a while), and on standard error.  Exit
// code 1.
int Refuse(CallerSession& s, bool connected, bool ownConnection, const std::string& why) {
  if (connected) {
    RefuseCall(s, why);
    HoldMessage(s);
    CloseCaller(s, ownConnection);
  } else {
    std::fprintf(stderr, "trovhost: %s\n", why.c_str());
  }
  return 1;
}

// The way in for a drop file that names no descriptor: standard I/O may
// be the caller's (a BBS that runs its doors there), so the refusal is
// shown there too.
std::string NoHandleRefusal(const std::string& dropFile) {
  return "the drop file " + dropFile +
         " gives the caller's handle as -1: this BBS hands over no socket.  Run the door as "
         "\"trovhost door DIR " +
         dropFile +
         " --connect PORT\" on the port the BBS serves the caller on, or as "
         "\"trovhost door DIR --stdio --user NAME\" on standard I/O.";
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
  const bool own = !options->connect.empty();  // the door's own connection, ended at the end
  if (options->dropFile.empty()) {
    connected = own ? OpenConnectedCaller(s, options->connect, why) : OpenStdioCaller(s, why);
    if (!connected) return Refuse(s, false, false, why);
    options->call.user = options->user;
  } else {
    // The BBS's own file, where the BBS put it: a link is followed, but only
    // a regular file is read, and a FIFO in its place cannot hold the door.
    std::string text;
    const ReadResult read = ReadHostFile(options->dropFile, kMaxTextFileBytes, ReadLinks::kFollow, text);
    if (read != ReadResult::kRead) {
      return Refuse(s, false, false,
                    read == ReadResult::kMissing || read == ReadResult::kFailed
                        ? "cannot read the drop file " + options->dropFile + ": " + std::strerror(errno)
                        : "the drop file " + options->dropFile + " " + ReadFailure(read, options->dropFile));
    }
    drop = ParseDoor32(text, why);
    if (!drop) return Refuse(s, false, false, "the drop file " + options->dropFile + " " + why);
    if (own) {
      connected = OpenConnectedCaller(s, options->connect, why);
      if (!connected) return Refuse(s, false, false, why);
    } else if (drop->comm != Door32Comm::kLocal && drop->handle == kDoor32NoHandle) {
      std::string ignored;
      return Refuse(s, OpenStdioCaller(s, ignored), false, NoHandleRefusal(options->dropFile));
    } else {
      connected = OpenDoorCaller(s, *drop, why);
      if (!connected) return Refuse(s, false, false, "the caller's line of " + options->dropFile + ": " + why);
    }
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
    return Refuse(s, connected, own,
                  "--user gives an empty name: the door lets no caller in without the player's name");
  }
  if (!options->call.user.empty() && !ValidPlayerName(options->call.user)) {
    const std::string name = PlayerNameOfHandle(options->call.user);
    if (name.empty()) {
      return Refuse(s, connected, own,
                    "\"" + options->call.user +
                        "\" is no player's name (2 to 40 letters, digits, blanks, dashes, dots or apostrophes), "
                        "and none is left of it without the other characters");
    }
    options->call.user = name;
  }
  if (::chdir(options->dir.c_str()) != 0) {
    return Refuse(s, connected, own, "cannot enter the game directory " + options->dir + ": " + std::strerror(errno));
  }
  if (!ReadFile(kPlayerFile)) {
    return Refuse(s, connected, own, "the game directory " + options->dir + " has no " + kPlayerFile);
  }

  HeldClaims held;
  s.claims = &held;
  const int node = ClaimFreeNode(held, options->node, 1, kClaimMaxNode);
  if (node <= 0) {
    return Refuse(s, connected, own,
                  node == 0
                      ? "every node of the game is busy"
                      : "no node can be claimed in the game directory " + options->dir + ": " + std::strerror(errno));
  }
  RunCall(s);
  ReleaseClaims(held);
  // A call that ended before the player was in ended on a refusal or an
  // error (the player on another node, the player file unreadable).
  if (s.name.empty()) HoldMessage(s);
  CloseCaller(s, own);
  return s.player > 0 ? 0 : 1;
}
