// The keyboard decoder: terminal byte streams, with their arrival times, in;
// the PC key codes that KeyPressed and ReadKey give, out, each typed key
// handed to the keyboard by a wait of its own.  Every case that
// arrives in one piece is also fed split at every byte boundary and one byte
// at a time, which must not change the keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console/console.h"

namespace {

// Set while the namespace's variables are initialised, so the environment holds the value before
// the tests here run. The 1 makes setenv replace an inherited value. Nothing reads the bool; it
// only gives the lambda a place to run.
const bool kConsoleOff = [] { return setenv("TROV_CONSOLE", "none", 1) == 0; }();

constexpr std::int64_t kStart = 1'000'000;  // an arbitrary arrival time

struct Feed {
  std::string bytes;
  std::int64_t atMs;  // after kStart
};

// The number of feeds decides how CheckAll treats a case: a single feed is also replayed in
// pieces, while several feeds run once, exactly as timed.
struct KeyCase {
  const char* name;
  std::vector<Feed> feeds;
  std::string keys;  // PC codes: "\0" + scan code for an extended key
};

// Built by count because the literal "\0" alone would convert to an empty string. Ext(59), for
// example, is the two bytes 0 and 59.
std::string Ext(std::uint8_t scan) { return std::string(1, '\0') + static_cast<char>(scan); }

// The keys decoded once every wait has run out, each handed to the
// keyboard by a wait of its own.
std::string ReadAll() {
  // Each hand-over is followed by a single ReadKey, so an extended key takes two turns of the
  // loop: its 0, then its scan code. That works because KeyboardHandOver also answers true while
  // the keyboard still holds something.
  std::string keys;
  while (KeyboardHandOver(kStart + 1'000'000)) keys.push_back(static_cast<char>(ReadKey()));
  return keys;
}

std::string Decode(const std::vector<Feed>& feeds) {
  // Keys or half a sequence left by the previous case would otherwise run into this one.
  KeyboardReset();
  // Nothing is read between feeds, so an ESC whose wait has run out must be settled by the arrival
  // time of the next feed alone.
  for (const Feed& feed : feeds) KeyboardFeedTerminal(feed.bytes, kStart + feed.atMs);
  return ReadAll();
}

// Decimal codes make NUL and control bytes visible in a failure message. The unsigned loop
// variable matters for bytes above 127: "\xe1" prints as 225, not as a negative number.
std::string Printable(const std::string& keys) {
  std::string text;
  for (unsigned char ch : keys) text += std::to_string(ch) + " ";
  return text;
}

void CheckAll(const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(Decode(c.feeds)), Printable(c.keys));
    // Cases with several feeds are about their arrival times, which cutting them up would blur.
    if (c.feeds.size() != 1) continue;
    const std::string& whole = c.feeds[0].bytes;
    const std::int64_t at = c.feeds[0].atMs;
    // Both pieces are non-empty: "\x1b[A" is cut after 1 and after 2 bytes, and a one-byte case is
    // not cut at all.
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
      SCOPED_TRACE("split at " + std::to_string(cut));
      // Both halves carry the same arrival time, so no wait can run out between them and the
      // result must equal the uncut one.
      EXPECT_EQ(Printable(Decode({{whole.substr(0, cut), at}, {whole.substr(cut), at}})), Printable(c.keys));
    }
    std::vector<Feed> bytewise;
    for (char byte : whole) bytewise.push_back({std::string(1, byte), at});
    SCOPED_TRACE("a byte at a time");
    EXPECT_EQ(Printable(Decode(bytewise)), Printable(c.keys));
  }
}

