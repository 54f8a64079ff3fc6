// The front's RLogin side (`trovhost serve DIR --rlogin PORT`): a game
// server for other boards, whose door-game clients connect out with RLogin
// (rlogin.h) and name the player, who goes straight into the game: no
// login prompt, and no terminal probe where the terminal type says enough.
//
// Only the boards' addresses named with --rlogin-from (127.0.0.1 alone by
// default) are let in; any other connection is closed with one line that
// says so, and logged.  The listener is on 127.0.0.1 while every address
// named is a loopback one, on every address otherwise.  IPv4 only (on a
// listener the service manager passed, IPv6 included, a board's IPv4
// address may also come as ::ffff:a.b.c.d).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "trovhost/rlogin.h"

struct RloginFront {
  int port = -1;                // -1: no RLogin listener
  std::vector<in_addr_t> from;  // the boards' addresses, network order; empty: 127.0.0.1
};

// Takes args[i] when it is --rlogin PORT or --rlogin-from ADDRESS[,ADDRESS...]
// (which may be given again), stepping i over its value: true when it was
// one of them; `bad` is set, with a message on standard error, when its
// value is wrong.
bool RloginOption(const std::vector<std::string>& args, std::size_t& i, RloginFront& front, bool& bad);
// Listens for RLogin (see above); -1 with errno set when it cannot.
int RloginListen(const RloginFront& front, int backlog);
// "RLogin on WHERE from 127.0.0.1", for the front's first line: WHERE the
// listeners' addresses in words ("127.0.0.1:PORT").
std::string RloginListenText(const RloginFront& front, const std::string& where);
// A connection the RLogin listener took: true when its address is one of
// the boards'; otherwise it is told so in one line, closed and logged.
bool RloginAdmit(int fd, const RloginFront& front);

// What the opening of an admitted connection said.
struct RloginCall {
  std::string peer;          // the board's address
  RloginPlayer who;          // the player and their board
  std::string terminalType;  // as the terminal field names it
  std::string typedAhead;    // the caller's bytes that came with the opening
  std::uint16_t columns = 0, rows = 0;
};
// Reads the opening (kRloginHandshakeMs at most) and answers it.  False
// when it fails: the caller is told why in one line, the connection shut
// and the reason logged.
bool RloginOpen(int fd, RloginCall& call);
// Answers the opening with its one NUL: the connection is the call's from
// now on.  False when the caller is gone.
bool RloginAnswer(int fd);
// Refuses an RLogin call before its opening is answered, as rlogind does:
// a byte 1, then one line; logged with `peer`.
void RloginRefuse(int fd, const std::string& peer, const std::string& why);
