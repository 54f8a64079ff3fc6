// RLogin's opening (rlogin.h).
#include "trovhost/rlogin.h"

#include <array>

namespace {

constexpr std::uint8_t kControlByte = 0xFF;
constexpr std::size_t kWindowMessageLength = 12;  // FF FF 's' 's', then rows, columns, x and y pixels

const char* FieldName(int field) {
  switch (field) {
    case 0:
      return "client user name";
    case 1:
      return "server user name";
    default:
      return "terminal type";
  }
}

std::string& Field(RloginHandshake& h) {
  return h.field == 0 ? h.clientUser : h.field == 1 ? h.serverUser : h.terminal;
}

void Fail(RloginHandshake& h, std::string why) {
  h.status = RloginStatus::kFailed;
  h.failure = std::move(why);
}

std::uint16_t Big16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

// One byte after the opening: the caller's, or part of a window-size
// message.  A message that turns out to be something else gives its
// bytes back as the caller's.
void AfterOpening(RloginHandshake& h, std::uint8_t byte, std::string& session) {
  static constexpr std::array<std::uint8_t, 4> kMagic = {kControlByte, kControlByte, 's', 's'};
  if (h.controlAt < kMagic.size() && byte != kMagic[h.controlAt]) {
    session.append(reinterpret_cast<const char*>(h.control), h.controlAt);
    h.controlAt = 0;
    if (byte != kMagic[0]) {
      session += static_cast<char>(byte);
      return;
    }
  }
  h.control[h.controlAt++] = byte;
  if (h.controlAt < kWindowMessageLength) return;
  h.rows = Big16(h.control + 4);
  h.columns = Big16(h.control + 6);
  h.controlAt = 0;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

std::string Trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string RloginFeed(RloginHandshake& h, const std::uint8_t* bytes, std::size_t count) {
  std::string session;
  for (std::size_t i = 0; i < count && h.status != RloginStatus::kFailed; ++i) {
    const std::uint8_t byte = bytes[i];
    if (h.status == RloginStatus::kDone) {
      AfterOpening(h, byte, session);
      continue;
    }
    if (h.field < 0) {
      if (byte != 0) {
        Fail(h, "this is not an RLogin opening (it does not start with a NUL)");
        break;
      }
      h.field = 0;
      continue;
    }
    if (byte == 0) {
      if (++h.field == 3) h.status = RloginStatus::kDone;
      continue;
    }
    // The fields are text: anything else is not an opening (a telnet
    // client's negotiation, a web browser's request, line noise).
    if (byte < 0x20 || byte > 0x7E) {
      Fail(h, std::string("the RLogin ") + FieldName(h.field) + " holds a control character or 8-bit byte");
      break;
    }
    std::string& field = Field(h);
    const std::size_t most = h.field == 2 ? kRloginTerminalMax : kRloginUserMax;
    if (field.size() >= most) {
      Fail(h,
           std::string("the RLogin ") + FieldName(h.field) + " is longer than " + std::to_string(most) + " characters");
      break;
    }
    field += static_cast<char>(byte);
  }
  return session;
}

std::string RloginIncomplete(const RloginHandshake& h, bool closed) {
  std::string missing = h.field < 0 ? "the opening NUL" : std::string("the end of the ") + FieldName(h.field);
  return std::string(closed ? "the connection closed" : "the RLogin opening did not arrive in time") + " before " +
         missing;
}

std::string RloginTerminalType(const RloginHandshake& h) { return h.terminal.substr(0, h.terminal.find('/')); }

bool AnsiBbsTerminalType(std::string_view type) {
  static constexpr std::array<std::string_view, 5> kAnsiBbs = {"ansi", "ansi-bbs", "pcansi", "syncterm", "cterm"};
  for (const std::string_view known : kAnsiBbs) {
    if (SameWord(type, known)) return true;
  }
  return false;
}

bool ValidBoardTag(std::string_view tag) {
  if (tag.empty() || tag.size() > kBoardTagMax) return false;
  for (const char c : tag) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.') return false;
  }
  return true;
}

RloginPlayer RloginWho(const RloginHandshake& h) {
  RloginPlayer who;
  std::string_view user = h.serverUser.empty() ? std::string_view(h.clientUser) : std::string_view(h.serverUser);
  if (user.starts_with('[')) {
    const std::size_t close = user.find(']');
    if (close == std::string_view::npos) {
      who.failure = "the board's tag has no closing bracket";
      return who;
    }
    who.board = std::string(user.substr(1, close - 1));
    if (!ValidBoardTag(who.board)) {
      who.failure = "a board's tag has 1 to " + std::to_string(kBoardTagMax) + " letters, digits, dashes or dots";
      who.board.clear();
      return who;
    }
    user.remove_prefix(close + 1);
  }
  who.name = Trimmed(user);
  if (who.name.empty()) who.failure = "the RLogin opening names no player";
  return who;
}
