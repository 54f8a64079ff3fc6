// The sysop's console on the web front: the route of "/console"
// (web_routes.h), its page and its WebSocket (web_console.h).
//
//   /console, /console/console.js, /console/console.css
//                  the page: no data and no secret in it, the same for all
//   /console/ws    the console's WebSocket; its Origin must be the page's
//                  own (ConsoleOriginAllowed), else 403 before any upgrade
//   anything else under /console: 403
#pragma once

#include "trovhost/web_routes.h"

WebNext ConsoleRoute(WebExchange& exchange);
