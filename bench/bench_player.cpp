// The player file at 1,000, 10,000 and 100,000 records: WritePlayer of the
// last record beside a plain copy of the file with the same flushes (write
// a new file, fsync it, rename it over the old one, fsync the directory),
// and ReadPlayer of the last record beside reading the whole file with one
// read(), into a buffer already in use and into a fresh one.  Prints the
// times and the ratios.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "hostfiles/lockfile.h"
#include "hostfiles/player.h"
#include "platform/dos/runtime.h"

namespace {

constexpr std::array<int, 3> kSizes = {1000, 10000, 100000};

std::size_t FileBytes(int records) { return static_cast<std::size_t>(records) * kPlayerRecordSize; }

void MakePlayerFile(int records) {
  std::vector<std::uint8_t> data;
  data.reserve(FileBytes(records));
  for (int i = 0; i < records; ++i) {
    PlayerRecord r;
    for (std::size_t b = 0; b < r.bytes.size(); ++b) r.bytes[b] = static_cast<std::uint8_t>(b + i);
    r.SetName("Player " + std::to_string(i));
    data.insert(data.end(), r.bytes.begin(), r.bytes.end());
  }
  int fd = open(kPlayerFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)!write(fd, data.data(), data.size());
  close(fd);
}

// The baselines' buffer, the size of the file and touched before the
// rounds, so that neither baseline pays for the memory's first use.
std::vector<char>& Buffer() {
  static std::vector<char> buffer;
  return buffer;
}

// The floor: read the file, write it whole into a new file, fsync, rename,
// and fsync the directory so that the rename lasts.
void PlainCopy() {
  std::vector<char>& buffer = Buffer();
  int in = open(kPlayerFile, O_RDONLY);
  int out = open("copy.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ssize_t n = read(in, buffer.data(), buffer.size());
  (void)!write(out, buffer.data(), static_cast<std::size_t>(n));
  fsync(out);
  close(out);
  close(in);
  rename("copy.tmp", "copy.dat");
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  fsync(dir);
  close(dir);
}

void ReadWhole() {
  std::vector<char>& buffer = Buffer();
  int in = open(kPlayerFile, O_RDONLY);
  (void)!read(in, buffer.data(), buffer.size());
  close(in);
}

// As a program that reads the file whole would: a new buffer each time.
void ReadWholeFresh(int records) {
  std::vector<char> buffer(FileBytes(records));
  int in = open(kPlayerFile, O_RDONLY);
  (void)!read(in, buffer.data(), buffer.size());
  close(in);
}

// The best of a number of rounds: the floor the machine allows, with the
// noise of other work on it left out.
template <typename F>
double Best(int rounds, F work) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    double start = NowSeconds();
    work();
    best = std::min(best, NowSeconds() - start);
  }
  return best;
}

void MeasureSize(int records) {
  MakePlayerFile(records);
  Buffer().assign(FileBytes(records), 0);
  const int rounds = records >= 100000 ? 8 : 20;
  const std::string last = "Player " + std::to_string(records - 1);
  PlayerRecord record;
  ReadPlayer(record, last);
  record.SetGold(record.Gold() + 1);

  double write = Best(rounds, [&] { WritePlayer(record, last); });
  double copy = Best(rounds, PlainCopy);
  double read = Best(rounds, [&] { ReadPlayer(record, last); });
  double whole = Best(rounds, ReadWhole);
  double fresh = Best(rounds, [&] { ReadWholeFresh(records); });
  double lock = Best(rounds, [] { HeldLock taken(kPlayerLockName); });
  std::printf("%6d records: WritePlayer %8.3f ms; plain copy with the same fsyncs and rename: %8.3f ms (ratio %.2f)\n",
              records, 1000 * write, 1000 * copy, write / copy);
  std::printf(
      "%6d records: ReadPlayer of the last record %8.3f ms; one read() of the file: %8.3f ms (ratio %.2f), "
      "into a fresh buffer %8.3f ms (ratio %.2f)\n",
      records, 1000 * read, 1000 * whole, read / whole, 1000 * fresh, read / fresh);
  std::printf("  of which the lock (taken and given back): %8.3f ms; the scan without it: ratio %.2f\n", 1000 * lock,
              (read - lock) / whole);
  const std::string size = std::to_string(records);
  Figure("player.write_" + size, 1000 * write, "ms");
  Figure("player.copy_" + size, 1000 * copy, "ms");
  Figure("player.write_to_copy_" + size, write / copy, "ratio");
  Figure("player.read_" + size, 1000 * read, "ms");
  Figure("player.read_once_" + size, 1000 * whole, "ms");
  Figure("player.read_to_read_once_" + size, read / whole, "ratio");
  Figure("player.read_fresh_" + size, 1000 * fresh, "ms");
  Figure("player.read_to_read_fresh_" + size, read / fresh, "ratio");
}

}  // namespace

int main(int argc, char** argv) {
  PlatformStartup(argc, argv);
  char pattern[] = "/tmp/trovdm-bench-XXXXXX";
  std::string dir = mkdtemp(pattern);
  if (chdir(dir.c_str()) != 0) return 1;
  for (int records : kSizes) MeasureSize(records);
  if (chdir("/") != 0) return 1;
  std::filesystem::remove_all(dir);
  return 0;
}
