// Runs the real program for a caller on its standard input and output (the
// line behind COM1 by default): the caller's keys are written at once and
// the line stays open until the program ends, so the door never sees the
// caller hang up in the middle.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

struct CallerRun {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

inline CallerRun StartCaller(const std::string& dir, const std::vector<std::string>& args, const std::string& keys,
                             const std::vector<std::string>& env = {}, const char* program = TROV_PROGRAM) {
  int in[2], out[2], err[2];
  CallerRun run;
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("TROV_CONSOLE", "none", 1);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  run.pid = pid;
  run.in = in[1];
  run.out = out[0];
  run.err = err[0];
  (void)!write(run.in, keys.data(), keys.size());
  return run;
}

// Collects what the program sent and how it ended.  A program still running
// after `limitMs` is killed (the test then fails on its exit).
inline ProgramRun FinishCaller(CallerRun& run, int limitMs = 30000) {
  ProgramRun result;
  auto start = std::chrono::steady_clock::now();
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{run.out, POLLIN, 0}, {run.err, POLLIN, 0}};
    int ready = poll(fds, 2, 100);
    if (ready > 0) {
      char buffer[4096];
      if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
        ssize_t n = read(run.out, buffer, sizeof buffer);
        if (n > 0) result.out.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0) outOpen = false;
      }
      if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
        ssize_t n = read(run.err, buffer, sizeof buffer);
        if (n > 0) result.err.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0) errOpen = false;
      }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() > limitMs) {
      kill(run.pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  waitpid(run.pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  for (int fd : {run.in, run.out, run.err}) close(fd);
  run = CallerRun{};
  return result;
}

inline ProgramRun RunCaller(const std::string& dir, const std::vector<std::string>& args, const std::string& keys,
                            const std::vector<std::string>& env = {}) {
  CallerRun run = StartCaller(dir, args, keys, env);
  return FinishCaller(run);
}
