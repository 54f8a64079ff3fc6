// Fuzz target for RLogin's opening as a board sends it.  The first byte
// sets how the rest is cut into reads (its value is the length of each,
// 0 meaning one byte at a time); the rest is what arrives.  However the
// bytes are cut, the outcome must be the same: the same status, fields,
// reason, window size and caller's bytes.  The fields never pass their
// bounds nor hold a NUL or control byte; a done opening's player is a
// board's tag that passes the tag rule (or none) and a name without
// surrounding blanks; a failed one says why.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "trovhost/rlogin.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "rlogin_fuzz: %s\n", what);
  std::abort();
}

struct Outcome {
  RloginHandshake h;
  std::string session;
};

Outcome Feed(const std::uint8_t* bytes, std::size_t count, std::size_t cut) {
  Outcome o;
  for (std::size_t at = 0; at < count; at += cut) {
    const std::size_t n = at + cut <= count ? cut : count - at;
    o.session += RloginFeed(o.h, bytes + at, n);
  }
  return o;
}

void CheckField(const std::string& field, std::size_t most) {
  if (field.size() > most) Fail("a field past its bound");
  for (const char c : field) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte > 0x7E) Fail("a control or 8-bit byte in a field");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = input[0] == 0 ? 1 : input[0];
  const std::uint8_t* received = input + 1;
  const std::size_t count = size - 1;
  const Outcome whole = Feed(received, count, count == 0 ? 1 : count);
  const Outcome pieces = Feed(received, count, cut);
  const RloginHandshake& a = whole.h;
  const RloginHandshake& b = pieces.h;
  if (a.status != b.status || a.clientUser != b.clientUser || a.serverUser != b.serverUser ||
      a.terminal != b.terminal || a.failure != b.failure || a.rows != b.rows || a.columns != b.columns ||
      a.controlAt != b.controlAt) {
    Fail("the outcome depends on how the bytes are cut");
  }
  if (whole.session != pieces.session) Fail("the caller's bytes depend on how they are cut");
  CheckField(a.clientUser, kRloginUserMax);
  CheckField(a.serverUser, kRloginUserMax);
  CheckField(a.terminal, kRloginTerminalMax);
  if ((a.status == RloginStatus::kFailed) == a.failure.empty()) Fail("a failure without a reason, or the reverse");
  if (a.status != RloginStatus::kDone && !whole.session.empty()) Fail("caller's bytes before the opening is done");
  if (whole.session.size() > count) Fail("more caller's bytes than arrived");
  if (a.status == RloginStatus::kMore && RloginIncomplete(a, true).empty()) Fail("no word for a cut-off opening");
  if (a.status == RloginStatus::kDone) {
    const RloginPlayer who = RloginWho(a);
    if (who.failure.empty()) {
      if (!who.board.empty() && !ValidBoardTag(who.board)) Fail("a board's tag past the tag rule");
      if (who.name.empty() || who.name.front() == ' ' || who.name.back() == ' ') Fail("a name with blanks around");
    } else if (!who.board.empty() && !ValidBoardTag(who.board)) {
      Fail("a refused tag kept");
    }
    (void)AnsiBbsTerminalType(RloginTerminalType(a));
  }
  return 0;
}
