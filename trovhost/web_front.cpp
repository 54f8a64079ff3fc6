// The web front (web_front.h): the connection's process, the page's files
// and the call's bridge, on Boost.Beast.
#include "trovhost/web_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "trovhost/host_session.h"
#include "trovhost/trovhost.h"
#include "trovhost/web_routes.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr std::array kPageFiles{
    WebPageFile{"/", "index.html", "text/html; charset=utf-8"},
    WebPageFile{"/index.html", "index.html", "text/html; charset=utf-8"},
    WebPageFile{"/trov.js", "trov.js", "text/javascript; charset=utf-8"},
    WebPageFile{"/trov.css", "trov.css", "text/css; charset=utf-8"},
    WebPageFile{"/xterm/xterm.js", "xterm/xterm.js", "text/javascript; charset=utf-8"},
    WebPageFile{"/xterm/xterm.css", "xterm/xterm.css", "text/css; charset=utf-8"},
    WebPageFile{"/xterm/addon-fit.js", "xterm/addon-fit.js", "text/javascript; charset=utf-8"},
};

// The connection's process holds this end of the front's pipe while it
// waits for a request (web_front.h).
int waitingFdOfConnection = -1;

// The words the page shows when the bridge has no better ones (the call's
// process ended without saying how).
constexpr const char* kEndedWords = "The call has ended.";
// How long the bridge waits for the call's process to say how it ended.
constexpr int kEndWordsWaitMs = 5000;
// The most of a close reason a WebSocket close frame carries.
constexpr std::size_t kCloseReasonMost = 120;

std::string PeerText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> port{};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host.data(), host.size(), port.data(), port.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::string(host.data()) + ":" + port.data();
}

void RunPending(net::io_context& context) {
  context.restart();
  context.run();
}

// A page's file, read under the rules for every file the host opens: no
// link followed, no FIFO waited on, a regular file on the descriptor, a
// bounded read.
std::optional<std::string> ReadPageFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string data;
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ReadStartOf(fd, kWebFileLimit, data) &&
                  data.size() <= kWebFileLimit;
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

// ---- the call's bridge ----

struct Bridge {
  websocket::stream<beast::tcp_stream>& ws;
  net::posix::stream_descriptor line;
  int endFd = -1;  // the pipe on which the call's process says how it ended
  beast::flat_buffer fromPage;
  std::array<char, 4096> fromLine{};
  bool closing = false;
};

// The call's process said how the call ended ("CODE WORDS"), or nothing.
WebCallEnd EndOfCall(int endFd) {
  WebCallEnd end{kWebCloseEnded, kEndedWords};
  std::string said;
  const std::int64_t deadline = NowMs() + kEndWordsWaitMs;
  while (said.size() < kCloseReasonMost + 8) {
    pollfd waiting{endFd, POLLIN, 0};
    const std::int64_t left = deadline - NowMs();
    if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
    std::array<char, 256> chunk{};
    const ssize_t got = ::read(endFd, chunk.data(), chunk.size());
    if (got <= 0) break;
    said.append(chunk.data(), static_cast<std::size_t>(got));
  }
  const std::size_t space = said.find(' ');
  if (space == std::string::npos) return end;
  const std::optional<long> code = WholeNumber(said.substr(0, space), 1000, 4999);
  if (!code) return end;
  end.code = static_cast<int>(*code);
  end.reason = said.substr(space + 1, kCloseReasonMost);
  return end;
}

void CloseWith(Bridge& b, int code, const std::string& words) {
  if (b.closing) return;
  b.closing = true;
  beast::error_code ignored;
  b.line.close(ignored);
  websocket::close_reason reason(static_cast<websocket::close_code>(code), words.substr(0, kCloseReasonMost));
  b.ws.async_close(reason, [](beast::error_code) {});
}

void ReadPage(Bridge& b);

void ReadLine(Bridge& b) {
  b.line.async_read_some(net::buffer(b.fromLine), [&b](beast::error_code ec, std::size_t got) {
    if (b.closing) return;
    if (ec) {  // the call is over: the page is told how
      const WebCallEnd end = EndOfCall(b.endFd);
      CloseWith(b, end.code, end.reason);
      return;
    }
    b.ws.async_write(net::buffer(b.fromLine.data(), got), [&b](beast::error_code written, std::size_t) {
      if (written) {
        b.closing = true;
        beast::error_code ignored;
        b.line.close(ignored);
        return;
      }
      ReadLine(b);
    });
  });
}

