// The menus and the search events as the caller gets them on the line and
// the sysop sees them on the local screen: the banner and the two menus
// byte for byte, the answers, the sneak prompt, the once-a-day search and
// its three events with the random draws picked through the clock, and the
// player file after each.
#include "game/menus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/visit_state.h"
#include "hostfiles/dropinfo.h"
#include "hostfiles/lockfile.h"
#include "tests/support/door_fixture.h"
#include "tests/support/game_dir.h"
#include "tests/support/visit_script.h"

namespace {

// The local screen shows these sequences as text attributes: 1;37 becomes 0x0F, 0;37 becomes 0x07
// and 1;30 becomes 0x08, each on black. The outside screen test checks those three cell by cell.
const std::string kWhite = Esc("[1;37;40m");
const std::string kGrey = Esc("[0;37;40m");
const std::string kDark = Esc("[1;30;40m");
const std::string kRed = Esc("[1;31;40m");
// Starts with its own colour, so the text is the same whatever colour was in force before the
// pause. It ends in dark grey with no line break.
const std::string kAnyKey = kDark + "              <=-" + kGrey + " Any KEY to Continue " + kDark + "-=> ";

// The opening bracket has no colour of its own: dark grey must already be in force, as it is after
// the menu text. The colour goes back to dark grey after the digit, so choices can be chained one
// after another.
std::string Choice(char digit, const std::string& label) { return " [" + kGrey + digit + kDark + "]" + label + "\r\n"; }

// The form feed starts a fresh screen and four blank rows follow, which puts the title on row 5
// and the rule on row 6. Menu text therefore begins on row 7. The version number has to agree with
// the one Start puts in VisitState.
const std::string kBanner = std::string("\f") + kWhite + " \r\n \r\n \r\n \r\n" + " TROV Duskmire IGM" + kGrey +
                            "  Version 1.00" + kDark + std::string(15, ' ') + kBannerNotice + "\r\n" + kGrey + " " +
                            Rule(31) + "\r\n";
// Four lines of text and a blank one fill rows 7 to 11, so the two choices stand on rows 12 and
// 13. The blank row holds one space, which is part of the bytes compared.
const std::string kOutsideMenu = kDark +
                                 " You stand outside a huge house that has strange noises coming from\r\n"
                                 " inside.  You may be able to seek shelter against the elements, and\r\n"
                                 " hide from your enemies in such a house, but what consequences will\r\n"
                                 " be risked in such a dark, dreary place? \r\n"
                                 " \r\n" +
                                 Choice('1', " Enter Duskmire ") + Choice('2', " Run for your Life!! ");
// One line of text shorter than the outside menu, so its three choices stand on rows 11 to 13.
const std::string kInsideMenu = kDark +
                                " You enter the house, it is just light enough to make out the shapes of the\r\n"
                                " objects around you.  You feel almost helpless to defend yourself in case\r\n"
                                " you are attacked.  You stand next to a couch, and debate what you will do.\r\n"
                                " \r\n" +
                                Choice('1', " Look around the Duskmire ") + Choice('2', " Spend the Night ") +
                                Choice('3', " Make your way back to town ");

// `typed` is the answer as the caller gets it echoed, before it is upper-cased. The Enter that
// ends it is echoed as a full line break.
std::string Ask(const std::string& typed) { return kGrey + " \r\n Well? " + typed + "\r\n"; }

// The wanted draws, in terms of the rule of the roll.
template <int Event>
bool EventIs(std::uint32_t seed) {
  // A template, so that each event number gives a plain function that can stand in a table as a
  // DrawWant. Draws 0 to 3 lead to gems, 4 to 7 to the ghost, and 8 and 9 to gold.
  return DrawOf(seed, 10) == Event;
}
// Both draws scale one seed. A draw of 0 to 3 out of 10 leaves 1 to 40 for the roll of 100, and
// the lowest ten of those give gems equal to the player's level.
bool GemsOfLevel(std::uint32_t seed) { return DrawOf(seed, 10) <= 3 && DrawOf(seed, 100) + 1 <= 10; }
// The rest of the gem range, rolls 11 to 40, gives a single gem whatever the level.
bool OneGem(std::uint32_t seed) { return DrawOf(seed, 10) <= 3 && DrawOf(seed, 100) + 1 > 10; }
// Draws 4 to 7 out of 10 correspond to rolls 41 to 80 of 100. The ghost takes on 41 to 69.
bool GhostTakes(std::uint32_t seed) {
  return DrawOf(seed, 10) >= 4 && DrawOf(seed, 10) <= 7 && DrawOf(seed, 100) + 1 < 70;
}
// The other part of the ghost's range, rolls 70 to 80. With the predicate above it covers the
// ghost event without gap or overlap.
bool GhostGives(std::uint32_t seed) {
  return DrawOf(seed, 10) >= 4 && DrawOf(seed, 10) <= 7 && DrawOf(seed, 100) + 1 >= 70;
}
// The second draw of a search falls within the same reading of the clock
// as the first, so it lies in the first draw's tenth of the range.
template <int Roll100>
bool SearchRollIs(std::uint32_t seed) {
  // No check of the event is needed, since the roll settles it. Roll 69 is draw 68 of 100, so the
  // draw of 10 from the same seed is 6, which is the ghost.
  return DrawOf(seed, 100) + 1 == Roll100;
}
// The chance of a sneak is a plain roll of 100 with no event drawn before it: 1 to 69 fails, 70 to
// 100 works.
bool SneakFails(std::uint32_t seed) { return DrawOf(seed, 100) + 1 < 70; }
bool SneakWorks(std::uint32_t seed) { return DrawOf(seed, 100) + 1 >= 70; }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches would count too.
  // `part` must not be empty, since an empty string matches at every position.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Menus : public ::testing::Test {
 protected:
  // The player under test is level 12 with a maximum of 120 hit points, 4 gems and 15000 gold. The
  // expected values in the tables below are worked out from these figures.
  void SetUp() override { Start({"Moth", 12, 85, 120, 4, 15000, 0}); }
  void TearDown() override {
    // The held locks and the multiplex service belong to the whole process, so they are put back
    // here to keep one test's state out of the next.
    ReleaseAllLocks();
    SetSoftwareInterrupt(kIntMultiplex, SavedMultiplexService());
  }
  // A caller on the line playing `me`, whose record is the first of three.
  void Start(const HostPlayer& me) {
    // The order matters: Mine and MineWith take the record at index 0, and ExpectOthersUntouched
    // compares all that follows it. Table tests call Start again for each case, so it rebuilds the
    // file and the state from nothing.
    players = {me, {"Grimwald", 30, 400, 450, 11, 990000, 0}, {"Tansy", 1, 12, 15, 0, 200, 0}};
    dir.Write("player.dat", PlayerFileBytes(players));
    ArmDoor(false, 3);
    StartScript(true);
    DropInfo.PlayerName = me.name;
    // The number that decides whose sleeper is in the house: a Sleeper of "12" is the player
    // himself and brings no prompt, while "7" is somebody else.
    DropInfo.PlayerNumber = 12;
    // Clears what an earlier case left behind, such as the search already made today, the night
    // slept and the menu choices.
    VisitState = VisitStateRecord{};
    VisitState.Version = "1.00";
    VisitState.Sleeper = "NONE";
    // ReadPlayer is given no path, so the game directory has to be the current one here. This
    // guard covers Start alone; a test that goes on to use the player file sets up its own.
    InDirectory in(dir.path);
    ReadPlayer(VisitState.Player, me.name);
  }
  // Read from disk on each call, so it shows what was really written and not what VisitState holds
  // in memory.
  std::string File() const { return dir.Read("player.dat"); }
  std::string Mine() const { return RecordAt(File(), 0); }
  // The record as it was, with new values in the named fields.
  std::string MineWith(std::int16_t maxHitPoints, std::int32_t gold, std::int16_t gems) const {
    // Built from `players`, not from the file, so the expected record does not depend on what the
    // tested code wrote. Hit points and status keep their old values, so a change to either makes
    // the comparison fail.
    std::string was = RecordAt(PlayerFileBytes(players), 0);
    return WithFields(was, HitPointsOf(was), maxHitPoints, gold, gems, StatusOf(was));
  }
  void ExpectOthersUntouched() const {
    // Skips the player's own record and compares the rest as one block, so a write at the wrong
    // offset or a change in the file's length shows as well.
    EXPECT_TRUE(SameBytes(File().substr(kRecordBytes), PlayerFileBytes(players).substr(kRecordBytes)));
  }

