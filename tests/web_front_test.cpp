// The web front's own readings of what a browser sends, before Beast's
// parser and the call: which route a path goes to, which of the page's
// files a target names, and which pages may open a call.
#include "trovhost/web_front.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "trovhost/web_routes.h"

namespace {

TEST(WebFront, APathGoesToItsRoute) {
  struct Case {
    std::string_view target;
    std::string_view prefix;  // empty: no route
  };
  const Case cases[] = {
      {"/call", "/call"},    {"/call?x=1", "/call"}, {"/call/", "/call"}, {"/caller", "/"}, {"/", "/"},
      {"/trov.js", "/"},     {"/x/../call", "/"},    {"call", ""},        {"", ""},         {"*", ""},
      {"http://h/call", ""},
  };
  for (const Case& c : cases) {
    const WebRoute* route = FindWebRoute(c.target);
    EXPECT_EQ(route == nullptr ? std::string_view() : route->prefix, c.prefix) << c.target;
  }
}

TEST(WebFront, OnlyThePagesOwnFilesAreNamed) {
  struct Case {
    std::string_view target;
    std::string_view file;  // empty: none
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"/?reload=1", "index.html"},
      {"/xterm/xterm.js", "xterm/xterm.js"},
      {"/trov.css?v=2", "trov.css"},
      {"/../trov.js", ""},
      {"/xterm/../trov.js", ""},
      {"/TROV.JS", ""},
      {"/trov.js/", ""},
      {"/player.dat", ""},
      {"/xterm/", ""},
      {"//trov.js", ""},
  };
  for (const Case& c : cases) {
    const WebPageFile* file = FindWebPageFile(c.target);
    EXPECT_EQ(file == nullptr ? std::string_view() : file->file, c.file) << c.target;
  }
}

TEST(WebFront, OnlyTheFrontsOwnPageMayCall) {
  struct Case {
    std::string_view origin;
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"https://bbs.example.org", "bbs.example.org", true},
      {"", "127.0.0.1:8080", true},  // not a browser's page
      {"http://evil.example", "127.0.0.1:8080", false},
      {"http://127.0.0.1:9090", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WebSameOrigin(c.origin, c.host), c.allowed) << c.origin << " " << c.host;
}

}  // namespace
