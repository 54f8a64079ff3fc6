// What stands behind each COM port: the TROV_COM<n> setting read and
// checked, and each binding opened (stdio, fd:N, tty:PATH, listen:PORT,
// with ,raw, ,utf8, ,ascii and ,clear); the listener for telnet callers on 127.0.0.1;
// LineOpen, which hands out the line records, and the word to the sysop
// when it cannot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/console/screen.h"
#include "platform/dos/runtime.h"
#include "platform/lines/line_internal.h"

namespace line_internal {

std::array<SerialLine, kComCount> lines;

}  // namespace line_internal

using namespace line_internal;

namespace {

// How often the wait for a telnet connection serves termination signals.
constexpr int kListenCheckMs = 100;
constexpr int kMaxPort = 65535;

enum class Binding : std::uint8_t { kStdio, kFd, kTty, kListen };

struct Setting {
  Binding binding = Binding::kStdio;
  bool raw = false;
  bool utf8 = false;
  bool ascii = false;
  bool clear = false;
  int number = -1;        // fd:N, listen:PORT
  std::string_view path;  // tty:PATH
};

constexpr std::string_view kForms =
    "expected stdio, fd:N, tty:PATH or listen:PORT, optionally followed by ,raw, ,utf8 or ,ascii, and ,clear";

bool ParseNumber(std::string_view text, int& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Takes `option` off the end of `value` once; a second copy stays and makes
// the binding itself malformed.
bool TakeOption(std::string_view& value, std::string_view option, bool& flag) {
  if (flag || value.size() <= option.size() || !value.ends_with(option)) return false;
  flag = true;
  value.remove_suffix(option.size());
  return true;
}

bool ParseSetting(std::string_view value, Setting& setting, std::string& why) {
  while (TakeOption(value, ",raw", setting.raw) || TakeOption(value, ",utf8", setting.utf8) ||
         TakeOption(value, ",ascii", setting.ascii) || TakeOption(value, ",clear", setting.clear)) {
  }
  if (setting.utf8 && setting.ascii) {
    why = ",utf8 and ,ascii exclude each other";
    return false;
  }
  if (value == "stdio") {
    setting.binding = Binding::kStdio;
    return true;
  }
  if (value.starts_with("fd:")) {
    setting.binding = Binding::kFd;
    if (ParseNumber(value.substr(3), setting.number)) return true;
    why = "fd: needs a descriptor number";
    return false;
  }
  if (value.starts_with("tty:")) {
    setting.binding = Binding::kTty;
    setting.path = value.substr(4);
    if (!setting.path.empty()) return true;
    why = "tty: needs the path of a device";
    return false;
  }
  if (value.starts_with("listen:")) {
    setting.binding = Binding::kListen;
    if (ParseNumber(value.substr(7), setting.number) && setting.number >= 1 && setting.number <= kMaxPort) return true;
    why = "listen: needs a port number from 1 to 65535";
    return false;
  }
  why = std::string(kForms);
  return false;
}

std::string ErrnoText(int error) { return std::strerror(error); }

bool DescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

void SetNoDelay(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Set once a line has held standard input or output in this run.
bool everHeldStdio = false;

bool AnyLineHoldsStdio() {
  for (const SerialLine& line : lines)
    if (line.open && line.holdsStdio) return true;
  return false;
}

// One side of standard input and output that is not a terminal.
void AttachPlain(int fd, int& ioFd, Io& io) {
  struct stat info {};
  ioFd = fd;
  io = ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) ? Io::kSocket : Io::kGuarded;
}

bool BindStdio(SerialLine& line, const Setting& setting, std::string& why) {
  if (AnyLineHoldsStdio()) {
    why = "standard input and output already carry another line";
    return false;
  }
  if (!DescriptorOpen(STDIN_FILENO) || !DescriptorOpen(STDOUT_FILENO)) {
    why = "standard input or output is not open";
    return false;
  }
  line.holdsStdio = true;
  everHeldStdio = true;
  const bool inTerminal = ::isatty(STDIN_FILENO) == 1;
  const bool outTerminal = ::isatty(STDOUT_FILENO) == 1;
  struct stat in {};
  struct stat out {};
  ::fstat(STDIN_FILENO, &in);
  ::fstat(STDOUT_FILENO, &out);
  if (inTerminal) {
    AttachTerminal(line, 0, STDIN_FILENO, line.inFd, line.inIo, line.closeIn);
  } else {
    AttachPlain(STDIN_FILENO, line.inFd, line.inIo);
  }
  if (outTerminal && inTerminal && in.st_rdev == out.st_rdev) {
    line.outFd = line.inFd;  // the caller's one terminal, both ways
    line.outIo = line.inIo;
  } else if (outTerminal) {
    AttachTerminal(line, 1, STDOUT_FILENO, line.outFd, line.outIo, line.closeOut);
  } else {
    AttachPlain(STDOUT_FILENO, line.outFd, line.outIo);
  }
  line.telnetOn = !setting.raw && line.inIo == Io::kSocket && line.outIo == Io::kSocket;
  return true;
}

bool BindFd(SerialLine& line, const Setting& setting, std::string& why) {
  const int fd = setting.number;
  if (!DescriptorOpen(fd)) {
    why = "descriptor " + std::to_string(fd) + " is not open";
    return false;
  }
  if ((fd == STDIN_FILENO || fd == STDOUT_FILENO) && AnyLineHoldsStdio()) {
    why = "standard input and output already carry another line";
    return false;
  }
  line.holdsStdio = fd == STDIN_FILENO || fd == STDOUT_FILENO;
  if (line.holdsStdio) everHeldStdio = true;
  struct stat info {};
  ::fstat(fd, &info);
  if (S_ISSOCK(info.st_mode)) {
    if (!LineIsConnectedStream(fd, why)) return false;
    SetNoDelay(fd);
    line.inFd = line.outFd = fd;
    line.inIo = line.outIo = Io::kSocket;
    line.telnetOn = !setting.raw;
    return true;
  }
  if (::isatty(fd) == 1) {
    AttachTerminal(line, 0, fd, line.inFd, line.inIo, line.closeIn);
    line.outFd = line.inFd;
    line.outIo = line.inIo;
    return true;
  }
  why = "descriptor " + std::to_string(fd) + " is neither a socket nor a terminal";
  return false;
}

bool BindTty(SerialLine& line, const Setting& setting, std::string& why) {
  const std::string path(setting.path);
  // Our own description: non-blocking is ours to set, and the device must
  // not become the program's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open " + path + ": " + ErrnoText(errno);
    return false;
  }
  line.inFd = line.outFd = fd;
  line.inIo = line.outIo = Io::kOwned;
  line.closeIn = true;
  if (::isatty(fd) != 1) {
    why = path + " is not a terminal";
    return false;
  }
  line.device = true;
  MakeRaw(TerminalSlot(line, 0), fd, true);
  // A pseudo-terminal has no modem lines: its carrier is the other side
  // being open, seen as end of file or EIO.
  int bits = 0;
  line.modemLines = ::ioctl(fd, TIOCMGET, &bits) == 0;
  line.modemBits = bits;
  line.modemReadMs = MonotonicMs();
  return true;
}

// Waits for one connection on 127.0.0.1:PORT, serving termination signals,
// then stops listening.
bool BindListen(SerialLine& line, const Setting& setting, std::string& why) {
  const std::string where = "127.0.0.1:" + std::to_string(setting.number);
  const int listener = LineListenLoopback(setting.number, 1, why);
  if (listener < 0) return false;
  int connection = -1;
  while (connection < 0) {
    pollfd waiting{listener, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kListenCheckMs);
    PlatformCheckSignals();
    if (ready <= 0) continue;
    connection = LineAcceptCaller(listener);
    if (connection < 0 && !Retryable(errno) && errno != ECONNABORTED) {
      why = "cannot accept on " + where + ": " + ErrnoText(errno);
      ::close(listener);
      return false;
    }
  }
  ::close(listener);
  line.inFd = line.outFd = connection;
  line.inIo = line.outIo = Io::kSocket;
  line.closeIn = true;
  line.telnetOn = !setting.raw;
  return true;
}

}  // namespace

