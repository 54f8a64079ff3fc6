// A game directory as the host game leaves it, built by hand for the tests
// of the host files and the game module: player records laid out byte by
// byte from the host's record layout (not through PlayerRecord, so a wrong
// offset in the module shows), drop files, and child processes that stand
// for other nodes or for a program that dies.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

// The host's record layout: offsets of the fields the module names.
constexpr std::size_t kRecordBytes = 236;
constexpr std::size_t kAtHitPoints = 72;
constexpr std::size_t kAtMaxHitPoints = 78;
constexpr std::size_t kAtGold = 109;
constexpr std::size_t kAtLevel = 127;
constexpr std::size_t kAtStatus = 154;
constexpr std::size_t kAtGems = 156;

struct HostPlayer {
  std::string name;
  std::int16_t level = 1;
  std::int16_t hitPoints = 10;
  std::int16_t maxHitPoints = 10;
  std::int16_t gems = 0;
  std::int32_t gold = 0;
  std::uint8_t status = 0;
};

inline void PutLe(std::string& bytes, std::size_t at, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::uint32_t GetLe(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)])) << (8 * i);
  return value;
}

// One record.  Every byte the module does not name holds a pattern that
// depends on `seed`, so a record that is disturbed or taken for another
// shows.
inline std::string RecordBytes(const HostPlayer& p, std::uint8_t seed) {
  std::string bytes(kRecordBytes, '\0');
  for (std::size_t i = 0; i < kRecordBytes; ++i) bytes[i] = static_cast<char>((i * 13 + seed * 31 + 5) & 0xFF);
  bytes[0] = static_cast<char>(p.name.size());
  for (std::size_t i = 0; i < p.name.size(); ++i) bytes[1 + i] = p.name[i];
  PutLe(bytes, kAtHitPoints, static_cast<std::uint16_t>(p.hitPoints), 2);
  PutLe(bytes, kAtMaxHitPoints, static_cast<std::uint16_t>(p.maxHitPoints), 2);
  PutLe(bytes, kAtGold, static_cast<std::uint32_t>(p.gold), 4);
  PutLe(bytes, kAtLevel, static_cast<std::uint16_t>(p.level), 2);
  bytes[kAtStatus] = static_cast<char>(p.status);
  PutLe(bytes, kAtGems, static_cast<std::uint16_t>(p.gems), 2);
  return bytes;
}

inline std::string PlayerFileBytes(const std::vector<HostPlayer>& players) {
  std::string data;
  for (std::size_t i = 0; i < players.size(); ++i) data += RecordBytes(players[i], static_cast<std::uint8_t>(i + 1));
  return data;
}

// Record n (0-based) of a player file's bytes.
inline std::string RecordAt(const std::string& file, std::size_t n) {
  return file.substr(n * kRecordBytes, kRecordBytes);
}

inline std::int16_t HitPointsOf(const std::string& r) { return static_cast<std::int16_t>(GetLe(r, kAtHitPoints, 2)); }
inline std::int16_t MaxHitPointsOf(const std::string& r) {
  return static_cast<std::int16_t>(GetLe(r, kAtMaxHitPoints, 2));
}
inline std::int32_t GoldOf(const std::string& r) { return static_cast<std::int32_t>(GetLe(r, kAtGold, 4)); }
inline std::int16_t GemsOf(const std::string& r) { return static_cast<std::int16_t>(GetLe(r, kAtGems, 2)); }
inline std::uint8_t StatusOf(const std::string& r) { return static_cast<std::uint8_t>(r[kAtStatus]); }

// The record with the named fields changed, every other byte kept.
inline std::string WithFields(std::string r, std::int16_t hitPoints, std::int16_t maxHitPoints, std::int32_t gold,
                              std::int16_t gems, std::uint8_t status) {
  PutLe(r, kAtHitPoints, static_cast<std::uint16_t>(hitPoints), 2);
  PutLe(r, kAtMaxHitPoints, static_cast<std::uint16_t>(maxHitPoints), 2);
  PutLe(r, kAtGold, static_cast<std::uint32_t>(gold), 4);
  PutLe(r, kAtGems, static_cast<std::uint16_t>(gems), 2);
  r[kAtStatus] = static_cast<char>(status);
  return r;
}

// Two files' bytes compared, with a short report: whole player files make
// unreadable messages.
inline ::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first difference at byte " << at << " (record "
                                       << at / kRecordBytes << ", offset " << at % kRecordBytes << ")";
}

