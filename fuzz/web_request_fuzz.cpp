// Fuzz target for what a browser sends the web front before a call: the
// bytes are one client's side of a connection (requests, one after another,
// then the end), read by the connection's own process (RunWebConnection)
// through Boost.Beast's parser, routed by the front's table and answered
// from a page folder of the target's own.  Every answer is an HTTP/1.x
// response with a status the front gives; a file is served only by one of
// the page's names; no more answers than requests; and the connection ends
// (no wait for more) once the bytes do.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "trovhost/web_front.h"
#include "trovhost/web_routes.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "web_request_fuzz: %s\n", what);
  std::abort();
}

// The page folder: each served file says its own name, so an answer's
// body tells which file it was.
std::string PageFolder() {
  static const std::string folder = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("web-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "xterm");
    for (const char* name :
         {"index.html", "trov.js", "trov.css", "xterm/xterm.js", "xterm/xterm.css", "xterm/addon-fit.js"}) {
      std::ofstream(dir / name) << "file " << name << "\n";
    }
    return dir.string();
  }();
  return folder;
}

void CheckPure(std::string_view text) {
  if (const WebPageFile* file = FindWebPageFile(text)) {
    if (!text.starts_with(file->path)) Fail("a page file found for a target that does not name it");
    if (file->file.find("..") != std::string_view::npos) Fail("a page file outside the folder");
  }
  const WebRoute* route = FindWebRoute(text);
  if ((route != nullptr) != text.starts_with('/')) Fail("a route for a target that is not a path, or none for a path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckPure(input);
  if (size > 64 * 1024) return 0;
  std::array<int, 2> pair{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return 0;
  // The whole input fits the pair's buffer: written, then the end.
  int room = 256 * 1024;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (::send(pair[0], data, size, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(size)) {
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
  }
  ::shutdown(pair[0], SHUT_WR);
  WebFront front;
  front.files = PageFolder();
  RunWebConnection(pair[1], front, -1);  // closes its end
  std::string answers;
  std::array<char, 65536> chunk{};
  for (ssize_t got = 0; (got = ::recv(pair[0], chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;) {
    answers.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(pair[0]);

  static const std::set<std::string> kStatuses{"200", "400", "404", "405", "413", "426", "503"};
  std::size_t responses = 0;
  // An answer is in the request's version: HTTP/1.0 or HTTP/1.1.
  for (std::size_t at = answers.find("HTTP/1."); at != std::string::npos; at = answers.find("HTTP/1.", at + 1)) {
    if (at != 0 && answers.compare(at - 1, 1, "\n") != 0) continue;  // inside a body
    if (answers.compare(at, 9, "HTTP/1.0 ") != 0 && answers.compare(at, 9, "HTTP/1.1 ") != 0) continue;
    ++responses;
    if (kStatuses.count(answers.substr(at + 9, 3)) == 0) Fail("a status the front does not give");
  }
  if (!answers.empty() && !answers.starts_with("HTTP/1.1 ") && !answers.starts_with("HTTP/1.0 ")) {
    Fail("an answer that is not an HTTP/1 response");
  }
  // Every request has at least a request line and an empty line.
  std::size_t ends = 0;
  for (std::size_t at = input.find("\r\n\r\n"); at != std::string::npos; at = input.find("\r\n\r\n", at + 1)) ++ends;
  if (responses > ends + 1) Fail("more answers than requests");
  return 0;
}
