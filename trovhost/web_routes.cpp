// The web front's route table (web_routes.h).
#include "trovhost/web_routes.h"

#include <array>

#include "trovhost/web_console_route.h"

namespace {

// First match wins: the more particular paths before "/".
constexpr std::array kRoutes{
    WebRoute{"/call", CallRoute},
    WebRoute{"/console", ConsoleRoute},
    WebRoute{"/", PageRoute},
};

}  // namespace

std::span<const WebRoute> WebRoutes() { return kRoutes; }

bool WebPathMatches(std::string_view target, std::string_view prefix) {
  if (prefix == "/") return target.starts_with('/');
  if (!target.starts_with(prefix)) return false;
  const std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?';
}

const WebRoute* FindWebRoute(std::string_view target) {
  for (const WebRoute& route : kRoutes) {
    if (WebPathMatches(target, route.prefix)) return &route;
  }
  return nullptr;
}
