// RLogin's opening (RFC 1282), as another board's door-game client sends
// it to the front: a NUL, then three NUL-ended fields, the client's user
// name, the server's user name and "terminal/speed".  The server answers
// with one NUL; from then on the connection is raw (RLogin carries no
// telnet).
//
// The parser takes bytes as they come (a trickle of one byte at a time is
// as good as the whole opening in one read), with a bound on each field,
// and does no I/O: the caller reads, keeps the handshake's deadline
// (kRloginHandshakeMs) and writes the answer.  What follows the opening in
// the same read belongs to the caller's session, except a window-size
// message (0xFF 0xFF 's' 's' and eight bytes), which is taken out.
//
// Who the player is comes from the server's user name: the convention of
// door-game servers puts the calling board's tag in brackets before the
// name, "[Tag]Name"; a plain name is a player of no board.  An empty
// server user name falls back to the client's, as BSD's rlogin sends the
// local user in both unless told otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The longest field of each kind, without its NUL: the user names hold a
// board's tag and a name of up to 40 characters with room to spare; the
// terminal field a terminal type (RFC 1091 names are at most 40) and a
// speed.
constexpr std::size_t kRloginUserMax = 64;
constexpr std::size_t kRloginTerminalMax = 64;
// The whole opening must arrive within this long of the connection.
constexpr int kRloginHandshakeMs = 10000;
// A board's tag: 1 to 16 letters, digits, dashes and dots.
constexpr std::size_t kBoardTagMax = 16;

enum class RloginStatus : std::uint8_t { kMore, kDone, kFailed };

struct RloginHandshake {
  RloginStatus status = RloginStatus::kMore;
  int field = -1;  // -1: the leading NUL; 0 client user, 1 server user, 2 terminal
  std::string clientUser, serverUser, terminal;
  std::string failure;  // why, once kFailed: one line for the caller and the log
  // After the opening: a window-size message being taken out.
  std::size_t controlAt = 0;  // bytes of it seen so far, 0 when none is under way
  std::uint8_t control[12] = {};
  std::uint16_t rows = 0, columns = 0;  // from a window-size message, 0 when none came
};

// Feeds `count` received bytes.  Returns the bytes that belong to the
// caller's session (those after the opening, without window-size
// messages); the status says whether the opening is done, wants more, or
// failed (the rest is then not looked at).
std::string RloginFeed(RloginHandshake& h, const std::uint8_t* bytes, std::size_t count);
// What the handshake says when it ends without being done: the connection
// closed, or the deadline passed, with the opening `h` has so far.
std::string RloginIncomplete(const RloginHandshake& h, bool closed);

// The terminal type of the terminal field, before its '/'.
std::string RloginTerminalType(const RloginHandshake& h);
// The type names an ANSI-BBS terminal ("ansi", "ansi-bbs", "pcansi",
// "syncterm", "cterm", any case): code page 437 without a probe.
bool AnsiBbsTerminalType(std::string_view type);

// The player the opening names.
struct RloginPlayer {
  std::string board;    // the board's tag, empty for a player of no board
  std::string name;     // the name as the board gave it
  std::string failure;  // non-empty: no player can be taken from the opening
};
RloginPlayer RloginWho(const RloginHandshake& h);
// A board's tag as the front takes it.
bool ValidBoardTag(std::string_view tag);
