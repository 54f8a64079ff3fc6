// The sysop's console on the web front (web_console_route.h): the page's
// files, and its WebSocket served in the connection's own process until the
// page leaves.
#include "trovhost/web_console_route.h"

#include <poll.h>

#include <array>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "platform/console/screen_share.h"
#include "trovhost/trovhost.h"
#include "trovhost/web_console.h"
#include "trovhost/web_front.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

namespace {

// How often the watched node's socket is looked at: the screen's own frame
// interval, so nothing waits longer than a frame would.
constexpr std::chrono::milliseconds kWatchPollMs{kShareFrameMs};
// A page that answers no ping for this long is gone.
constexpr std::chrono::seconds kIdleSeconds{60};
// While this much waits to go to a page that is slow to take it, the
// watched screen is not read: the node keeps only its latest frame for a
// watcher that does not read, so the page gets that one once it catches up.
constexpr std::size_t kQueuedBytesMost = 64 * 1024;
// The most a close's reason may hold (the WebSocket's limit is 123 bytes).
constexpr std::size_t kReasonBytes = 120;

struct ConsoleFile {
  std::string_view path;
  std::string_view file;
  std::string_view type;
};
constexpr std::array<ConsoleFile, 4> kFiles = {{
    {"/console", "console.html", "text/html; charset=utf-8"},
    {"/console/", "console.html", "text/html; charset=utf-8"},
    {"/console/console.js", "console.js", "text/javascript; charset=utf-8"},
    {"/console/console.css", "console.css", "text/css; charset=utf-8"},
}};

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The console's page may not be framed by another page, nor tell another
// site where it was.
void SetGuards(WebResponse& response) {
  response.set(http::field::cache_control, "no-store");
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Frame-Options", "DENY");
  response.set("Content-Security-Policy",
               "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; "
               "base-uri 'none'; form-action 'none'");
  response.set("X-Content-Type-Options", "nosniff");
}

WebNext Refuse(WebExchange& exchange, const std::string& why) {
  return WebAnswerText(exchange, http::status::forbidden, why + "\n") ? WebNext::kAnotherRequest : WebNext::kClose;
}

WebNext ServeFile(WebExchange& exchange, const ConsoleFile& file) {
  const WebRequest& request = exchange.request;
  if (request.method() != http::verb::get && request.method() != http::verb::head)
    return WebAnswerText(exchange, http::status::method_not_allowed, "only GET\n") ? WebNext::kAnotherRequest
                                                                                   : WebNext::kClose;
  std::string data;
  const std::string path = WebFilesFolder(exchange.front.files) + "/" + std::string(file.file);
  if (ReadHostFile(path, kWebFileLimit, ReadLinks::kFollow, data) != ReadResult::kRead)
    return WebAnswerText(exchange, http::status::not_found, "the console's page is not installed\n")
               ? WebNext::kAnotherRequest
               : WebNext::kClose;
  WebResponse response{http::status::ok, request.version()};
  response.set(http::field::content_type, std::string(file.type));
  SetGuards(response);
  response.keep_alive(request.keep_alive());
  if (request.method() == http::verb::get) response.body() = std::move(data);
  return WebAnswer(exchange, std::move(response)) && request.keep_alive() ? WebNext::kAnotherRequest : WebNext::kClose;
}

// One console WebSocket: requests read one at a time and answered in
// order, the watched node's screen sent as it changes, every write queued
// behind the one before (one write at a time, as the stream allows).
class ConsoleSocket : public std::enable_shared_from_this<ConsoleSocket> {
 public:
  ConsoleSocket(beast::tcp_stream& stream, ConsoleSession session)
      : ws_(stream),
        timer_(stream.get_executor()),
        signals_(stream.get_executor(), SIGTERM, SIGHUP, SIGINT),
        session_(std::move(session)) {}