  TempDir dir;
  std::vector<HostPlayer> players;
};

TEST(Roll, TheSeedAndTheDraw) {
  // Worked out by hand from the rule: ((s * 256 + hh) * 65536 + h * 256 + m)
  // * 134775813 + 1, modulo 2^32, then scaled by n / 2^32.
  const struct {
    DateTime at;
    // Noon, worked through: h is 12 and the rest 0, so 3072 * 134775813 + 1 modulo 2^32 is
    // 1714437121. That is about 0.399 of 2^32, which gives 3 of 10, 39 of 100 and 0 of 2.
    std::uint32_t seed;
    std::int32_t of10, of100, of2;
  } cases[] = {
      {{1996, 3, 7, 0, 0, 0, 0}, 1u, 0, 0, 0},
      {{1996, 3, 7, 12, 0, 0, 0}, 1714437121u, 3, 39, 0},
      {{1996, 3, 7, 23, 59, 59, 99}, 3535921192u, 8, 82, 1},
      {{1996, 3, 7, 3, 7, 19, 96}, 849849124u, 1, 19, 0},
      {{1996, 3, 7, 9, 30, 0, 50}, 110994839u, 0, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RollSeed(c.at.hour, c.at.minute, c.at.second, c.at.hundredths), c.seed);
    ClockUseFake(c.at);
    EXPECT_EQ(Roll(10), c.of10) << c.seed;
    EXPECT_EQ(Roll(100), c.of100) << c.seed << ": the same reading of the clock, the same seed";
    EXPECT_EQ(Roll(2), c.of2) << c.seed;
    // A draw lies below its range, so a range of 1 leaves nothing but 0, whatever the seed.
    EXPECT_EQ(Roll(1), 0) << c.seed;
  }
  // This test has no fixture and so no TearDown: it must give the real clock back itself.
  ClockUseReal();
}