inline std::string CrLf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// A rule of minus and equals signs, starting with minus.
// Today's date as the module writes it in the daily list (3/7/1996).
inline std::string TodayText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday) + "/" +
         std::to_string(local.tm_year + 1900);
}

inline std::string Rule(int length) {
  std::string rule;
  for (int i = 0; i < length; ++i) rule += i % 2 == 0 ? '-' : '=';
  return rule;
}

// The five mail lines a driven-out sleeper gets from `attacker`.
inline std::string MailFrom(const std::string& attacker) {
  return CrLf({"`7 D`8uskmire `7Event", "`8 " + Rule(75) + "`7 ", "`9 " + attacker + " ",
               " `7tricked you into running out of the Duskmire!", " "});
}

// A drop file of 14 lines as the host writes it.
struct DropLines {
  std::string number = "1";
  std::string graphics = "3";
  std::string minutes = "60";
  std::string name = "Moth";
  std::string first = "Mary";
  std::string last = "Moth";
  std::string port = "0";
  std::string fossil = "NO";
};

inline std::string DropFileText(const DropLines& d) {
  return CrLf({d.number, d.graphics, "RIP NO", "FAIRY NO", d.minutes, d.name, d.first, d.last, d.port, "38400", "0",
               d.fossil, "none", "CLEAN MODE OFF"});
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs the test process's current directory elsewhere for a while.
struct InDirectory {
  std::string before;
  explicit InDirectory(const std::string& dir) {
    std::array<char, 4096> path{};
    if (::getcwd(path.data(), path.size()) != nullptr) before = path.data();
    if (::chdir(dir.c_str()) != 0) std::perror("chdir");
  }
  ~InDirectory() {
    if (!before.empty() && ::chdir(before.c_str()) != 0) std::perror("chdir");
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
};

// How a child process ended.
struct ChildEnd {
  int exitCode = -1;  // -1 when it was killed
  int signal = 0;
  bool stuck = false;  // still running at the limit of WaitChildFor, and killed
};

inline ChildEnd WaitChild(pid_t pid) {
  int status = 0;
  ChildEnd end;
  if (::waitpid(pid, &status, 0) != pid) return end;
  if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

// WaitChild for a child that might never end by itself (a wait that spins,
// an open that blocks): one still running after `limitMs` is killed and
// counts as stuck.  The limit is a bound for a fault, never a measure: a
// child that works ends long before it.
inline ChildEnd WaitChildFor(pid_t pid, int limitMs) {
  for (int waited = 0; waited < limitMs; waited += 10) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ChildEnd end;
      if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
      return end;
    }
    if (done < 0) return ChildEnd{};
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ChildEnd end = WaitChild(pid);
  end.stuck = true;
  return end;
}

// Starts `body` in a child process (another node, or a program that dies);
// the child ends with exit code 0 when `body` returns.  Assertions belong
// in the parent: the child's never reach the test.
template <class Body>
pid_t StartChild(Body body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(stdout);
    ::_exit(0);
  }
  return pid;
}

template <class Body>
ChildEnd RunChild(Body body) {
  return WaitChild(StartChild(body));
}

// How a bounded child run ended, with what it wrote on standard error (the
// run-time error report).
struct BoundedRun {
  ChildEnd end;
  std::string err;
};

// RunChild for a body that might never end by itself: it runs at most
// `limitMs` (WaitChildFor) and its standard error is collected.
template <class Body>
BoundedRun RunChildFor(int limitMs, Body body) {
  BoundedRun run;
  int err[2];
  if (::pipe(err) != 0) return run;
  pid_t pid = StartChild([&] {
    ::close(err[0]);
    ::dup2(err[1], 2);
    ::close(err[1]);
    body();
  });
  ::close(err[1]);
  ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);
  auto drain = [&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) run.err.append(buffer, static_cast<std::size_t>(n));
  };
  int waited = 0;
  for (; waited < limitMs; waited += 10) {
    drain();
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) run.end.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) run.end.signal = WTERMSIG(status);
      break;
    }
    if (done < 0) break;
    ::usleep(10000);
  }
  if (waited >= limitMs) {
    ::kill(pid, SIGKILL);
    run.end = WaitChild(pid);
    run.end.stuck = true;
  }
  drain();
  ::close(err[0]);
  return run;
}
