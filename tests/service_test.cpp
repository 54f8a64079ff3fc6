// The front as a service of the system: the sockets socket activation
// passes (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES), the notifications on
// NOTIFY_SOCKET, and log lines for the journal and for a file.
#include "trovhost/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/run_program.h"
#include "trovhost/host_session.h"

namespace {

// Where the table's descriptors are put: well above whatever the test
// program has open, so the cases never meet its own descriptors.
constexpr int kTableFd = 240;

// What a case puts at one descriptor.
enum class Put : std::uint8_t {
  kListener,  // a TCP socket listening on 127.0.0.1
  kPipe,      // the read end of a pipe
  kUnbound,   // a stream socket that does not listen
  kDatagram,  // a UDP socket
  kNothing,   // the descriptor is closed
};

int Make(Put what) {
  switch (what) {
    case Put::kListener: {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in address = LoopbackAddress(0);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        return -1;
      }
      return fd;
    }
    case Put::kPipe: {
      int ends[2];
      if (::pipe(ends) != 0) return -1;
      ::close(ends[1]);
      return ends[0];
    }
    case Put::kUnbound:
      return ::socket(AF_INET, SOCK_STREAM, 0);
    case Put::kDatagram:
      return ::socket(AF_INET, SOCK_DGRAM, 0);
    case Put::kNothing:
      return -1;
  }
  return -1;
}

// The descriptors of a case at kTableFd on, without close-on-exec (as the
// service manager passes them), closed again at the end.
struct PlacedFds {
  std::vector<int> fds;
  explicit PlacedFds(const std::vector<Put>& puts) {
    for (std::size_t i = 0; i < puts.size(); ++i) {
      const int at = kTableFd + static_cast<int>(i);
      ::close(at);
      const int made = Make(puts[i]);
      if (made >= 0) {
        ::dup2(made, at);  // dup2 leaves close-on-exec off
        ::close(made);
      }
      fds.push_back(at);
    }
  }
  ~PlacedFds() {
    for (const int fd : fds) ::close(fd);
  }
};

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

struct ListenCase {
  const char* what;
  std::vector<Put> puts;
  const char* pid;  // "self" for the test's own process
  const char* fds;
  const char* names;
  ActivationStatus status;
  std::vector<ListenKind> kinds;  // for kTaken
  const char* why;                // a part of the reason; "" for none
};

TEST(SocketActivation, TheSocketsPassedAreCheckedAndTaken) {
  using enum ActivationStatus;
  const std::vector<ListenCase> cases = {
      {"no LISTEN_PID: not activated", {Put::kListener}, nullptr, "1", "telnet", kNone, {}, ""},
      {"another process's sockets", {Put::kListener}, "1", "1", "telnet", kNone, {}, "names another process"},
      {"LISTEN_PID not a number", {Put::kListener}, "12x", "1", "telnet", kFailed, {}, "is not a process number"},
      {"no LISTEN_FDS", {Put::kListener}, "self", nullptr, nullptr, kNone, {}, ""},
      {"a count of 0", {Put::kListener}, "self", "0", nullptr, kNone, {}, ""},
      {"a count that is no number", {Put::kListener}, "self", "one", nullptr, kFailed, {}, "LISTEN_FDS=one"},
      {"a negative count", {Put::kListener}, "self", "-1", nullptr, kFailed, {}, "LISTEN_FDS=-1"},
      {"more names than sockets",
       {Put::kListener},
       "self",
       "1",
       "telnet:rlogin",
       kFailed,
       {},
       "names 2 sockets, LISTEN_FDS passes 1"},
      {"fewer names than sockets",
       {Put::kListener, Put::kListener},
       "self",
       "2",
       "telnet",
       kFailed,
       {},
       "names 1 sockets, LISTEN_FDS passes 2"},
      {"a pipe, not a socket", {Put::kPipe}, "self", "1", "telnet", kFailed, {}, "is not a socket but a FIFO"},
      {"a socket that does not listen", {Put::kUnbound}, "self", "1", "telnet", kFailed, {}, "does not listen"},
      {"a datagram socket", {Put::kDatagram}, "self", "1", "telnet", kFailed, {}, "is not a stream socket"},
      {"a descriptor that is not open",
       {Put::kListener, Put::kNothing},
       "self",
       "2",
       "telnet:rlogin",
       kFailed,
       {},
       "(named rlogin) is not open"},
      {"an unknown name", {Put::kListener}, "self", "1", "ftp", kFailed, {}, "(named ftp): the front knows the names"},
      {"the unit's own default name", {Put::kListener}, "self", "1", "trovhost.socket", kFailed, {}, "trovhost.socket"},
      {"two sockets without names",
       {Put::kListener, Put::kListener},
       "self",
       "2",
       nullptr,
       kFailed,
       {},
       "each needs its name"},
      {"the second of two bad",
       {Put::kListener, Put::kPipe},
       "self",
       "2",
       "telnet:rlogin",
       kFailed,
       {},
       "descriptor 241 (named rlogin) is not a socket"},
      {"one socket without LISTEN_FDNAMES", {Put::kListener}, "self", "1", nullptr, kTaken, {ListenKind::kTelnet}, ""},
      {"one socket named unknown", {Put::kListener}, "self", "1", "unknown", kTaken, {ListenKind::kTelnet}, ""},
      {"one socket with an empty name", {Put::kListener}, "self", "1", "", kTaken, {ListenKind::kTelnet}, ""},
      {"telnet and rlogin",
       {Put::kListener, Put::kListener},
       "self",
       "2",
       "telnet:rlogin",
       kTaken,
       {ListenKind::kTelnet, ListenKind::kRlogin},
       ""},
      {"two telnet addresses and a web socket",
       {Put::kListener, Put::kListener, Put::kListener},
       "self",
       "3",
       "telnet:web:telnet",
       kTaken,
       {ListenKind::kTelnet, ListenKind::kWeb, ListenKind::kTelnet},
       ""},
  };
  const std::string self = std::to_string(::getpid());
  for (const ListenCase& c : cases) {
    SCOPED_TRACE(c.what);
    PlacedFds placed(c.puts);
    ListenEnvironment env;
    env.pid = c.pid != nullptr && std::string(c.pid) == "self" ? self.c_str() : c.pid;
    env.fds = c.fds;
    env.names = c.names;
    std::vector<PassedSocket> sockets;
    std::string why;
    EXPECT_EQ(ParseListenFds(env, ::getpid(), kTableFd, sockets, why), c.status) << why;
    if (*c.why == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    std::vector<ListenKind> kinds;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      kinds.push_back(sockets[i].kind);
      EXPECT_EQ(sockets[i].fd, kTableFd + static_cast<int>(i));
    }
    EXPECT_EQ(kinds, c.kinds);
    // Taken sockets go to no program the front starts; a descriptor of a
    // refused or foreign set is left as it was.
    for (const int fd : placed.fds) {
      if (::fcntl(fd, F_GETFD) == -1) continue;
      EXPECT_EQ(CloseOnExec(fd), c.status == kTaken) << "descriptor " << fd;
    }
  }
}