TEST_F(Menus, TheOutsideScreenAsTheCallerGetsIt) {
  // The answer is queued before anything is shown, because AskOutsideChoice reads it from the
  // script.
  Type("2\r");
  ShowBanner();
  ShowOutsideMenu();
  AskOutsideChoice();
  EXPECT_EQ(Fake().sent, kBanner + kOutsideMenu + Ask("2"));
  // The sysop's screen: the same text, in the same colours.
  EXPECT_EQ(RowText(5), " TROV Duskmire IGM  Version 1.00" + std::string(15, ' ') + kBannerNotice);
  EXPECT_EQ(RowText(6), " " + Rule(31));
  EXPECT_EQ(RowText(7), " You stand outside a huge house that has strange noises coming from");
  // The line is sent with a blank after the label, while RowText gives the row without trailing
  // blanks.
  EXPECT_EQ(RowText(12), " [1] Enter Duskmire");
  EXPECT_EQ(RowText(13), " [2] Run for your Life!!");
  EXPECT_EQ(RowText(15), " Well? 2");
  // Columns count from 1 and the row starts with a blank. The title therefore begins in column 2,
  // the word Version in column 21 and the notice in column 48, so column 50 lies inside the
  // notice.
  EXPECT_EQ(ScreenPeekCell(2, 5).attr, 0x0F) << "the title in white";
  EXPECT_EQ(ScreenPeekCell(21, 5).attr, 0x07) << "the version in grey";
  EXPECT_EQ(ScreenPeekCell(50, 5).attr, 0x08) << "the notice in dark grey";
  // Column 2 holds the opening bracket and column 3 the digit, so the two cells show the colour
  // change inside one choice.
  EXPECT_EQ(ScreenPeekCell(2, 12).attr, 0x08);
  EXPECT_EQ(ScreenPeekCell(3, 12).attr, 0x07) << "the digit in grey";
}

