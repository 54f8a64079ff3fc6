// A stand-in for the host game, for trying the module out and for tests: it
// makes a game directory with a player file and the host's text files,
// writes a node's drop file as the host does before it starts a module, and
// shows what a visit left behind.
//
//   trovhost init DIR                     a new game directory with five players
//   trovhost drop DIR NODE PLAYER [PORT [FOSSIL|UART [MINUTES]]]
//                                         writes DIR/INFO.NODE for player number PLAYER
//   trovhost show DIR                     the players and the module's files
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hostfiles/player.h"

namespace {

struct DemoPlayer {
  const char* name;
  const char* first;
  const char* last;
  std::int16_t level, hitPoints, maxHitPoints, gems;
  std::int32_t gold;
};

const DemoPlayer kPlayers[] = {
    {"Moth", "Mary", "Moth", 12, 85, 120, 4, 15000},
    {"Grimwald", "Gary", "Grim", 30, 400, 450, 11, 990000},
    {"Tansy", "Tanya", "Sy", 1, 12, 15, 0, 200},
    {"Old Bartholomew", "Bart", "Holm", 7, 1, 60, 2, 3100},
    {"Wren", "Ren", "Wright", 3, 30, 30, 1, 750},
};

std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Init(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  std::string records;
  for (const DemoPlayer& p : kPlayers) {
    PlayerRecord record;
    // Bytes the module does not name belong to the host: fill them with a
    // pattern, so a visit that disturbs them shows.
    for (std::size_t i = 0; i < record.bytes.size(); ++i) record.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    record.SetName(p.name);
    for (std::size_t i = 1 + std::string(p.name).size(); i < 41; ++i) record.bytes[i] = ' ';
    record.SetLevel(p.level);
    record.SetHitPoints(p.hitPoints);
    record.SetMaxHitPoints(p.maxHitPoints);
    record.SetGems(p.gems);
    record.SetGold(p.gold);
    record.SetStatus(0);
    records.append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
  }
  bool ok = WriteFile(dir + "/player.dat", records) &&
            WriteFile(dir + "/3rdparty.dat", Crlf({"TAVERN.EXE *", "`7The `8Old `7Tavern"})) &&
            WriteFile(dir + "/lognow.txt", Crlf({" ", "`%  The day begins in town."}));
  for (int n = 1; n <= 5; ++n) ok = ok && WriteFile(dir + "/mail" + std::to_string(n) + ".dat", "");
  if (!ok) {
    std::cerr << "trovhost: cannot write the game directory " << dir << "\n";
    return 1;
  }
  std::cout << "game directory " << dir << " ready with " << std::size(kPlayers) << " players\n";
  return 0;
}

int Drop(const std::string& dir, const std::string& node, int player, int port, const std::string& driver,
         const std::string& minutes) {
  if (player < 1 || player > static_cast<int>(std::size(kPlayers))) {
    std::cerr << "trovhost: no player " << player << "\n";
    return 1;
  }
  const DemoPlayer& p = kPlayers[player - 1];
  std::vector<std::string> lines = {std::to_string(player), "3",   "RIP NO",  "FAIRY NO",
                                    minutes,                p.name, p.first,   p.last,
                                    std::to_string(port),   "38400", "0",      driver == "FOSSIL" ? "FOSSIL" : "NO",
                                    "none",                 "CLEAN MODE OFF"};
  if (!WriteFile(dir + "/INFO." + node, Crlf(lines))) {
    std::cerr << "trovhost: cannot write the drop file\n";
    return 1;
  }
  return 0;
}

int Show(const std::string& dir) {
  std::string data = ReadFile(dir + "/player.dat");
  std::printf("%-3s %-16s %5s %6s %6s %5s %10s %6s\n", "#", "name", "level", "hp", "maxhp", "gems", "gold", "status");
  for (std::size_t at = 0, n = 1; at + kPlayerRecordSize <= data.size(); at += kPlayerRecordSize, ++n) {
    PlayerRecord r;
    for (std::size_t i = 0; i < kPlayerRecordSize; ++i) r.bytes[i] = static_cast<std::uint8_t>(data[at + i]);
    std::string name = r.Name().Str();
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::printf("%-3zu %-16s %5d %6d %6d %5d %10d %6d\n", n, name.c_str(), r.Level(), r.HitPoints(), r.MaxHitPoints(),
                r.Gems(), r.Gold(), r.Status());
  }
  for (const char* file : {"dmstay.dat", "trovdm.dat"}) {
    std::printf("--- %s\n%s", file, ReadFile(dir + "/" + file).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "init") return Init(args[1]);
  if (args.size() >= 4 && args.size() <= 7 && args[0] == "drop") {
    return Drop(args[1], args[2], std::atoi(args[3].c_str()), args.size() >= 5 ? std::atoi(args[4].c_str()) : 0,
                args.size() >= 6 ? args[5] : "UART", args.size() >= 7 ? args[6] : "60");
  }
  if (args.size() == 2 && args[0] == "show") return Show(args[1]);
  std::cerr << "usage: trovhost init DIR | drop DIR NODE PLAYER [PORT [FOSSIL|UART [MINUTES]]] | show DIR\n";
  return 2;
}