// A raw NUL cannot pass through unchanged, since 0 announces an extended key and would take the
// next key as its scan code. It therefore arrives as 0 and 3.
TEST(KeyboardDecode, PlainKeys) {
  CheckAll({
      {"letters and digits", {{"aZ9", 0}}, "aZ9"},
      {"Enter is CR", {{"\r", 0}}, "\r"},
      {"Ctrl+J is LF", {{"\n", 0}}, "\n"},
      {"the Backspace key's DEL is the PC backspace", {{"\x7f", 0}}, "\b"},
      {"Ctrl+H stays backspace", {{"\b", 0}}, "\b"},
      {"Tab and Ctrl+C", {{"\t\x03", 0}}, "\t\x03"},
      {"NUL becomes Ctrl+@", {{std::string(1, '\0'), 0}}, Ext(3)},
  });
}

// The expected bytes are code page 437: U+00E9, sent as C3 A9, becomes 0x82. The smiling face is
// glyph 1 there and would read as Ctrl+A, so it gives nothing. E0 81 81 carries the bits of 0x41
// in three bytes and must not come out as "A". Some literals are broken in two because a hex
// escape swallows any hex digits after it, as the "b" after "\xac" would be.
TEST(KeyboardDecode, Utf8Text) {
  CheckAll({
      {"two-byte letters", {{"\xc3\xa9\xc3\x87", 0}}, "\x82\x80"},
      {"box drawing", {{"\xe2\x94\x8c\xe2\x95\x90", 0}}, "\xda\xcd"},
      {"shade and block", {{"\xe2\x96\x91\xe2\x96\x88", 0}}, "\xb0\xdb"},
      {"Greek beta typed for the PC's sharp s", {{"\xce\xb2", 0}}, "\xe1"},
      {"no code page 437 glyph: dropped",
       {{"a\xe2\x82\xac"
         "b",
         0}},
       "ab"},
      {"a four-byte character: dropped", {{"\xf0\x9f\x98\x80!", 0}}, "!"},
      {"a control glyph never becomes a control code", {{"\xe2\x98\xba", 0}}, ""},
      {"a broken-off character is dropped, the next byte kept",
       {{"\xc3"
         "A",
         0}},
       "A"},
      {"stray continuation and invalid bytes are dropped",
       {{"\x80\xbf\xc0\xff"
         "x",
         0}},
       "x"},
      {"an overlong ASCII is dropped",
       {{"\xe0\x81\x81"
         "y",
         0}},
       "y"},
  });
}

// The first number or the final letter picks the key, and what follows the semicolon is a modifier
// that changes nothing: "\x1b[21;2~" is F10 just as "\x1b[21~" is. The function key numbers have
// gaps at 16 and 22, so they cannot be turned into scan codes by one subtraction: 15 gives 63, but
// 17 gives 64.
TEST(KeyboardDecode, CsiSequences) {
  CheckAll({
      {"arrows", {{"\x1b[A\x1b[B\x1b[C\x1b[D", 0}}, Ext(kScanUp) + Ext(kScanDown) + Ext(kScanRight) + Ext(kScanLeft)},
      {"Home and End", {{"\x1b[H\x1b[F", 0}}, Ext(kScanHome) + Ext(kScanEnd)},
      {"modified arrow is the same key", {{"\x1b[1;5A\x1b[1;2D", 0}}, Ext(kScanUp) + Ext(kScanLeft)},
      {"editing keys by number",
       {{"\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~", 0}},
       Ext(kScanHome) + Ext(kScanIns) + Ext(kScanDel) + Ext(kScanEnd) + Ext(kScanPgUp) + Ext(kScanPgDn)},
      {"rxvt's Home and End", {{"\x1b[7~\x1b[8~", 0}}, Ext(kScanHome) + Ext(kScanEnd)},
      {"F1-F5 by number",
       {{"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", 0}},
       Ext(59) + Ext(60) + Ext(61) + Ext(62) + Ext(63)},
      {"F6-F10 by number",
       {{"\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", 0}},
       Ext(64) + Ext(65) + Ext(66) + Ext(67) + Ext(68)},
      {"F11 and F12", {{"\x1b[23~\x1b[24~", 0}}, Ext(kScanF11) + Ext(kScanF12)},
      {"modified editing and function keys", {{"\x1b[3;5~\x1b[21;2~", 0}}, Ext(kScanDel) + Ext(kScanF10)},
      {"xterm's modified F1-F4", {{"\x1b[1;2P\x1b[1;5S", 0}}, Ext(59) + Ext(62)},
      {"rxvt's modified forms",
       {{"\x1b[2$\x1b[5^\x1b[3@\x1b[a\x1b[d", 0}},
       Ext(kScanIns) + Ext(kScanPgUp) + Ext(kScanDel) + Ext(kScanUp) + Ext(kScanLeft)},
      {"back tab", {{"\x1b[Z", 0}}, Ext(kScanShiftTab)},
      {"keys between keys", {{"a\x1b[Bb", 0}}, "a" + Ext(kScanDown) + "b"},
  });
}