TEST_F(Menus, TheInsideScreenAsTheCallerGetsIt) {
  Type("3\r");
  ShowBanner();
  ShowInsideMenu();
  AskInsideChoice();
  EXPECT_EQ(Fake().sent, kBanner + kInsideMenu + Ask("3"));
  // The inside menu's last choice, on the row where the outside menu has its second.
  EXPECT_EQ(RowText(13), " [3] Make your way back to town");
}

TEST_F(Menus, AnswersAreUpperCasedAndComparedWhole) {
  // Blanks at either end stay in the answer, so " 1" is not the choice "1". A backspace removes
  // the character before it, turning "abc\bd" into "ABD", and the two bytes above 0x7F come out as
  // dots.
  const struct {
    const char* typed;
    const char* answer;
  } cases[] = {{"1", "1"},
               {"y", "Y"},
               {" 1", " 1"},
               {"1 ", "1 "},
               {"", ""},
               {"abc\bd", "ABD"},
               {"moth can never sleep", "MOTH CAN NEVER SLEEP"},
               {"\x82t\xe9", ".T."}};
  for (const auto& c : cases) {
    Start({"Moth", 12, 85, 120, 4, 15000, 0});
    Type(std::string(c.typed) + "\r");
    AskInsideChoice();
    EXPECT_EQ(VisitState.InsideChoice.Str(), c.answer) << c.typed;
  }
}

TEST_F(Menus, WaitAnyKeyTakesOneKey) {
  Type("ab");
  WaitAnyKey();
  EXPECT_EQ(Fake().sent, kAnyKey);
  // Two keys were queued and one is left, so the pause took exactly one. The text sent is the
  // prompt alone, which shows that the key is not echoed.
  EXPECT_EQ(Script().size(), 1u);
}

