// The web front's routes: which part of the front answers a request, by
// the start of its path.  Each request is read (bounded in size and time)
// by the front in the connection's own process (web_front.h) and handed to
// the first route whose prefix its path starts with; a route answers it on
// the connection (WebAnswer, or a WebSocket upgrade of its own) and says
// whether the connection may carry another request.
//
// Adding a part (the sysop's console, say): a handler of the WebHandler
// kind in a file of its own, and one line in the table in web_routes.cpp.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <span>
#include <string>
#include <string_view>

struct WebFront;

using WebRequest = boost::beast::http::request<boost::beast::http::string_body>;
using WebResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One request on its connection, as a route gets it.
struct WebExchange {
  const WebRequest& request;
  boost::beast::tcp_stream& stream;  // the connection (its io_context is run by the route's own waits)
  const WebFront& front;             // the front's settings (the page's files, the call's runner)
  boost::asio::io_context& context;  // the connection's: a route runs it to wait for its own operations
  std::string peer;                  // the caller's address, for the log
};

// What a route says of the connection once it has answered.
enum class WebNext {
  kAnotherRequest,  // the connection may carry another request (keep-alive)
  kClose,           // the connection is done (an upgrade ran on it, an error)
};

using WebHandler = WebNext (*)(WebExchange& exchange);

struct WebRoute {
  std::string_view prefix;  // "/call" matches "/call" and "/call?..." and "/call/..."; "/" matches all
  WebHandler handler;
};

// The table, first match wins; the page's files come last ("/").
std::span<const WebRoute> WebRoutes();
// The route for a request target (its path, without the query), nullptr
// when none (the table's last route takes every path, so never, as built).
const WebRoute* FindWebRoute(std::string_view target);
// True when `target`'s path is `prefix` or starts with it followed by '/'
// or a query ('?'); "/" takes every path.
bool WebPathMatches(std::string_view target, std::string_view prefix);

// Sends `response` (its Content-Length set here) within the front's
// answer time; false when the connection is gone or too slow to take it.
bool WebAnswer(WebExchange& exchange, WebResponse&& response);
// The connection no longer waits for a request: a route that keeps it
// open for long (a call, a live view) says so first, so the front does not
// count it among the connections that wait (web_front.h).
void WebStopWaiting();
// A short plain-text answer with `status` (404, 400, 405...).
bool WebAnswerText(WebExchange& exchange, boost::beast::http::status status, std::string text);

// The routes of the front's own (web_front.cpp).
WebNext PageRoute(WebExchange& exchange);  // the page's files
WebNext CallRoute(WebExchange& exchange);  // a caller's WebSocket: one call