// The same letter means different keys by its prefix: "\x1b[A" is Up, while "\x1b[[A" is F1. A "["
// directly after "\x1b[" therefore must not end the sequence. In "\x1bO5A" the digit is a modifier
// and is skipped.
TEST(KeyboardDecode, Ss3AndLinuxConsole) {
  CheckAll({
      {"application-mode arrows",
       {{"\x1bOA\x1bOB\x1bOC\x1bOD", 0}},
       Ext(kScanUp) + Ext(kScanDown) + Ext(kScanRight) + Ext(kScanLeft)},
      {"application-mode Home and End", {{"\x1bOH\x1bOF", 0}}, Ext(kScanHome) + Ext(kScanEnd)},
      {"F1-F4", {{"\x1bOP\x1bOQ\x1bOR\x1bOS", 0}}, Ext(59) + Ext(60) + Ext(61) + Ext(62)},
      {"old modifier form", {{"\x1bO5A\x1bO2P", 0}}, Ext(kScanUp) + Ext(59)},
      {"rxvt's control arrows", {{"\x1bOa\x1bOc", 0}}, Ext(kScanUp) + Ext(kScanRight)},
      {"Linux console F1-F5",
       {{"\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", 0}},
       Ext(59) + Ext(60) + Ext(61) + Ext(62) + Ext(63)},
      {"Linux console F6 and F10", {{"\x1b[17~\x1b[21~", 0}}, Ext(64) + Ext(68)},
  });
}

// An unknown sequence has to be consumed up to its last byte, or its tail would appear as typed
// text; the letters around the sequences show where decoding resumes. The twenty-digit number
// exceeds 64 bits and must stay unknown instead of wrapping onto a known key. After a parameter
// "[" is an ordinary final byte, so "\x1b[1[Ax" leaves "Ax".
TEST(KeyboardDecode, UnknownSequencesAreDropped) {
  CheckAll({
      {"unknown key number", {{"\x1b[99~x\x1b[16~", 0}}, "x"},
      {"keypad centre", {{"\x1b[E\x1b[G\x1bOE", 0}}, ""},
      {"a terminal's report",
       {{"\x1b[?1;2c"
         "a\x1b[>41;330;0c",
         0}},
       "a"},
      {"bracketed paste markers, the text kept", {{"\x1b[200~hi\x1b[201~", 0}}, "hi"},
      {"intermediate bytes",
       {{"\x1b[1 q"
         "b",
         0}},
       "b"},
      {"focus reports",
       {{"\x1b[I\x1b[O"
         "c",
         0}},
       "c"},
      {"an unknown Linux console key", {{"\x1b[[Zd", 0}}, "d"},
      {"an unknown SS3 key", {{"\x1bOMe", 0}}, "e"},
      {"a huge number", {{"\x1b[99999999999999999999~f", 0}}, "f"},
      {"many parameters", {{"\x1b[1;2;3;4;5;6;7A", 0}}, Ext(kScanUp)},
      {"extra parameters never change the key", {{"\x1b[3;1;1;1;9~", 0}}, Ext(kScanDel)},
      {"'[' after parameters ends an unknown sequence", {{"\x1b[1[Ax", 0}}, "Ax"},
      {"a control byte cuts a sequence off and counts as typed", {{"\x1b[1\r", 0}}, "\r"},
  });
}