void ReadPage(Bridge& b) {
  b.ws.async_read(b.fromPage, [&b](beast::error_code ec, std::size_t) {
    if (ec) {  // the page is gone, or broke the rules (Beast has closed with the code that says which)
      b.closing = true;
      beast::error_code ignored;
      b.line.close(ignored);  // the call sees its caller hang up
      return;
    }
    if (!b.ws.got_text()) {
      CloseWith(b, static_cast<int>(websocket::close_code::unknown_data), "Keys come as text messages.");
      return;
    }
    net::async_write(b.line, b.fromPage.data(), [&b](beast::error_code written, std::size_t got) {
      b.fromPage.consume(got);
      if (written || b.closing) return;
      ReadPage(b);
    });
  });
}

// Pumps the call's bytes both ways until either side ends.
void RunBridge(net::io_context& context, websocket::stream<beast::tcp_stream>& ws, int lineFd, int endFd) {
  Bridge b{ws, net::posix::stream_descriptor(context, lineFd), endFd, {}, {}, false};
  ws.binary(true);  // the call's bytes are UTF-8 cut anywhere: the page's terminal joins them
  ReadPage(b);
  ReadLine(b);
  RunPending(context);
}

}  // namespace

// ---- the page's files ----

const WebPageFile* FindWebPageFile(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const WebPageFile& file : kPageFiles) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::string WebFilesFolder(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::array<char, 4096> self{};
  const ssize_t got = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  std::string dir = got > 0 ? std::string(self.data(), static_cast<std::size_t>(got)) : std::string();
  dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  const std::string beside = dir + "/web";
  struct stat info {};
  if (::stat((beside + "/index.html").c_str(), &info) == 0) return beside;
  return dir + "/../share/trovhost/web";
}

// ---- answers ----

bool WebAnswer(WebExchange& exchange, WebResponse&& response) {
  response.set(http::field::server, "trovhost");
  response.set("X-Content-Type-Options", "nosniff");
  response.prepare_payload();
  beast::error_code ec;
  exchange.stream.expires_after(std::chrono::milliseconds(kWebAnswerMs));
  http::async_write(exchange.stream, response, [&ec](beast::error_code e, std::size_t) { ec = e; });
  RunPending(exchange.context);
  return !ec;
}

