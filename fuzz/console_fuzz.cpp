// Fuzz target for what the sysop's console takes from its page: the
// WebSocket's text messages.  The input is cut into messages at each
// newline; the first byte says whether the session starts admitted (odd)
// or must first give the secret (even).  Whatever arrives: a session that
// is not admitted answers nothing and closes, unless the message is the
// secret itself; every answer is one JSON object in valid UTF-8 (a
// WebSocket's text must be), without a raw control byte; a close's reason
// fits a WebSocket's close frame.  Changes to players ("set") are left
// out: they run `trovhost set` as a process of its own, which the console's
// tests cover.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trovhost/web_console.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "console_fuzz: %s: %s\n", what, text.c_str());
  std::abort();
}

const std::string kSecret(64, '7');

bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80         ? 1
                               : (byte >> 5) == 6  ? 2
                               : (byte >> 4) == 14 ? 3
                               : (byte >> 3) == 30 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    }
    i += length;
  }
  return true;
}

void Check(const ConsoleOut& out, bool admittedBefore, const std::string& message) {
  if (!admittedBefore && !out.close && message != "auth " + kSecret) Fail("let in without the secret", message);
  if (!admittedBefore && !out.texts.empty() && message != "auth " + kSecret)
    Fail("answered before the secret", message);
  if (out.reason.size() > 120) Fail("a close reason too long", out.reason);
  for (const std::string& text : out.texts) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') Fail("not one JSON object", text);
    if (!ValidUtf8(text)) Fail("not UTF-8", text);
    for (const char c : text) {
      if (static_cast<unsigned char>(c) < 0x20) Fail("a raw control byte", text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ConsoleSession session;
  session.dir = "/nonexistent/trov-console-fuzz";  // the lists' reads fail at once
  session.secret = kSecret;
  session.hostProgram = "/bin/false";
  session.admitted = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t at = 0;
  while (at <= input.size()) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    const std::string message(input.substr(at, end - at));
    at = end + 1;
    if (message.starts_with("set")) continue;
    const bool admitted = session.admitted;
    ConsoleOut out;
    ConsoleReceive(session, message, out);
    Check(out, admitted, message);
    if (out.close) break;
  }
  ConsoleEnd(session);
  return 0;
}