TEST(KeyboardDecode, EscapeKeyAndTheWait) {
  // The limit is exclusive: a byte at wait - 1 still continues the sequence, one at wait does not.
  // Each byte starts the wait afresh, which is why "[" at 10 allows the rest at 10 + wait - 1,
  // later than the first ESC's own limit. On expiry a lone ESC becomes a key, but a sequence
  // already begun, such as "\x1b[1", vanishes without one.
  const std::int64_t wait = kEscapeWaitMs;
  CheckAll({
      {"a lone ESC", {{"\x1b", 0}}, "\x1b"},
      {"ESC with a letter behind it is two keys", {{"\x1bx", 0}}, "\x1bx"},
      {"ESC ESC", {{"\x1b\x1b", 0}}, "\x1b\x1b"},
      {"ESC before a sequence", {{"\x1b\x1b[A", 0}}, "\x1b" + Ext(kScanUp)},
      {"ESC and DEL", {{"\x1b\x7f", 0}}, "\x1b\b"},
      {"the rest of the sequence within the wait", {{"\x1b", 0}, {"[A", wait - 1}}, Ext(kScanUp)},
      {"'[' within the wait, the rest later still within it",
       {{"\x1b", 0}, {"[", 10}, {"1;5C", 10 + wait - 1}},
       Ext(kScanRight)},
      {"the rest after the wait: ESC, then typed text", {{"\x1b", 0}, {"[A", wait}}, "\x1b[A"},
      {"a sequence started and left unfinished is dropped", {{"\x1b[1", 0}, {"A", wait}}, "A"},
      {"SS3 left unfinished is dropped", {{"\x1bO", 0}, {"P", wait + 5}}, "P"},
      {"ESC ESC with the second one's wait", {{"\x1b\x1b", 0}, {"OP", wait - 1}}, "\x1b" + Ext(59)},
  });
}

TEST(KeyboardDecode, LoneEscapeCountsOnlyAfterItsWait) {
  struct WaitCase {
    std::string bytes;
    std::int64_t askAtMs;  // after the bytes arrived
    int waitLeftMs;        // KeyboardSequenceWaitMs then
    bool hasKey;
    int waitLeftAfterMs;  // KeyboardSequenceWaitMs after KeyboardHasKey settled it
  };
  constexpr int wait = kEscapeWaitMs;
  // A wait of -1 means that nothing is pending on the clock; 0 means that the time is up but the
  // sequence is not settled yet.
  const WaitCase cases[] = {
      {"\x1b", 0, wait, false, wait},
      {"\x1b", wait - 1, 1, false, 1},
      {"\x1b", wait, 0, true, -1},
      {"\x1b[", 5, wait - 5, false, wait - 5},
      {"\x1b[", wait, 0, false, -1},  // given up: nothing to read
      {"\x1b[A", 0, -1, true, -1},
      {"\xe2\x94", wait * 10, -1, false, -1},  // half a character waits for its next byte, not for time
      {"a", 0, -1, true, -1},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(Printable(c.bytes) + "at " + std::to_string(c.askAtMs));
    KeyboardReset();
    KeyboardFeedTerminal(c.bytes, kStart);
    // The order of the three calls matters, because KeyboardHasKey settles an expired sequence.
    // For a lone ESC asked at its limit they give 0, true and -1, all at the same moment, so the
    // change comes from the call and not from the clock.
    EXPECT_EQ(KeyboardSequenceWaitMs(kStart + c.askAtMs), c.waitLeftMs);
    EXPECT_EQ(KeyboardHasKey(kStart + c.askAtMs), c.hasKey);
    EXPECT_EQ(KeyboardSequenceWaitMs(kStart + c.askAtMs), c.waitLeftAfterMs);
  }
}

