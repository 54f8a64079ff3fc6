// The sysop's console secret (console_secret.h): found, checked, or made.
#include "trovhost/console_secret.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr mode_t kOthersBits = 077;  // group and others: none may be set
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string SystemFailure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Why the entry found at `path` (lstat or fstat: `st`) may not hold or be the
// secret; empty when it may.
std::string Problem(const std::string& path, const struct stat& st, bool directory) {
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
  if (directory && !S_ISDIR(st.st_mode)) return path + " is not a directory";
  if (!directory && !S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != ::geteuid()) return path + " belongs to another user (owner " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & kOthersBits) != 0) {
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " may be read by others (mode " + mode.data() + ")";
  }
  return {};
}

// Makes the missing directories of `path` with mode 0700, each a plain
// directory; those already there are left as they are (only the last one,
// the secret's own, is checked).
bool MakeDirectories(const std::string& path, std::string& problem) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) {
      problem = SystemFailure("cannot make", part);
      return false;
    }
  }
  return true;
}

bool IsHexSecret(std::string_view text) {
  if (text.size() != kConsoleSecretChars) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

SecretStatus Refuse(ConsoleSecret& secret, std::string problem) {
  secret.text.clear();
  secret.problem = std::move(problem);
  return SecretStatus::kRefused;
}

// A new secret, written whole to a file made exclusively: a file another
// process puts at the name meanwhile is never written over, and it is read
// instead (by the caller, once more).
SecretStatus MakeSecret(int dirFd, ConsoleSecret& secret) {
  std::array<unsigned char, kConsoleSecretBytes> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Refuse(secret, std::string("no random bytes from the system: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : random) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  const int fd = ::openat(dirFd, kConsoleSecretFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return SecretStatus::kRead;  // another start made it first: read theirs
    return Refuse(secret, SystemFailure("cannot make", secret.path));
  }
  const std::string line = text + "\n";
  // The mode asked for is cut by the umask, never widened; a umask that
  // leaves the owner without read is mended here.
  bool ok = ::fchmod(fd, kFileMode) == 0;
  for (std::size_t at = 0; ok && at < line.size();) {
    const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!ok) {
    ::unlinkat(dirFd, kConsoleSecretFile, 0);
    errno = error;
    return Refuse(secret, SystemFailure("cannot write", secret.path));
  }
  secret.text = text;
  return SecretStatus::kMade;
}

// The secret in the file at the name: opened without following a link or
// waiting on a FIFO, judged on the descriptor, read to a bound.
SecretStatus ReadSecret(int dirFd, ConsoleSecret& secret) {
  const int fd = ::openat(dirFd, kConsoleSecretFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Refuse(secret, secret.path + " is a symbolic link");
    return Refuse(secret, SystemFailure("cannot open", secret.path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Refuse(secret, SystemFailure("cannot look at", secret.path));
  }
  if (std::string problem = Problem(secret.path, st, false); !problem.empty()) {
    ::close(fd);
    return Refuse(secret, problem);
  }
  std::array<char, kConsoleSecretChars + 2> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string_view text(buffer.data(), got);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!IsHexSecret(text)) return Refuse(secret, secret.path + " does not hold a secret of 64 hexadecimal digits");
  secret.text = std::string(text);
  return SecretStatus::kRead;
}

}  // namespace

std::string ConsoleSecretDirectory() {
  // systemd gives a service its state directories as a colon-separated list.
  std::string state = Env("STATE_DIRECTORY");
  if (!state.empty()) return state.substr(0, state.find(':'));
  if (std::string xdg = Env("XDG_STATE_HOME"); !xdg.empty()) return xdg + "/trovhost";
  if (std::string home = Env("HOME"); !home.empty()) return home + "/.local/state/trovhost";
  return {};
}

SecretStatus LoadConsoleSecret(const std::string& dir, ConsoleSecret& secret) {
  secret = ConsoleSecret{};
  if (dir.empty()) return Refuse(secret, "no directory for the console's secret (HOME is not set)");
  secret.path = dir + "/" + kConsoleSecretFile;
  std::string problem;
  if (!MakeDirectories(dir, problem)) return Refuse(secret, problem);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0) return Refuse(secret, Problem(dir, st, true));
    }
    return Refuse(secret, SystemFailure("cannot open", dir));
  }
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) problem = SystemFailure("cannot look at", dir);
  if (problem.empty()) problem = Problem(dir, st, true);
  SecretStatus status = SecretStatus::kRefused;
  if (problem.empty()) {
    struct stat file {};
    const bool there = ::fstatat(dirFd, kConsoleSecretFile, &file, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) {
      problem = SystemFailure("cannot look at", secret.path);
    } else {
      status = there ? SecretStatus::kRead : MakeSecret(dirFd, secret);
      // Read when it was there, or another start made it just before us.
      if (status == SecretStatus::kRead) status = ReadSecret(dirFd, secret);
    }
  }
  ::close(dirFd);
  if (!problem.empty()) return Refuse(secret, problem);
  return status;
}

bool SecretMatches(std::string_view given, std::string_view secret) {
  // Every byte of the secret is compared, whatever the given text holds or
  // how long it is; only the secret's length shows in the time.
  unsigned char differ = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    differ |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
  }
  return !secret.empty() && differ == 0;
}
