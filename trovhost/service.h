// The front as a service of the system (systemd's): the listening sockets
// the service manager passes by socket activation, the notifications that
// tell it the front is ready or stopping, and log lines as the journal
// keeps them.  The protocols are small and written here by hand, so the
// front needs no library of the service manager's and runs the same
// without one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- socket activation ----

// What a passed socket is for, by its name (FileDescriptorName= in a socket
// unit, --fdname= of systemd-socket-activate).
enum class ListenKind : std::uint8_t {
  kTelnet,  // "telnet", or the one socket when it has no name
  kRlogin,  // "rlogin": the game server for other boards
  kWeb,     // "web": the page and WebSocket of the browser front (web_front.h)
};
const char* ListenKindName(ListenKind kind);

struct PassedSocket {
  int fd = -1;
  ListenKind kind = ListenKind::kTelnet;
};

// The variables the service manager sets for the process it passes
// sockets to; nullptr where one is unset.
struct ListenEnvironment {
  const char* pid = nullptr;    // LISTEN_PID: the process the sockets are for
  const char* fds = nullptr;    // LISTEN_FDS: how many, from descriptor 3 on
  const char* names = nullptr;  // LISTEN_FDNAMES: their names, colon-separated
};

// The descriptor the passed sockets start at, by the protocol.
constexpr int kFirstPassedFd = 3;
// The most sockets the front takes: more than any unit of the front's
// would pass, few enough that a wrong count fails at once.
constexpr long kMaxPassedSockets = 64;

enum class ActivationStatus : std::uint8_t {
  kNone,    // no socket is this process's: none passed, none named, or
            // LISTEN_PID names another process (`why` then says so)
  kTaken,   // every socket passed is a listening stream socket of a known
            // name, now close-on-exec
  kFailed,  // a variable is malformed or a socket is not one the front can
            // serve: `why` says which and why
};

// The sockets passed to the process `self`, numbered from `firstFd`
// (kFirstPassedFd by the protocol).  Each must be a listening stream
// socket (a unit's ListenStream= with Accept=no) named telnet, rlogin or
// web; a single socket without a name (no LISTEN_FDNAMES, an empty name or
// "unknown") is the telnet one.  Several sockets of one name are all taken
// (an IPv4 and an IPv6 address, say).  Nothing is changed on a descriptor
// unless every one passes.
ActivationStatus ParseListenFds(const ListenEnvironment& env, pid_t self, int firstFd,
                                std::vector<PassedSocket>& sockets, std::string& why);
// The process's own: ParseListenFds on its environment, from descriptor 3;
// the three variables are unset first, whatever they say, so that no
// process the front starts takes the sockets for its own.
ActivationStatus TakeListenFds(std::vector<PassedSocket>& sockets, std::string& why);

// A socket's own address in words: "127.0.0.1:2323", "[::]:23", the path of
// a Unix-domain socket (its name after '@' for an abstract one).
std::string SocketAddressText(int fd);

// ---- notifications (Type=notify) ----

// Where the service manager listens for the front's notifications: an
// AF_UNIX datagram socket's path, or its abstract name after '@'; empty
// when the front was not started by one that listens.
struct ServiceNotifier {
  std::string socket;
};
// NOTIFY_SOCKET, read and unset (the processes the front starts must not
// speak for it).
ServiceNotifier TakeNotifySocket();
// Sends `state` ("READY=1", "STOPPING=1", "STATUS=...", lines joined by
// '\n') in one datagram.  True when it was sent or there is no one to tell;
// false with `why` set when it cannot be sent.
bool Notify(const ServiceNotifier& notifier, std::string_view state, std::string& why);

// ---- log lines ----

// A log line's level: the syslog priorities the journal files it under.
enum class LogLevel : std::uint8_t {
  kError = 3,    // the front or a call cannot do what it should
  kWarning = 4,  // something a sysop should look at: a refusal, a file not read
  kNotice = 5,   // the front starting and stopping
  kInfo = 6,     // the events of a call
  kDebug = 7,
};
// "error", "warning", "notice", "info", "debug".
const char* LogLevelWord(LogLevel level);
// True when `fd` is the journal's stream: JOURNAL_STREAM (which the
// service manager sets as "DEVICE:INODE" for a service whose standard
// output or error goes to the journal) names the device and inode `fd` is
// open on.  A process that inherited the variable but writes elsewhere (a
// file, a pipe, a terminal) is not writing to the journal.
bool IsJournalStream(int fd, const char* journalStream);
// One event as one line, ended by '\n', with every control character of
// `text` shown as '?' (a name a caller typed cannot start a line of its
// own, nor drive the terminal that shows the log).  For the journal:
// "<N>text", N the level, and no time stamp (the journal keeps its own);
// otherwise "STAMP trovhost: LEVEL: text", or with an empty stamp
// "trovhost: LEVEL: text".
std::string LogLineText(LogLevel level, std::string_view text, bool journal, std::string_view stamp);
// A message of the program's on standard error ("trovhost serve: cannot
// listen ..."): the same line, control characters shown as '?', with the
// level's "<N>" before it for the journal and as it is otherwise.
std::string MessageLineText(LogLevel level, std::string_view text, bool journal);
// MessageLineText written to standard error in one write, for the journal
// when standard error is it.
void HostMessage(LogLevel level, const std::string& text);
