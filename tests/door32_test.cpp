// The DOOR32.SYS reader: the eleven lines as BBSes write them (CR LF or LF
// alone, blanks around a value, lines of a BBS's own after the eleventh),
// and for a file that is not one, the line that is wrong.
#include "trovhost/door32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Lines(const std::vector<std::string>& lines, const std::string& end = "\r\n") {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

const std::vector<std::string> kTelnetCaller = {"2",    "5",  "38400", "Dusk BBS", "17", "Mary Moth",
                                                "Moth", "20", "45",    "1",        "3"};

TEST(Door32, ReadsTheElevenLines) {
  struct Case {
    const char* what;
    std::string text;
    Door32Comm comm;
    int handle;
    std::string alias;
    long minutes;
    int node;
  };
  std::vector<std::string> padded = kTelnetCaller;
  padded[6] = "  Old Bartholomew ";
  padded[10] = " 12";
  std::vector<std::string> longer = kTelnetCaller;
  longer.push_back("a line of the BBS's own");
  std::vector<std::string> local = {"0", "0", "0", "Dusk BBS", "1", "Sysop", "Wren", "255", "0", "4", "1"};
  std::vector<std::string> noHandle = kTelnetCaller;
  noHandle[1] = "-1";
  const std::vector<Case> cases = {
      {.what = "CR LF",
       .text = Lines(kTelnetCaller),
       .comm = Door32Comm::kTelnet,
       .handle = 5,
       .alias = "Moth",
       .minutes = 45,
       .node = 3},
      {.what = "LF alone",
       .text = Lines(kTelnetCaller, "\n"),
       .comm = Door32Comm::kTelnet,
       .handle = 5,
       .alias = "Moth",
       .minutes = 45,
       .node = 3},
      {.what = "no end on the last line",
       .text = Lines(kTelnetCaller).substr(0, Lines(kTelnetCaller).size() - 2),
       .comm = Door32Comm::kTelnet,
       .handle = 5,
       .alias = "Moth",
       .minutes = 45,
       .node = 3},
      {.what = "blanks around values",
       .text = Lines(padded),
       .comm = Door32Comm::kTelnet,
       .handle = 5,
       .alias = "Old Bartholomew",
       .minutes = 45,
       .node = 12},
      {.what = "lines after the eleventh",
       .text = Lines(longer),
       .comm = Door32Comm::kTelnet,
       .handle = 5,
       .alias = "Moth",
       .minutes = 45,
       .node = 3},
      {.what = "no handle: a BBS that cannot share its socket",
       .text = Lines(noHandle),
       .comm = Door32Comm::kTelnet,
       .handle = kDoor32NoHandle,
       .alias = "Moth",
       .minutes = 45,
       .node = 3},
      {.what = "a local caller with no minutes left",
       .text = Lines(local),
       .comm = Door32Comm::kLocal,
       .handle = 0,
       .alias = "Wren",
       .minutes = 0,
       .node = 1},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::optional<Door32Info> info = ParseDoor32(c.text, why);
    ASSERT_TRUE(info) << c.what << ": " << why;
    EXPECT_EQ(info->comm, c.comm) << c.what;
    EXPECT_EQ(info->handle, c.handle) << c.what;
    EXPECT_EQ(info->alias, c.alias) << c.what;
    EXPECT_EQ(info->minutes, c.minutes) << c.what;
    EXPECT_EQ(info->node, c.node) << c.what;
  }
}

TEST(Door32, NamesTheLineThatIsWrong) {
  struct Case {
    std::size_t line;  // 1-based; 0: the file is cut short
    std::string value;
    std::string said;
  };
  const std::vector<Case> cases = {
      {0, "", "has 10 lines"},
      {1, "3", "line 1 (the comm type"},
      {1, "telnet", "line 1"},
      {2, "-2", "line 2 (the comm handle"},
      {2, "", "line 2"},
      {9, "many", "line 9 (the minutes"},
      {9, "40000", "line 9"},
      {10, "5", "line 10 (the emulation"},
      {11, "0", "line 11 (the node"},
      {11, "256", "line 11"},
      {11, "", "line 11"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = kTelnetCaller;
    if (c.line == 0) {
      lines.pop_back();
    } else {
      lines[c.line - 1] = c.value;
    }
    std::string why;
    EXPECT_FALSE(ParseDoor32(Lines(lines), why)) << c.line << " " << c.value;
    EXPECT_NE(why.find(c.said), std::string::npos) << why;
  }
  std::string why;
  EXPECT_FALSE(ParseDoor32("", why));
}

TEST(Door32, AHandleOutsideTheNameRuleIsMapped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Moth", "Moth"},                                     // taken as it is
      {"Old Bartholomew", "Old Bartholomew"},               // blanks are the rule's
      {"cool_dude", "cool dude"},                           // an underscore
      {"__cool__dude__", "cool dude"},                      // runs and ends
      {"x_men", "x men"},                                   // short words stay
      {"d'Arcy.Jr-2", "d'Arcy.Jr-2"},                       // the rule's own marks
      {"Jos\xc3\xa9", "Jos"},                               // UTF-8 bytes are not the rule's letters
      {"a@b#c", "a b c"},                                   // symbols
      {"x", ""},                                            // too short
      {"_x_", ""},                                          // too short once trimmed
      {"@_!", ""},                                          // nothing left
      {"", ""},                                             // nothing at all
      {std::string(50, 'a'), std::string(40, 'a')},         // cut to the rule's length
      {std::string(39, 'a') + "_b", std::string(39, 'a')},  // and trimmed after the cut
  };
  for (const auto& [handle, name] : cases) EXPECT_EQ(PlayerNameOfHandle(handle), name) << handle;
}

TEST(Door32, EmulationGivesTheModulesGraphicsMode) {
  const std::vector<std::pair<int, long>> cases = {{0, 1}, {1, 3}, {2, 3}, {3, 4}, {4, 3}};
  for (const auto& [emulation, graphics] : cases) EXPECT_EQ(Door32Graphics(emulation), graphics) << emulation;
}

}  // namespace
