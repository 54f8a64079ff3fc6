// The node list (node_claims.h): who is online on the nodes of a game
// directory, as the sysop's `trovhost nodes` and the host menu show it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "trovhost/board_players.h"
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

// The most of a sleep note that is read: its first two lines are all the
// list needs.
constexpr std::size_t kSleepNoteBytes = 4096;

struct SleepNote {
  std::string text;
  std::int64_t written = 0;  // its change time, seconds of the wall clock
};

// A sleep note as the module writes it: a regular file at its own name (no
// link followed), opened without waiting (a FIFO there holds nobody), its
// type checked on the descriptor, and no more than its start read (a
// device there is not read to its end); nullopt for anything else.
std::optional<SleepNote> ReadSleepNote(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  SleepNote note;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  note.written = static_cast<std::int64_t>(info.st_mtime);
  if (ok) ok = ReadStartOf(fd, kSleepNoteBytes, note.text);
  if (note.text.size() > kSleepNoteBytes) note.text.resize(kSleepNoteBytes);
  ::close(fd);
  if (!ok) return std::nullopt;
  return note;
}

}  // namespace

std::string ShownName(std::string_view text, ShownTo to) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = byte < 0x20 || byte == 0x7F || (to == ShownTo::kTerminal && byte >= 0x80 && byte <= 0x9F);
    shown += control ? '?' : c;
  }
  return shown;
}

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

std::vector<OnlineRow> OnlineRows(const std::string& dir, ShownTo to) {
  std::vector<OnlineRow> rows;
  const std::vector<NodeClaim> online = NodesOnline(dir);
  // A player of another board is shown with the board's tag.
  const std::vector<BoardPlayer> boards = LoadBoardPlayers(dir);
  const auto shown = [&](const NodeClaim& c) {
    std::string name = ShownName(c.name, to);
    for (const BoardPlayer& p : boards) {
      if (p.record == c.player && p.name == c.name) name += " [" + ShownName(p.board, to) + "]";
    }
    return name;
  };
  for (const NodeClaim& c : online) {
    if (c.holder.pid == 0) {  // busy, but its claim cannot be read just now
      rows.push_back({std::to_string(c.node), c.node, "?", "(unreadable)", Since(c.since), "?"});
      continue;
    }
    // A caller from the web page is marked so beside the machine.
    rows.push_back({std::to_string(c.node), c.node, c.name.empty() ? "-" : shown(c), PlaceText(c.place), Since(c.since),
                    ShownName(c.holder.host, to) + (c.via.empty() ? "" : " (" + ShownName(c.via, to) + ")")});
  }
  // A player asleep in the house holds no node: the sleep note says where
  // they will wake.
  const std::optional<std::vector<PlayerRecord>> records = LoadPlayers(dir);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("out.")) continue;
    const std::optional<long> player = WholeNumber(std::string_view(name).substr(4), 1, 65535);
    if (!player || !records || static_cast<std::size_t>(*player) > records->size()) continue;
    const std::optional<SleepNote> note = ReadSleepNote(entry.path().string());
    if (!note) continue;
    // The node the sleeper wakes on, as the note's command line says.
    const std::optional<int> wakeOn = SleepNoteNode(note->text);
    rows.push_back({wakeOn ? "(" + std::to_string(*wakeOn) + ")" : "-", 0,
                    ShownName(TrimmedName((*records)[static_cast<std::size_t>(*player - 1)]), to), "asleep",
                    Since(note->written), "-"});
  }
  return rows;
}

std::vector<std::string> WhoIsOnline(const std::string& dir, ShownTo to) {
  std::vector<std::string> lines;
  std::array<char, 160> row{};
  const auto add = [&](const char* node, const std::string& player, const std::string& where, const std::string& since,
                       const std::string& machine) {
    std::snprintf(row.data(), row.size(), "%4s  %-24s %-17s %-16s %s", node, player.c_str(), where.c_str(),
                  since.c_str(), machine.c_str());
    std::string text = row.data();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    lines.push_back(text);
  };
  add("node", "player", "where", "since", "machine");
  const std::vector<OnlineRow> rows = OnlineRows(dir, to);
  for (const OnlineRow& r : rows) add(r.node.c_str(), r.player, r.where, r.since, r.machine);
  if (rows.empty()) lines.push_back("      nobody is online");
  return lines;
}