// Keys in the keyboard wait there together; typed keys reach it one per
// wait, and only once it holds none, so a burst typed on the terminal never
// looks like a typed-ahead key replacing the one before it.
TEST(KeyboardQueue, TypedKeysAreHandedOverOnePerWait) {
  KeyboardReset();
  // Injected keys go straight into the keyboard, whereas the three keys fed on the next line (Up,
  // "h", "i") stay behind it until handed over.
  KeyboardInject(std::string("q") + Ext(kScanF10));
  KeyboardFeedTerminal("\x1b[Ahi", kStart);
  std::string atOnce;
  while (KeyPressed()) atOnce.push_back(static_cast<char>(ReadKey()));
  EXPECT_EQ(Printable(atOnce), Printable("q" + Ext(kScanF10))) << "the keyboard's own keys, without a wait";
  // KeyboardHasKey also counts typed keys still waiting to be handed over, which KeyPressed does
  // not see.
  EXPECT_TRUE(KeyboardHasKey(kStart));
  const std::string typed[] = {Ext(kScanUp), "h", "i"};
  for (const std::string& key : typed) {
    SCOPED_TRACE(Printable(key));
    EXPECT_FALSE(KeyPressed()) << "not before a wait";
    ASSERT_TRUE(KeyboardHandOver(kStart));
    std::string got;
    while (KeyPressed()) got.push_back(static_cast<char>(ReadKey()));
    EXPECT_EQ(Printable(got), Printable(key)) << "one key a wait, an extended key whole";
  }
  EXPECT_FALSE(KeyboardHandOver(kStart));
  EXPECT_FALSE(KeyboardHasKey(kStart));

  // Nothing is handed over while the keyboard still holds a key.
  KeyboardInject("z");
  KeyboardFeedTerminal("y", kStart);
  // True here means that a key can be read, not that one was moved: "z" is still held, so "y"
  // stays back until the second hand-over.
  ASSERT_TRUE(KeyboardHandOver(kStart));
  EXPECT_EQ(ReadKey(), 'z');
  EXPECT_FALSE(KeyPressed());
  ASSERT_TRUE(KeyboardHandOver(kStart));
  EXPECT_EQ(ReadKey(), 'y');
}

// A full queue drops new keys, and an extended key goes in whole or not at
// all: a lone 0 at the end would swallow the next key as its scan code.
TEST(KeyboardQueue, ExtendedKeyIsWholeWhenTheQueueFills) {
  KeyboardReset();
  KeyboardFeedTerminal(std::string(5000, 'k'), kStart);
  // The capacity is measured by overfilling, so the test does not depend on the queue's real size.
  const std::size_t capacity = ReadAll().size();
  // The lower bound keeps the unsigned capacity - 2 below from wrapping; the upper one proves that
  // keys were dropped, so the count is the capacity and not just the number fed.
  ASSERT_GT(capacity, 16u);
  ASSERT_LT(capacity, 5000u);
  struct FillCase {
    std::size_t before;
    bool fits;
  };
  // An extended key takes two places: with capacity - 2 keys queued both bytes fit, with capacity
  // - 1 only the 0 would, so the key must be refused.
  const FillCase cases[] = {{capacity - 2, true}, {capacity - 1, false}, {capacity, false}};
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.before);
    KeyboardReset();
    KeyboardFeedTerminal(std::string(c.before, 'k'), kStart);
    KeyboardFeedTerminal("\x1b[B", kStart);
    EXPECT_EQ(Printable(ReadAll()), Printable(std::string(c.before, 'k') + (c.fits ? Ext(kScanDown) : "")));
  }
}

TEST(KeyboardQueue, ResetForgetsKeysAndPartialSequences) {
  KeyboardReset();
  // Two stores are filled, "abc" in the keyboard and an unfinished sequence in the decoder, and
  // one reset has to empty both.
  KeyboardInject("abc");
  KeyboardFeedTerminal("\x1b[1;", kStart);
  KeyboardReset();
  EXPECT_FALSE(KeyboardHasKey(kStart + 1000));
  KeyboardFeedTerminal("A", kStart + 1);
  // As the end of "\x1b[1;" this byte would give a modified Up, so a plain "A" shows decoding
  // began afresh.
  EXPECT_EQ(ReadAll(), "A");
}

}  // namespace