// The variables are gone once the front has read them, even when they
// were for another process: no program the front starts takes them for
// its own.
TEST(SocketActivation, TheVariablesAreUnsetOnceRead) {
  ::setenv("LISTEN_PID", "1", 1);
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_FDNAMES", "telnet", 1);
  std::vector<PassedSocket> sockets;
  std::string why;
  EXPECT_EQ(TakeListenFds(sockets, why), ActivationStatus::kNone);
  EXPECT_NE(why.find("LISTEN_PID=1 names another process"), std::string::npos) << why;
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
}

TEST(SocketActivation, AListenersAddressInWords) {
  PlacedFds placed({Put::kListener});
  EXPECT_TRUE(SocketAddressText(kTableFd).starts_with("127.0.0.1:")) << SocketAddressText(kTableFd);
  TempDir temp;
  const int unix = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = temp.File("front.socket");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(unix, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(SocketAddressText(unix), path);
  ::close(unix);
  const int six = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (six < 0) GTEST_SKIP() << "no IPv6 socket here";
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(six, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  EXPECT_TRUE(SocketAddressText(six).starts_with("[::]:")) << SocketAddressText(six);
  ::close(six);
}

// ---- notifications ----

// A datagram socket standing in for the service manager's.
struct Listening {
  int fd = -1;
  explicit Listening(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listening() {
    if (fd >= 0) ::close(fd);
  }
  std::string Received() const {
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
};

TEST(ServiceNotifications, OneDatagramToAPathOrAnAbstractName) {
  TempDir temp;
  const std::string abstract = "@trov-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {temp.File("notify"), abstract}) {
    SCOPED_TRACE(name);
    Listening manager(name);
    ASSERT_GE(manager.fd, 0) << std::strerror(errno);
    std::string why;
    EXPECT_TRUE(Notify(ServiceNotifier{name}, "READY=1\nSTATUS=serving", why)) << why;
    EXPECT_EQ(manager.Received(), "READY=1\nSTATUS=serving");
    EXPECT_TRUE(Notify(ServiceNotifier{name}, "STOPPING=1", why)) << why;
    EXPECT_EQ(manager.Received(), "STOPPING=1");
  }
}

TEST(ServiceNotifications, NoOneToTellAndNoWayToTell) {
  std::string why;
  EXPECT_TRUE(Notify(ServiceNotifier{}, "READY=1", why));
  EXPECT_EQ(why, "");
  EXPECT_FALSE(Notify(ServiceNotifier{"notify"}, "READY=1", why));
  EXPECT_NE(why.find("neither a path nor an abstract name"), std::string::npos) << why;
  TempDir temp;
  EXPECT_FALSE(Notify(ServiceNotifier{temp.File("nobody")}, "READY=1", why));
  EXPECT_NE(why.find("cannot notify the service manager"), std::string::npos) << why;
  EXPECT_FALSE(Notify(ServiceNotifier{"/" + std::string(200, 'x')}, "READY=1", why));
  EXPECT_NE(why.find("longer than"), std::string::npos) << why;
}

TEST(ServiceNotifications, TheSocketIsTakenOutOfTheEnvironment) {
  ::setenv("NOTIFY_SOCKET", "@trov-manager", 1);
  EXPECT_EQ(TakeNotifySocket().socket, "@trov-manager");
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(TakeNotifySocket().socket, "");
}

// ---- log lines ----

TEST(JournalLog, OneEventALineWithItsLevel) {
  struct LineCase {
    LogLevel level;
    const char* text;
    bool journal;
    const char* stamp;
    const char* line;
  };
  const std::vector<LineCase> cases = {
      {LogLevel::kError, "a caller was turned away", true, "", "<3>a caller was turned away\n"},
      {LogLevel::kWarning, "a caller found every node busy", true, "", "<4>a caller found every node busy\n"},
      {LogLevel::kNotice, "stopped", true, "", "<5>stopped\n"},
      {LogLevel::kInfo, "node 1: a caller connected", true, "", "<6>node 1: a caller connected\n"},
      {LogLevel::kDebug, "x", true, "", "<7>x\n"},
      // The journal keeps its own time: a stamp given is left out.
      {LogLevel::kInfo, "node 1: Moth left", true, "2027-01-02 05:40:12", "<6>node 1: Moth left\n"},
      {LogLevel::kInfo, "node 1: a caller connected", false, "2027-01-02 05:40:12",
       "2027-01-02 05:40:12 trovhost: info: node 1: a caller connected\n"},
      {LogLevel::kError, "x", false, "2027-01-02 05:40:12", "2027-01-02 05:40:12 trovhost: error: x\n"},
      {LogLevel::kWarning, "x", false, "", "trovhost: warning: x\n"},
      {LogLevel::kNotice, "x", false, "", "trovhost: notice: x\n"},
      {LogLevel::kDebug, "x", false, "", "trovhost: debug: x\n"},
      // A caller's name cannot start a line of its own ("<3>" at the start
      // of a forged line would file it as an error), nor move a cursor.
      {LogLevel::kInfo, "node 1: Mo\nth\r\n<3>forged\x1b[2J\x7f\x9b logged in", true, "",
       "<6>node 1: Mo?th?"
       "?<3>forged?[2J?"
       "? logged in\n"},
      {LogLevel::kInfo, "Mo\nth\t", false, "", "trovhost: info: Mo?th?\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LogLineText(c.level, c.text, c.journal, c.stamp), c.line);
  }
  EXPECT_EQ(MessageLineText(LogLevel::kError, "trovhost serve: cannot listen", true),
            "<3>trovhost serve: cannot listen\n");
  EXPECT_EQ(MessageLineText(LogLevel::kError, "trovhost serve: cannot listen", false),
            "trovhost serve: cannot listen\n");
  EXPECT_EQ(MessageLineText(LogLevel::kWarning, "trovhost: a\nb", false), "trovhost: a?b\n");
}

std::string StreamOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST(JournalLog, TheJournalIsTheStreamJournalStreamNames) {
  TempDir temp;
  const int file = ::open(temp.File("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int other = ::open(temp.File("other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(other, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(file, &info), 0);
  const std::string stream = StreamOf(file);
  EXPECT_TRUE(IsJournalStream(file, stream.c_str()));
  // Inherited by a process that writes elsewhere: not the journal.
  EXPECT_FALSE(IsJournalStream(other, stream.c_str()));
  const std::string otherInode = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
  const std::string otherDevice = std::to_string(info.st_dev + 1) + ":" + std::to_string(info.st_ino);
  for (const std::string& wrong :
       {otherInode, otherDevice, std::string(), std::string("12"), std::string(":"), std::to_string(info.st_dev) + ":",
        ":" + std::to_string(info.st_ino), stream + ":1", " " + stream, stream + "x", std::string("a:b")}) {
    EXPECT_FALSE(IsJournalStream(file, wrong.c_str())) << "JOURNAL_STREAM=" << wrong;
  }
  EXPECT_FALSE(IsJournalStream(file, nullptr));
  EXPECT_FALSE(IsJournalStream(-1, stream.c_str()));
  ::close(file);
  ::close(other);
}

// The front's log (standard output) and its messages (standard error) in a
// child whose output goes to files: with JOURNAL_STREAM naming the file,
// the journal's lines; naming another, the file's.
TEST(JournalLog, TheFrontsLogFollowsWhereItGoes) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "the journal" : "a file");
    TempDir temp;
    const int out = ::open(temp.File("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open(temp.File("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int elsewhere = ::open(temp.File("elsewhere").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    ASSERT_GE(elsewhere, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // systemd names the one stream both share; here each is a file of
      // its own, so the variable is set before each line.
      ::setenv("JOURNAL_STREAM", StreamOf(journal ? STDOUT_FILENO : elsewhere).c_str(), 1);
      HostLog(LogLevel::kWarning, "a caller found\nevery node busy");
      HostLog("node 1: a caller connected");
      ::setenv("JOURNAL_STREAM", StreamOf(journal ? STDERR_FILENO : elsewhere).c_str(), 1);
      HostMessage(LogLevel::kError, "trovhost serve: cannot listen");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string log = temp.Read("out");
    if (journal) {
      EXPECT_EQ(log, "<4>a caller found?every node busy\n<6>node 1: a caller connected\n");
      EXPECT_EQ(temp.Read("err"), "<3>trovhost serve: cannot listen\n");
    } else {
      const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
      EXPECT_TRUE(std::regex_match(log, std::regex(stamp + "trovhost: warning: a caller found\\?every node busy\n" +
                                                   stamp + "trovhost: info: node 1: a caller connected\n")))
          << log;
      EXPECT_EQ(temp.Read("err"), "trovhost serve: cannot listen\n");
    }
    ::close(out);
    ::close(err);
    ::close(elsewhere);
  }
}

// ---- the front started with sockets ----

// trovhost serve with `puts` at descriptors 3 on and the variables set for
// it (LISTEN_PID is its own: the process is the one that execs).
ProgramRun ServeActivated(const TempDir& temp, const std::vector<Put>& puts, const char* names,
                          const std::vector<std::string>& options) {
  int err[2];
  if (::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    std::vector<int> made;
    for (const Put p : puts) made.push_back(::fcntl(Make(p), F_DUPFD_CLOEXEC, 100));
    for (std::size_t i = 0; i < made.size(); ++i) ::dup2(made[i], 3 + static_cast<int>(i));
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", std::to_string(puts.size()).c_str(), 1);
    if (names != nullptr) ::setenv("LISTEN_FDNAMES", names, 1);
    if (::chdir(temp.path.c_str()) != 0) ::_exit(127);
    std::vector<std::string> args = {TROV_HOST, "serve", "game"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TROV_HOST, argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ProgramRun run;
  run.err = ReadAllFrom(err[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A socket the front cannot serve, or a name it does not know, ends it at
// once with exit code 1 and says which descriptor and why; a front with
// nothing to serve is a usage error (2), as without sockets.
TEST(SocketActivation, TheFrontRefusesWhatItCannotServe) {
  struct FrontCase {
    const char* what;
    std::vector<Put> puts;
    const char* names;
    std::vector<std::string> options;
    int exitCode;
    const char* says;
  };
  const std::vector<FrontCase> cases = {
      {"a pipe",
       {Put::kPipe},
       "telnet",
       {},
       1,
       "trovhost serve: socket activation: descriptor 3 (named telnet) is not a socket but a FIFO\n"},
      {"a socket that does not listen",
       {Put::kUnbound},
       nullptr,
       {},
       1,
       "trovhost serve: socket activation: descriptor 3 (no name) is a socket that does not listen"},
      {"an unknown name",
       {Put::kListener},
       "gopher",
       {},
       1,
       "trovhost serve: socket activation: descriptor 3 (named gopher): the front knows the names telnet, rlogin "
       "and web\n"},
      {"the names miscounted",
       {Put::kListener},
       "telnet:rlogin",
       {"--port", "0"},
       1,
       "LISTEN_FDNAMES=telnet:rlogin names 2 sockets, LISTEN_FDS passes 1"},
      {"--rlogin-from beside only a browser's socket",
       {Put::kListener},
       "web",
       {"--rlogin-from", "127.0.0.1"},
       2,
       "--rlogin-from is for --rlogin P"},
      {"--rlogin-from without an rlogin socket",
       {Put::kListener},
       "telnet",
       {"--rlogin-from", "127.0.0.1"},
       2,
       "--rlogin-from is for --rlogin P"},
  };
  TempDir temp;
  ASSERT_EQ(RunIn(temp.path, {"init", "game"}, "", {}, TROV_HOST).exitCode, 0);
  for (const FrontCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = ServeActivated(temp, c.puts, c.names, c.options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
