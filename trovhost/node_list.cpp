// The node list (node_claims.h): who is online on the nodes of a game
// directory, as the sysop's `trovhost nodes` and the host menu show it.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "trovhost/node_claims.h"
#include "trovhost/trovhost.h"

namespace {

std::string Since(std::int64_t seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm local{};
  ::localtime_r(&at, &local);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M", &local);
  return text.data();
}

}  // namespace

const char* PlaceText(NodePlace place) {
  switch (place) {
    case NodePlace::kLoggingIn:
      return "logging in";
    case NodePlace::kHostMenu:
      return "the host menu";
    case NodePlace::kDuskmire:
      return "the Duskmire";
  }
  return "logging in";
}

std::string OnNodeText(int onNode) { return onNode > 0 ? "node " + std::to_string(onNode) : "a node"; }

std::vector<std::string> WhoIsOnline(const std::string& dir) {
  std::vector<std::string> lines;
  std::array<char, 160> row{};
  const auto add = [&](const char* node, const std::string& player, const char* where, const std::string& since,
                       const std::string& machine) {
    std::snprintf(row.data(), row.size(), "%4s  %-24s %-17s %-16s %s", node, player.c_str(), where, since.c_str(),
                  machine.c_str());
    std::string text = row.data();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    lines.push_back(text);
  };
  add("node", "player", "where", "since", "machine");
  const std::vector<NodeClaim> online = NodesOnline(dir);
  for (const NodeClaim& c : online) {
    add(std::to_string(c.node).c_str(), c.name.empty() ? "-" : c.name, PlaceText(c.place), Since(c.since),
        c.holder.host);
  }
  // A player asleep in the house holds no node: the sleep note says where
  // they will wake.
  const std::optional<std::vector<PlayerRecord>> records = LoadPlayers(dir);
  std::size_t sleepers = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("out.")) continue;
    const std::optional<long> player = WholeNumber(std::string_view(name).substr(4), 1, 65535);
    if (!player || !records || static_cast<std::size_t>(*player) > records->size()) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0) continue;
    // The node the sleeper wakes on, as the note's command line says.
    const std::optional<std::string> note = ReadFile(entry.path().string());
    const std::optional<int> wakeOn = note ? SleepNoteNode(*note) : std::nullopt;
    add(wakeOn ? ("(" + std::to_string(*wakeOn) + ")").c_str() : "-",
        TrimmedName((*records)[static_cast<std::size_t>(*player - 1)]), "asleep",
        Since(static_cast<std::int64_t>(info.st_mtime)), "-");
    ++sleepers;
  }
  if (online.empty() && sleepers == 0) lines.push_back("      nobody is online");
  return lines;
}
