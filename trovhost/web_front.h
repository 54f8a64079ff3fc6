// The web front of `trovhost serve --web PORT`: callers from a web page.
//
// The front's listener for the web is one more of its listeners: each
// connection gets a process of its own (forked by the front, as a telnet
// caller's), which reads the requests with Boost.Beast, bounded in size
// (kWebHeaderLimit, kWebBodyLimit) and time (kWebRequestMs), and hands each
// to its route (web_routes.h): the page's files, or the call's WebSocket.
// While a connection's process waits for a request it holds the write end
// of a pipe the front watches (waitingFd); the front keeps at most
// kWebWaitingMost such connections and answers any more with "busy".
//
// A call: once the WebSocket is open, the process splits in two.  The
// caller's process (the one the front started) runs the call, through the
// front's runner, on one end of a socket pair: a raw, UTF-8 line of 80x25
// (the page's terminal), no probe; the module gets that end as its line.  A
// bridge process pumps the WebSocket's messages to the pair and the pair's
// bytes to the WebSocket, and nothing else; at the end it closes the
// WebSocket with the code and the words the call ended with (kWebClose...).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How a web caller's call ended, for the WebSocket's close: its code and
// the words the page shows.
struct WebCallEnd {
  int code = 1000;
  std::string reason;
};

// Close codes the page knows.
constexpr int kWebCloseEnded = 1000;     // the call is over (quit, hang-up, time up)
constexpr int kWebCloseStopping = 1001;  // the front is shutting down
constexpr int kWebCloseBusy = 1013;      // all nodes are busy: try again later
constexpr int kWebCloseRefused = 1008;   // the call cannot be had (no node can be claimed)

// Runs one web caller's call on `lineFd`, a connected stream socket (raw
// bytes, UTF-8, 80x25), and says how it ended.  The descriptor is the
// runner's to close.
using WebCallRunner = WebCallEnd (*)(int lineFd, const std::string& peer);

struct WebFront {
  int port = -1;  // -1: no web front
  std::string address = "127.0.0.1";
  std::string files;  // the page's folder; empty: found beside the program (WebFilesFolder)
  WebCallRunner runCall = nullptr;
};

// The page's terminal.
constexpr int kWebColumns = 80;
constexpr int kWebRows = 25;

// What a request may be: its header (request line and fields) and body.
constexpr std::size_t kWebHeaderLimit = 8192;
constexpr std::size_t kWebBodyLimit = 16384;
// The time a request has to arrive whole, from the connection or the end
// of the answer before: a client that sends it slowly is closed.
constexpr int kWebRequestMs = 10000;
// The time an answer has to be taken by the client.
constexpr int kWebAnswerMs = 30000;
// Requests one connection may carry.
constexpr int kWebRequestsMost = 64;
// The most of one WebSocket message from the page (keys, a paste).
constexpr std::size_t kWebMessageLimit = 4096;
// The connections the front lets wait for a request at once.
constexpr int kWebWaitingMost = 64;
// The most of a page's file that is served.
constexpr std::size_t kWebFileLimit = 4 * 1024 * 1024;

// The page's files and their types: the only names served.
struct WebPageFile {
  std::string_view path;  // as requested
  std::string_view file;  // in the page's folder
  std::string_view type;
};
// The file a request target names ("/" is the page), nullptr for any other
// target.  The query, if any, is not part of the name.
const WebPageFile* FindWebPageFile(std::string_view target);

// The page's folder: `configured` when given, else "web" beside the
// program, else ../share/trovhost/web from it (an installed program).
std::string WebFilesFolder(const std::string& configured);

// The web listener on front.address:front.port; -1 with `why` set.
int WebListen(const WebFront& front, int backlog, std::string& why);
// "web on ADDRESS:PORT, page from FOLDER", for the front's first log line.
std::string WebListenText(const WebFront& front, int listener);
// Turns a connection away at once (the front has kWebWaitingMost waiting):
// a short 503 answer, without waiting for the client.
void WebTurnAway(int fd);

// The connection's process: requests until the connection closes or a
// route ends it (a call).  `waitingFd` is closed once the process no
// longer waits for a request (the front counts the waiting ones by it).
void RunWebConnection(int fd, const WebFront& front, int waitingFd);