// The search events: what the caller reads and what the player file holds
// afterwards.  Every event is written back at once; only the player's own
// record changes.
TEST_F(Menus, TheSearchEvents) {
  const std::string creak =
      " \r\n"
      " You hear a loud creaking sound, and without thinking, begin to flee from\r\n"
      " this awful place.  You do not notice the clutter on the floor in front\r\n"
      " of you, and fall to your knees.  You notice a secret panel in the wall\r\n"
      " next to you:\r\n"
      " \r\n"
      " You open the secret panel and find ";
  const std::string ghost = " \r\n A ghost appears, \r\n \r\n";
  // The ghost's two speeches are kept apart from its entrance because at level 0 it appears and
  // names 0 hit points without either of them.
  const std::string lose = " It is that monster you killed yesterday!  He mumbles, you LOSE ";
  const std::string gain = " It is your long lost uncle!  He says he can help, you GAIN ";
  const struct {
    const char* what;
    std::int16_t level;
    // Picks the random draws by moving the clock to a time whose seed satisfies the predicate, so
    // a case names the outcome it needs and not a time of day.
    DrawWant draw;
    std::string text;
    // The ghost moves the maximum by the level: 120 - 12 is 108 and 120 + 12 is 132. The
    // subtraction has no floor, so level 200 leaves -80.
    std::int16_t maxHitPoints;
    // Gold found is level * 1500 * the roll of 10. At level 30 a draw of 9 counts as 10 and gives
    // 450000, which with the 15000 already held makes 465000.
    std::int32_t gold;
    // The plural in the text starts at 2: both 0 and 1 read "gem", as they read "Hit Point" for
    // the ghost.
    std::int16_t gems;
  } cases[] = {
      {.what = "gems of the level",
       .level = 12,
       .draw = GemsOfLevel,
       .text = " \r\n You stumble over something.  You find " + kRed + "12" + kWhite + " gems!!\r\n",
       .maxHitPoints = 120,
       .gold = 15000,
       .gems = 16},
      {.what = "gems of the level at 10 of 100",
       .level = 12,
       .draw = SearchRollIs<10>,
       .text = " \r\n You stumble over something.  You find " + kRed + "12" + kWhite + " gems!!\r\n",
       .maxHitPoints = 120,
       .gold = 15000,
       .gems = 16},
      {.what = "one gem at 11 of 100",
       .level = 12,
       .draw = SearchRollIs<11>,
       .text = " \r\n You stumble over something.  You find " + kRed + "1" + kWhite + " gem!!\r\n",
       .maxHitPoints = 120,
       .gold = 15000,
       .gems = 5},
      {.what = "the ghost takes at 69 of 100",
       .level = 12,
       .draw = SearchRollIs<69>,
       .text = ghost + lose + kRed + "12" + kWhite + " Hit Points!!\r\n",
       .maxHitPoints = 108,
       .gold = 15000,
       .gems = 4},
      {.what = "the ghost gives at 70 of 100",
       .level = 12,
       .draw = SearchRollIs<70>,
       .text = ghost + gain + kRed + "12" + kWhite + " Hit Points!!\r\n",
       .maxHitPoints = 132,
       .gold = 15000,
       .gems = 4},
      {.what = "one gem",
       .level = 12,
       .draw = OneGem,
       .text = " \r\n You stumble over something.  You find " + kRed + "1" + kWhite + " gem!!\r\n",
       .maxHitPoints = 120,
       .gold = 15000,
       .gems = 5},
      {.what = "gems at level 0",
       .level = 0,
       .draw = GemsOfLevel,
       .text = " \r\n You stumble over something.  You find " + kRed + "0" + kWhite + " gem!!\r\n",
       .maxHitPoints = 120,
       .gold = 15000,
       .gems = 4},
      {.what = "gems at level 1",
       .level = 1,
       .draw = GemsOfLevel,
       .text = " \r\n You stumble over something.  You find " + kRed + "1" + kWhite + " gem!!\r\n",
       .maxHitPoints = 120,
       .gold = 15000,
       .gems = 5},
      {.what = "one gem at level 0",
       .level = 0,
       .draw = OneGem,
       .text = " \r\n You stumble over something.  You find " + kRed + "1" + kWhite + " gem!!\r\n",
       .maxHitPoints = 120,
       .gold = 15000,
       .gems = 5},
      {.what = "the ghost takes",
       .level = 12,
       .draw = GhostTakes,
       .text = ghost + lose + kRed + "12" + kWhite + " Hit Points!!\r\n",
       .maxHitPoints = 108,
       .gold = 15000,
       .gems = 4},
      {.what = "the ghost gives",
       .level = 12,
       .draw = GhostGives,
       .text = ghost + gain + kRed + "12" + kWhite + " Hit Points!!\r\n",
       .maxHitPoints = 132,
       .gold = 15000,
       .gems = 4},
      {.what = "the ghost takes one",
       .level = 1,
       .draw = GhostTakes,
       .text = ghost + lose + kRed + "1" + kWhite + " Hit Point!!\r\n",
       .maxHitPoints = 119,
       .gold = 15000,
       .gems = 4},
      {.what = "the ghost at level 0",
       .level = 0,
       .draw = GhostGives,
       .text = ghost + kRed + "0" + kWhite + " Hit Point!!\r\n",
       .maxHitPoints = 120,
       .gold = 15000,
       .gems = 4},
      {.what = "the ghost takes more than there is",
       .level = 200,
       .draw = GhostTakes,
       .text = ghost + lose + kRed + "200" + kWhite + " Hit Points!!\r\n",
       .maxHitPoints = -80,
       .gold = 15000,
       .gems = 4},
      {.what = "gold, 10 of 10 at level 30",
       .level = 30,
       .draw = EventIs<9>,
       .text = creak + kRed + "450000" + kWhite + " GOLD! \r\n",
       .maxHitPoints = 120,
       .gold = 465000,
       .gems = 4},
      {.what = "gold, 9 of 10 at level 30",
       .level = 30,
       .draw = EventIs<8>,
       .text = creak + kRed + "405000" + kWhite + " GOLD! \r\n",
       .maxHitPoints = 120,
       .gold = 420000,
       .gems = 4},
      {.what = "gold at level 0",
       .level = 0,
       .draw = EventIs<9>,
       .text = creak + kRed + "0" + kWhite + " GOLD! \r\n",
       .maxHitPoints = 120,
       .gold = 15000,
       .gems = 4},
      {.what = "gold at level 1",
       .level = 1,
       .draw = EventIs<8>,
       .text = creak + kRed + "13500" + kWhite + " GOLD! \r\n",
       .maxHitPoints = 120,
       .gold = 28500,
       .gems = 4},
  };
  for (const auto& c : cases) {
    // A fresh player file for each case; otherwise the gains and losses of the cases before would
    // add up.
    Start({"Moth", c.level, 85, 120, 4, 15000, 0});
    InDirectory in(dir.path);
    // Has to come before the search, which seeds its rolls from the clock as it runs.
    MoveClockToDraw(c.draw);
    // Answers the pause that ends the search.
    Type("x");
    SearchTheHouse();
    EXPECT_TRUE(VisitState.SearchedToday) << c.what;
    EXPECT_EQ(Fake().sent, kWhite + c.text + " \r\n" + kAnyKey) << c.what;
    // Compares the whole record, so a byte changed outside the three expected fields fails the
    // case too.
    EXPECT_TRUE(SameBytes(Mine(), MineWith(c.maxHitPoints, c.gold, c.gems))) << c.what;
    ExpectOthersUntouched();
    // Shows that the lock file and any working file are gone once the search returns.
    EXPECT_EQ(dir.Names().size(), 1u) << c.what << ": nothing but the player file";
  }
}

