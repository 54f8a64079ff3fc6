// Telnet: the session start, the receive state machine (data, commands,
// negotiation, skipped subnegotiation) and the output encoding.  One byte
// at a time, so a sequence split across reads costs nothing but the state
// kept between calls.
#include "platform/lines/telnet.h"

#include "platform/dos/ascii.h"

namespace {

// What we agree to: we echo and we suppress go-ahead; the peer may suppress
// go-ahead.  Everything else is refused (binary mode included: the line's
// Enter rules are those of a text terminal).
bool WeAccept(std::uint8_t option) { return option == kTelnetOptionEcho || option == kTelnetOptionSga; }
bool PeerMayDo(std::uint8_t option) { return option == kTelnetOptionSga; }

void Answer(TelnetOptionState& state, TelnetStep& step, std::uint8_t verb, std::uint8_t option) {
  if (state.answers >= kTelnetAnswerBudget) return;  // a peer that keeps on asking gets silence
  ++state.answers;
  step.reply = {kTelnetIac, verb, option};
  step.replyLength = 3;
}

// The peer says what it will or will not do (WILL/WONT): our DO/DONT side.
void PeerOffers(TelnetOptionState& state, TelnetStep& step, bool will, std::uint8_t option) {
  switch (state.him) {
    case TelnetQ::kNo:
      if (!will) break;  // already off: no answer, or two sides would echo each other forever
      if (PeerMayDo(option)) {
        state.him = TelnetQ::kYes;
        Answer(state, step, kTelnetDo, option);
      } else {
        Answer(state, step, kTelnetDont, option);
      }
      break;
    case TelnetQ::kYes:
      if (will) break;  // already on
      state.him = TelnetQ::kNo;
      Answer(state, step, kTelnetDont, option);
      break;
    case TelnetQ::kWantNo:  // our DONT answered (a WILL here contradicts it; off either way)
      state.him = TelnetQ::kNo;
      break;
    case TelnetQ::kWantYes:  // our DO answered
      state.him = will ? TelnetQ::kYes : TelnetQ::kNo;
      break;
  }
}

// The peer asks us to perform an option or to stop (DO/DONT): our WILL/WONT side.
void PeerAsks(TelnetOptionState& state, TelnetStep& step, bool doIt, std::uint8_t option) {
  switch (state.us) {
    case TelnetQ::kNo:
      if (!doIt) break;
      if (WeAccept(option)) {
        state.us = TelnetQ::kYes;
        Answer(state, step, kTelnetWill, option);
      } else {
        Answer(state, step, kTelnetWont, option);
      }
      break;
    case TelnetQ::kYes:
      if (doIt) break;
      state.us = TelnetQ::kNo;
      Answer(state, step, kTelnetWont, option);
      break;
    case TelnetQ::kWantNo:
      state.us = TelnetQ::kNo;
      break;
    case TelnetQ::kWantYes:  // our WILL answered
      state.us = doIt ? TelnetQ::kYes : TelnetQ::kNo;
      break;
  }
}

// A data byte, with the Enter rules of a network virtual terminal.
TelnetStep Data(Telnet& session, std::uint8_t byte) {
  TelnetStep step;
  const bool afterCr = session.afterCr;
  session.afterCr = false;
  if (afterCr && (byte == kNul || byte == kLf)) return step;  // the rest of an Enter already given
  step.hasData = true;
  step.data = byte == kLf ? kCr : byte;  // a bare LF is an Enter too
  session.afterCr = byte == kCr;
  return step;
}

TelnetStep Command(Telnet& session, std::uint8_t byte) {
  TelnetStep step;
  session.parse = TelnetParse::kData;
  switch (byte) {
    case kTelnetIac:  // IAC IAC: a data 0xFF
      session.afterCr = false;
      step.hasData = true;
      step.data = kTelnetIac;
      break;
    case kTelnetWill:
    case kTelnetWont:
    case kTelnetDo:
    case kTelnetDont:
      session.verb = byte;
      session.parse = TelnetParse::kOption;
      break;
    case kTelnetSb:  // a subnegotiation: nothing we asked for, skipped to IAC SE
      session.parse = TelnetParse::kSub;
      break;
    default:  // NOP, data mark, break, interrupt, abort output, are-you-there, erase, go-ahead: dropped
      break;
  }
  return step;
}

}  // namespace

std::size_t TelnetStart(Telnet& session, std::array<std::uint8_t, kTelnetOpeningLength>& out) {
  session = Telnet{};
  session.options[kTelnetOptionEcho].us = TelnetQ::kWantYes;
  session.options[kTelnetOptionSga].us = TelnetQ::kWantYes;
  session.options[kTelnetOptionSga].him = TelnetQ::kWantYes;
  out = {kTelnetIac, kTelnetWill, kTelnetOptionEcho,  //
         kTelnetIac, kTelnetWill, kTelnetOptionSga,   //
         kTelnetIac, kTelnetDo,   kTelnetOptionSga};
  return out.size();
}

TelnetStep TelnetFeed(Telnet& session, std::uint8_t byte) {
  switch (session.parse) {
    case TelnetParse::kData:
      if (byte != kTelnetIac) return Data(session, byte);
      session.parse = TelnetParse::kCommand;
      return {};
    case TelnetParse::kCommand:
      return Command(session, byte);
    case TelnetParse::kOption: {
      TelnetStep step;
      session.parse = TelnetParse::kData;
      TelnetOptionState& state = session.options[byte];
      if (session.verb == kTelnetWill || session.verb == kTelnetWont) {
        PeerOffers(state, step, session.verb == kTelnetWill, byte);
      } else {
        PeerAsks(state, step, session.verb == kTelnetDo, byte);
      }
      return step;
    }
    case TelnetParse::kSub:
      if (byte == kTelnetIac) session.parse = TelnetParse::kSubCommand;
      return {};
    case TelnetParse::kSubCommand:
      if (byte == kTelnetSe) {
        session.parse = TelnetParse::kData;
      } else if (byte == kTelnetIac) {
        session.parse = TelnetParse::kSub;  // an escaped 0xFF inside the subnegotiation
      } else {
        // Any other command ends a subnegotiation the peer never closed,
        // rather than swallowing the rest of the session.
        return Command(session, byte);
      }
      return {};
  }
  return {};
}

std::size_t TelnetEncode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t room,
                         std::size_t& consumed) {
  std::size_t written = 0;
  consumed = 0;
  while (consumed < count) {
    const std::uint8_t byte = in[consumed];
    const std::size_t need = byte == kTelnetIac ? 2 : 1;
    if (written + need > room) break;
    out[written++] = byte;
    if (byte == kTelnetIac) out[written++] = kTelnetIac;
    ++consumed;
  }
  return written;
}