  void Start(const WebRequest& request) {
    ws_.read_message_max(kWebMessageLimit);
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = kIdleSeconds;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
      if (!error) self->Read();
    });
    // The front ends its connections' processes at its shutdown: the page
    // is told so at once, in words, rather than cut off.
    signals_.async_wait([self = shared_from_this()](beast::error_code error, int) {
      if (error || self->closing_) return;
      ConsoleOut out;
      out.close = true;
      out.reason = "the front is shutting down";
      self->code_ = websocket::close_code::going_away;
      self->Deliver(out);
    });
  }

  ~ConsoleSocket() { ConsoleEnd(session_); }

 private:
  struct Out {
    std::string data;
    bool binary;
  };

  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->Stop();
      ConsoleOut out;
      if (self->ws_.got_text()) {
        const std::string message = beast::buffers_to_string(self->in_.data());
        ConsoleReceive(self->session_, message, out);
      } else {
        out.close = true;
        out.reason = "the console takes text messages only";
      }
      self->in_.consume(self->in_.size());
      self->Deliver(out);
      self->Watch();
      if (!self->closing_) self->Read();
    });
  }

  // While a node is watched, its socket is looked at every frame interval.
  void Watch() {
    if (ConsoleWatchFd(session_) < 0 || watching_ || closing_) return;
    watching_ = true;
    timer_.expires_after(kWatchPollMs);
    timer_.async_wait([self = shared_from_this()](beast::error_code error) {
      self->watching_ = false;
      if (error || self->closing_) return;
      const int fd = ConsoleWatchFd(self->session_);
      if (fd < 0) return;
      pollfd ready{fd, POLLIN, 0};
      if (self->QueuedBytes() < kQueuedBytesMost && ::poll(&ready, 1, 0) > 0) {
        ConsoleOut out;
        ConsoleWatchReadable(self->session_, out);
        self->Deliver(out);
      }
      self->Watch();
    });
  }

  std::size_t QueuedBytes() const {
    std::size_t bytes = 0;
    for (const Out& o : queue_) bytes += o.data.size();
    return bytes;
  }

  void Deliver(ConsoleOut& out) {
    for (std::string& text : out.texts) queue_.push_back({std::move(text), false});
    if (!out.screen.empty()) queue_.push_back({std::move(out.screen), true});
    if (out.close) {
      closing_ = true;
      reason_ = out.reason.substr(0, kReasonBytes);
    }
    Write();
  }

  void Write() {
    if (writing_) return;
    if (queue_.empty()) {
      if (closing_ && !closed_) {
        closed_ = true;
        writing_ = true;
        timer_.cancel();
        signals_.cancel();
        ws_.async_close(websocket::close_reason(code_, reason_),
                        [self = shared_from_this()](beast::error_code) { self->writing_ = false; });
      }
      return;
    }
    writing_ = true;
    ws_.binary(queue_.front().binary);
    ws_.async_write(net::buffer(queue_.front().data),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->writing_ = false;
                      self->queue_.pop_front();
                      if (error) return self->Stop();
                      self->Write();
                    });
  }

  void Stop() {
    closing_ = true;
    timer_.cancel();
    signals_.cancel();
    ConsoleEnd(session_);
  }

  websocket::stream<beast::tcp_stream&> ws_;
  net::steady_timer timer_;
  net::signal_set signals_;
  beast::flat_buffer in_;
  ConsoleSession session_;
  std::deque<Out> queue_;
  bool writing_ = false, watching_ = false, closing_ = false, closed_ = false;
  std::string reason_;
  websocket::close_code code_ = websocket::close_code::policy_error;  // a refusal, unless the front stops
};

WebNext ServeSocket(WebExchange& exchange) {
  const WebRequest& request = exchange.request;
  if (!websocket::is_upgrade(request)) return Refuse(exchange, "the console's WebSocket only");
  // Only the console's own page: a caller's page or another site that
  // opens this WebSocket in a sysop's browser is refused before a byte.
  if (!ConsoleOriginAllowed(View(request[http::field::origin]), View(request[http::field::host])))
    return Refuse(exchange, "refused: not the console's own page");
  // The page stays open as long as the sysop keeps it: the connection no
  // longer counts among those that wait for a request.
  WebStopWaiting();
  ConsoleSession session;
  session.secret = ConsoleSecretOfFront();
  exchange.stream.expires_never();  // the WebSocket keeps its own times
  auto socket = std::make_shared<ConsoleSocket>(exchange.stream, std::move(session));
  socket->Start(request);
  socket.reset();
  exchange.context.restart();
  exchange.context.run();
  return WebNext::kClose;
}

}  // namespace

WebNext ConsoleRoute(WebExchange& exchange) {
  const std::string_view path = PathOf(View(exchange.request.target()));
  if (path == "/console/ws") return ServeSocket(exchange);
  for (const ConsoleFile& file : kFiles) {
    if (path == file.path) return ServeFile(exchange, file);
  }
  return Refuse(exchange, "refused");
}