// A player whose record was not found changes nothing in the player file.
TEST_F(Menus, AnEventForAPlayerNotInTheFile) {
  InDirectory in(dir.path);
  // SetUp has already read Moth's record into VisitState.Player. Changing just the name afterwards
  // gives an event that has a player in memory but no record to write to.
  DropInfo.PlayerName = "Nobody";
  std::string before = File();
  // Gold makes a stray write plain to see: at level 12 this draw is worth 180000.
  MoveClockToDraw(EventIs<9>);
  Type("x");
  SearchTheHouse();
  EXPECT_TRUE(SameBytes(File(), before));
}

TEST_F(Menus, OneSearchADay) {
  InDirectory in(dir.path);
  // The wanted draw travels with the answer that starts the search. The "x" after it answers the
  // pause at the end of the event.
  Type("1\r", GhostTakes);
  Type("x");
  // Carries a gold draw on purpose: if a second search did run, its text and the changed record
  // would give it away. The next "x" answers the pause after the refusal.
  Type("1\r", EventIs<9>);
  Type("x");
  Type("3\r");
  InsideLoop();
  const std::string refused = " \r\n You may only search the house once per day!\r\n \r\n" + kAnyKey;
  EXPECT_EQ(Count(Fake().sent, " A ghost appears, "), 1u);
  EXPECT_EQ(Count(Fake().sent, refused), 1u);
  EXPECT_EQ(Count(Fake().sent, "GOLD!"), 0u) << "the second search draws nothing";
  // 120 less the level of 12 is 108; gold and gems stay at their starting values.
  EXPECT_TRUE(SameBytes(Mine(), MineWith(108, 15000, 4))) << "the ghost's change, once";
  EXPECT_EQ(VisitState.OutsideChoice.Str(), "2") << "leaving the house leaves for town";
}