bool WebAnswerText(WebExchange& exchange, http::status status, std::string text) {
  WebResponse response{status, exchange.request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(exchange.request.keep_alive());
  response.body() = std::move(text) + "\n";
  return WebAnswer(exchange, std::move(response));
}

void WebStopWaiting() {
  if (waitingFdOfConnection >= 0) ::close(waitingFdOfConnection);
  waitingFdOfConnection = -1;
}

namespace {

// After an answer: another request when the client keeps the connection.
WebNext AfterAnswer(const WebExchange& exchange, bool answered) {
  return answered && exchange.request.keep_alive() ? WebNext::kAnotherRequest : WebNext::kClose;
}

}  // namespace

WebNext PageRoute(WebExchange& exchange) {
  const WebRequest& request = exchange.request;
  const bool head = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !head) {
    return AfterAnswer(exchange,
                       WebAnswerText(exchange, http::status::method_not_allowed, "Only GET is answered here."));
  }
  const WebPageFile* file = FindWebPageFile(std::string_view(request.target().data(), request.target().size()));
  std::optional<std::string> data;
  if (file != nullptr) data = ReadPageFile(WebFilesFolder(exchange.front.files) + "/" + std::string(file->file));
  if (!data) {
    if (file != nullptr) HostLog("web: the page's file " + std::string(file->file) + " cannot be read");
    return AfterAnswer(exchange, WebAnswerText(exchange, http::status::not_found, "Not found."));
  }
  WebResponse response{http::status::ok, request.version()};
  response.set(http::field::content_type, std::string(file->type));
  response.set(http::field::cache_control, "no-cache");
  // Only the page's own files; xterm.js sets its cells' styles inline.
  response.set("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(*data);
  if (head) {
    response.content_length(response.body().size());
    response.body().clear();
  }
  return WebAnswer(exchange, std::move(response)) && request.keep_alive() ? WebNext::kAnotherRequest : WebNext::kClose;
}

WebNext CallRoute(WebExchange& exchange) {
  if (!websocket::is_upgrade(exchange.request)) {
    (void)WebAnswerText(exchange, http::status::upgrade_required, "The call is a WebSocket.");
    return WebNext::kClose;
  }
  if (exchange.front.runCall == nullptr) {  // a front that takes no calls (the fuzz target's)
    (void)WebAnswerText(exchange, http::status::service_unavailable, "No calls are taken here.");
    return WebNext::kClose;
  }
  WebStopWaiting();
  websocket::stream<beast::tcp_stream> ws(std::move(exchange.stream));
  // The WebSocket keeps its own times (below); the request's would end the
  // call when they ran out.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
  // A page that vanished without closing (a machine asleep, a cable out)
  // answers no ping: its call ends as a hang-up.
  timeout.idle_timeout = std::chrono::seconds(60);
  timeout.keep_alive_pings = true;
  ws.set_option(timeout);
  ws.read_message_max(kWebMessageLimit);
  beast::error_code ec;
  ws.async_accept(exchange.request, [&ec](beast::error_code e) { ec = e; });
  RunPending(exchange.context);
  if (ec) return WebNext::kClose;

  std::array<int, 2> pair{-1, -1};
  std::array<int, 2> endPipe{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0 ||
      ::pipe2(endPipe.data(), O_CLOEXEC) != 0) {
    HostLog("web: no line can be made for a caller from " + exchange.peer + ": " + std::strerror(errno));
    ws.close(websocket::close_reason(websocket::close_code::try_again_later, "The BBS cannot take calls just now."),
             ec);
    return WebNext::kClose;
  }
  exchange.context.notify_fork(net::execution_context::fork_prepare);
  const pid_t bridge = ::fork();
  if (bridge == 0) {
    exchange.context.notify_fork(net::execution_context::fork_child);
    ::close(pair[0]);
    ::close(endPipe[1]);
    RunBridge(exchange.context, ws, pair[1], endPipe[0]);
    ::close(endPipe[0]);
    return WebNext::kClose;
  }
  exchange.context.notify_fork(net::execution_context::fork_parent);
  ::close(pair[1]);
  ::close(endPipe[0]);
  if (bridge < 0) {
    ::close(pair[0]);
    ::close(endPipe[1]);
    ws.close(websocket::close_reason(websocket::close_code::try_again_later, "The BBS cannot take calls just now."),
             ec);
    return WebNext::kClose;
  }
  // The call's process lets go of the connection: the bridge has it.
  ::close(ws.next_layer().release_socket().release());
  const WebCallEnd end = exchange.front.runCall(pair[0], exchange.peer);
  const std::string said = std::to_string(end.code) + " " + end.reason;
  (void)!::write(endPipe[1], said.data(), said.size());
  ::close(endPipe[1]);
  return WebNext::kClose;
}

// ---- the listener and the connection ----

int WebListen(const WebFront& front, int backlog, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(front.port);
  if (const int error = ::getaddrinfo(front.address.c_str(), port.c_str(), &hints, &found); error != 0) {
    why = front.address + " is not a numeric address: " + ::gai_strerror(error);
    return -1;
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    ::freeaddrinfo(found);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool ok = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, backlog) == 0;
  ::freeaddrinfo(found);
  if (!ok) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string WebListenText(const WebFront& front, int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> port{};
  ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host.data(), host.size(), port.data(), port.size(),
                NI_NUMERICHOST | NI_NUMERICSERV);
  const std::string shown = address.ss_family == AF_INET6 ? "[" + std::string(host.data()) + "]" : host.data();
  return "web on " + shown + ":" + port.data() + ", page from " + WebFilesFolder(front.files);
}

void WebTurnAway(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: "
      "close\r\n\r\nThe BBS is busy.\n";
  (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void RunWebConnection(int fd, const WebFront& front, int waitingFd) {
  waitingFdOfConnection = waitingFd;
  const std::string peer = PeerText(fd);
  net::io_context context;
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength);
  const net::ip::tcp protocol = own.ss_family == AF_INET6 ? net::ip::tcp::v6() : net::ip::tcp::v4();
  beast::tcp_stream stream(net::ip::tcp::socket(context, protocol, fd));
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (int requests = 0; requests < kWebRequestsMost; ++requests) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kWebHeaderLimit);
    parser.body_limit(kWebBodyLimit);
    stream.expires_after(std::chrono::milliseconds(kWebRequestMs));
    http::async_read(stream, buffer, parser, [&ec](beast::error_code e, std::size_t) { ec = e; });
    RunPending(context);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset) {
      break;
    }
    WebRequest request = parser.release();
    WebExchange exchange{request, stream, front, context, peer};
    if (ec) {  // a request that is none: too long, malformed
      const bool tooLong = ec == http::error::header_limit || ec == http::error::body_limit;
      request.keep_alive(false);
      (void)WebAnswerText(exchange, tooLong ? http::status::payload_too_large : http::status::bad_request,
                          tooLong ? "The request is too long." : "The request is not one.");
      break;
    }
    const WebRoute* route = FindWebRoute(std::string_view(request.target().data(), request.target().size()));
    if (route == nullptr) {
      request.keep_alive(false);
      (void)WebAnswerText(exchange, http::status::not_found, "Not found.");
      break;
    }
    if (route->handler(exchange) != WebNext::kAnotherRequest) break;
  }
  WebStopWaiting();
  if (stream.socket().is_open()) {
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    stream.close();
  }
}
