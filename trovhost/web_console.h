// The sysop's console in the browser: what the front with --web serves on
// /console, behind the console's secret (console_secret.h).
//
// The page holds no data of its own: everything comes over its WebSocket,
// whose first message must be "auth SECRET" (the page takes the secret
// from its address's fragment, which never reaches a server log or a
// proxy).  Without the secret, or with another one, the connection is
// closed with a reason and nothing else is sent; a WebSocket whose Origin
// is not the console's own page is refused before that (a caller's page,
// or any other site, cannot drive it).  After it, the page asks in plain
// words and gets JSON back, one object per message, with "type" naming it:
//
//   nodes                  {"type":"nodes","rows":[{node,onNode,player,where,since,machine}]}
//                          who is online, as `trovhost nodes` lists it
//   players                {"type":"players","rows":[{number,name,level,hp,maxhp,gems,gold,status}]}
//   player N               {"type":"player",...the same fields, "online":bool,"mail":[lines]}
//   news | daily           {"type":"text","name":"news","lines":[...]}: lognow.txt, trovdm.dat
//   watch N                {"type":"watching","node":N}, then the node's screen as binary
//                          messages (terminal output in UTF-8, drawn by the console's own
//                          drawing step, as `trovhost watch` draws it), until
//                          {"type":"watch-ended","node":N}
//   keys BYTES             terminal bytes typed at the watched screen, as the sysop's
//                          keys at the node's console (decoded as the console decodes them)
//   key F1|F2|F7|F8|F10|ESC one console key: the status line, chat, minutes, back to the BBS
//   unwatch
//   set N FIELD=VALUE ...  {"type":"set","ok":bool,"text":...}: `trovhost set`, run as its
//                          own process (player_edit.h: under the player file's lock); a
//                          name=... comes last and is the rest of the line (it may hold blanks)
// A request it does not know, or that fails, gets {"type":"error","text":...}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/screen.h"

// At the start of a front with --web: the console's secret read, or made
// when there is none (console_secret.h), and the console's address put on
// standard output: the whole address with the secret in its fragment,
//   console: http://127.0.0.1:8023/console#<secret>
// when the secret was just made (the only time it is printed), else the
// address and the file that keeps the secret.  Returns the secret; empty
// when it was refused, which standard error explains (the console then
// lets nobody in; the callers' pages are served as ever).
std::string ConsoleOpen(const std::string& address, int port);
// The secret ConsoleOpen found, for the console's WebSocket in the
// connection's process (which the front forks after its start).
const std::string& ConsoleSecretOfFront();

// Text of the game's files (code page 437) as a JSON string, in UTF-8,
// controls escaped.
std::string JsonString(std::string_view cp437);

// The console's lists, as JSON (above), for the game directory `dir`.
std::string ConsoleNodesJson(const std::string& dir);
std::string ConsolePlayersJson(const std::string& dir);
std::string ConsolePlayerJson(const std::string& dir, long number);
// `which`: "news" (lognow.txt) or "daily" (trovdm.dat, the daily list).
std::string ConsoleTextJson(const std::string& dir, std::string_view which);

// Whether a WebSocket's Origin header is the console's own page: the same
// scheme-less host and port as the Host header, over http or https.  A
// missing Origin (no browser sent it) is refused as well.
bool ConsoleOriginAllowed(std::string_view origin, std::string_view host);

struct ConsoleSession {
  std::string dir = ".";    // the game directory
  std::string secret;       // the console's secret
  std::string hostProgram;  // trovhost, for the changes (empty: this program)
  bool admitted = false;
  // The node watched, and the screen as it arrives from it.
  int watchFd = -1;
  int watchNode = 0;
  std::string pending;
  TextScreen screen;
  bool cursorShown = true;
  ConsoleShadow shown;
};
// What a message or the watched screen gives the page.
struct ConsoleOut {
  std::vector<std::string> texts;  // JSON messages
  std::string screen;              // terminal output for the watched screen (one binary message)
  bool close = false;              // close the WebSocket, with `reason`
  std::string reason;
};
// One text message from the page.
void ConsoleReceive(ConsoleSession& session, std::string_view message, ConsoleOut& out);
// The descriptor to wait on for the watched screen (-1: none), and what to
// call when it is readable.
int ConsoleWatchFd(const ConsoleSession& session);
void ConsoleWatchReadable(ConsoleSession& session, ConsoleOut& out);
// Ends the watch (the page left).
void ConsoleEnd(ConsoleSession& session);