TEST_F(Menus, TheInsideLoopAndItsAnswers) {
  const struct {
    const char* what;
    std::vector<std::string> answers;
    // The menu is shown once for each answer read, so six answers, five of them matching nothing,
    // make six banners.
    std::size_t banners;
    bool slept;
  } cases[] = {
      {"back to town", {"3"}, 1, false},
      {"answers that match nothing show the menu again", {"4", " 3", "3 ", "", "x", "3"}, 6, false},
      {"spending the night ends the visit", {"2"}, 1, true},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    Start({"Moth", 12, 85, 120, 4, 15000, 0});
    for (const std::string& answer : c.answers) Type(answer + "\r");
    InsideLoop();
    EXPECT_EQ(Count(Fake().sent, kBanner + kInsideMenu), c.banners) << c.what;
    EXPECT_EQ(VisitState.SleptTonight, c.slept) << c.what;
    // Each way out of the house leaves "2" here, the choice that also ends the outside loop, so
    // the visit does not return to the outside menu.
    EXPECT_EQ(VisitState.OutsideChoice.Str(), "2") << c.what;
    EXPECT_TRUE(Script().empty()) << c.what;
  }
}

// The screen in front of the house, with and without another sleeper.
TEST_F(Menus, TheOutsideLoop) {
  // Starts without a colour because grey is already in force from the question before it. The two
  // blanks after the bracket belong to the prompt, and the echo of the answer follows them
  // directly.
  const std::string prompt =
      " \r\n You see some other adventurer lurking around the house!\r\n \r\n"
      " Want to sneak up on him? (" +
      kWhite + "Y" + kGrey + " or " + kWhite + "N" + kGrey + ")  ";
  // Keys as typed: an answer ends with Enter; the key after the sleeper
  // flees is a single key.
  const struct {
    const char* what;
    const char* sleeper;
    // Keys with the draw wanted when they are read; nullptr marks keys for which no particular
    // draw is needed. A sneak that works needs one more key for its pause, while one that fails
    // ends the visit without reading another.
    std::vector<std::pair<std::string, DrawWant>> keys;
    // After a sneak that works, the earlier answer still counts: "1" leads into the house, while
    // "9" shows the outside screen a second time. The sleeper is gone by then, so the prompt is
    // not repeated.
    std::size_t outsideScreens, prompts, insideScreens;
    // Whether an attack was tried, not whether it worked: the open window is described in both
    // outcomes.
    bool sneaked;
  } cases[] = {
      {.what = "nobody sleeps: straight to town",
       .sleeper = "NONE",
       .keys = {{"2\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 0,
       .insideScreens = 0,
       .sneaked = false},
      {.what = "nobody sleeps: into the house",
       .sleeper = "NONE",
       .keys = {{"1\r", nullptr}, {"3\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 0,
       .insideScreens = 1,
       .sneaked = false},
      {.what = "the player sleeps here: no prompt",
       .sleeper = "12",
       .keys = {{"1\r", nullptr}, {"3\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 0,
       .insideScreens = 1,
       .sneaked = false},
      {.what = "another sleeps: 2 leaves without a prompt",
       .sleeper = "7",
       .keys = {{"2\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 0,
       .insideScreens = 0,
       .sneaked = false},
      {.what = "another sleeps: N sends the player home",
       .sleeper = "7",
       .keys = {{"1\r", nullptr}, {"n\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 1,
       .insideScreens = 0,
       .sneaked = false},
      {.what = "another sleeps: YES is no yes",
       .sleeper = "7",
       .keys = {{"1\r", nullptr}, {"YES\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 1,
       .insideScreens = 0,
       .sneaked = false},
      {.what = "another sleeps: an empty answer",
       .sleeper = "7",
       .keys = {{"1\r", nullptr}, {"\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 1,
       .insideScreens = 0,
       .sneaked = false},
      {.what = "another sleeps: any answer brings the prompt",
       .sleeper = "7",
       .keys = {{"x\r", nullptr}, {"N\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 1,
       .insideScreens = 0,
       .sneaked = false},
      {.what = "a sleeper record that is no number still sleeps there",
       .sleeper = "ab/../c",
       .keys = {{"1\r", nullptr}, {"n\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 1,
       .insideScreens = 0,
       .sneaked = false},
      {.what = "y after 1, driven out: on into the house",
       .sleeper = "7",
       .keys = {{"1\r", nullptr}, {"y\r", SneakWorks}, {"x", nullptr}, {"3\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 1,
       .insideScreens = 1,
       .sneaked = true},
      {.what = "Y after another answer, driven out: the outside again, no prompt",
       .sleeper = "7",
       .keys = {{"9\r", nullptr}, {"Y\r", SneakWorks}, {"x", nullptr}, {"2\r", nullptr}},
       .outsideScreens = 2,
       .prompts = 1,
       .insideScreens = 0,
       .sneaked = true},
      {.what = "y, and the ghost: home",
       .sleeper = "7",
       .keys = {{"1\r", nullptr}, {"y\r", SneakFails}},
       .outsideScreens = 1,
       .prompts = 1,
       .insideScreens = 0,
       .sneaked = true},
      {.what = "the hidden phrase always drives the sleeper out",
       .sleeper = "7",
       .keys = {{"1\r", nullptr}, {"Moth Can Never Sleep\r", SneakFails}, {"x", nullptr}, {"3\r", nullptr}},
       .outsideScreens = 1,
       .prompts = 1,
       .insideScreens = 1,
       .sneaked = true},
  };
  InDirectory in(dir.path);
  for (const auto& c : cases) {
    Start({"Moth", 12, 85, 120, 4, 15000, 0});
    // Must follow Start, which sets the sleeper back to "NONE".
    VisitState.Sleeper = c.sleeper;
    for (const auto& [keys, draw] : c.keys) Type(keys, draw);
    OutsideLoop();
    const std::string& sent = Fake().sent;
    EXPECT_EQ(Count(sent, kBanner + kOutsideMenu), c.outsideScreens) << c.what;
    EXPECT_EQ(Count(sent, prompt), c.prompts) << c.what;
    EXPECT_EQ(Count(sent, kBanner + kInsideMenu), c.insideScreens) << c.what;
    EXPECT_EQ(Count(sent, " You find an open window"), c.sneaked ? 1u : 0u) << c.what;
    // A key left over would mean that the loop ended sooner than the case expects.
    EXPECT_TRUE(Script().empty()) << c.what << ": every key was read";
    EXPECT_EQ(VisitState.OutsideChoice.Str(), "2") << c.what;
  }
}

// Nothing tells the caller that the hidden phrase was taken: the screens
// are those of an attack that worked by chance.
TEST_F(Menus, TheHiddenPhraseShowsNothing) {
  InDirectory in(dir.path);
  // Plays one whole visit and returns what the caller was sent. Both runs use the same keys apart
  // from the answer at the prompt, so any other difference comes from how the attack was handled.
  auto play = [&](const std::string& answer, DrawWant draw) {
    Start({"Moth", 12, 85, 120, 4, 15000, 0});
    VisitState.Sleeper = "7";
    Type("1\r");
    Type(answer + "\r", draw);
    Type("x");
    Type("3\r");
    OutsideLoop();
    // A copy, because the echo is cut out of it below and the next run starts a new script.
    std::string sent = Fake().sent;
    // The answer's own echo at the prompt differs; the rest must not.
    std::size_t at = sent.find(")  " + answer + "\r\n");
    // Skips the three characters of ")  " and removes just the answer, so both runs keep the
    // prompt and the line break after it.
    return at == std::string::npos ? sent : sent.erase(at + 3, answer.size());
  };
  std::string lucky = play("y", SneakWorks);
  // Given a draw that would make an ordinary attack fail, so the matching screens can come only
  // from the phrase.
  std::string phrase = play("moth can never sleep", SneakFails);
  // Start clears VisitState for each run, so this flag belongs to the phrase run, which has to be
  // played last.
  EXPECT_TRUE(VisitState.ForcedSneak);
  EXPECT_EQ(phrase, lucky);
}

}  // namespace