bool LineIsConnectedStream(int fd, std::string& why) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    why = "descriptor " + std::to_string(fd) + " is not a stream socket";
    return false;
  }
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    why = "descriptor " + std::to_string(fd) + " is a socket without a connection";
    return false;
  }
  return true;
}

int LineListenLoopback(int port, int backlog, std::string& why) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    const int error = errno;
    why = "cannot make a socket: " + ErrnoText(error);
    errno = error;
    return -1;
  }
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0) {
    const int error = errno;
    why = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ErrnoText(error);
    ::close(listener);
    errno = error;
    return -1;
  }
  return listener;
}

int LineAcceptCaller(int listener) {
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection >= 0) SetNoDelay(connection);
  return connection;
}

SerialLine* LineOpen(std::uint8_t comIndex, std::string& error) {
  error.clear();
  if (comIndex >= kComCount) {
    error = "COM" + std::to_string(comIndex + 1) + " does not exist (COM1-COM8)";
    return nullptr;
  }
  SerialLine& line = lines[comIndex];
  if (line.open) return &line;

  const std::string variable = "TROV_COM" + std::to_string(comIndex + 1);
  const char* text = std::getenv(variable.c_str());
  const bool unset = text == nullptr || *text == '\0';
  const std::string value = unset ? "stdio" : text;
  const std::string named = variable + "=" + value + (unset ? " (the default)" : "");

  Setting setting;
  std::string why;
  if (!ParseSetting(value, setting, why)) {
    error = named + ": " + why;
    return nullptr;
  }
  line = SerialLine{};
  line.com = comIndex;
  bool bound = false;
  switch (setting.binding) {
    case Binding::kStdio:
      bound = BindStdio(line, setting, why);
      break;
    case Binding::kFd:
      bound = BindFd(line, setting, why);
      break;
    case Binding::kTty:
      bound = BindTty(line, setting, why);
      break;
    case Binding::kListen:
      bound = BindListen(line, setting, why);
      break;
  }
  if (!bound) {
    Release(line);
    error = named + ": " + why;
    return nullptr;
  }
  line.open = true;
  line.utf8 = setting.utf8;
  line.ascii = setting.ascii;
  line.clearScreen = setting.clear;
  line.pumpMs = MonotonicMs();
  InstallExitHandlers();
  if (line.telnetOn) {
    std::array<std::uint8_t, kTelnetOpeningLength> opening{};
    const std::size_t length = TelnetStart(line.telnet, opening);
    WireAppend(line, opening.data(), length);
    Transmit(line);
  }
  return &line;
}

void LineTellOpenFailure(std::uint8_t comIndex, const std::string& error) {
  const std::string message = "COM" + std::to_string(comIndex + 1) + ": " + error;
  ScreenWriteLn(message);
  if (!LineHoldsStdio()) std::fprintf(stderr, "trovdm: %s\n", message.c_str());
}

bool LineHoldsStdio() { return AnyLineHoldsStdio(); }

bool LineHeldStdio() { return everHeldStdio; }
