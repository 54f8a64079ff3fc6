// The player file at 10,000 records: WritePlayer beside a plain copy of the
// file with the same flush (write a new file, fsync, rename), and ReadPlayer
// of the last record beside reading the whole file once.  Prints the times
// and the ratios.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "hostfiles/lockfile.h"
#include "hostfiles/player.h"
#include "platform/runtime.h"

namespace {

constexpr int kRecords = 10000;
constexpr int kRounds = 20;

void MakePlayerFile() {
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(kRecords) * kPlayerRecordSize);
  for (int i = 0; i < kRecords; ++i) {
    PlayerRecord r;
    for (std::size_t b = 0; b < r.bytes.size(); ++b) r.bytes[b] = static_cast<std::uint8_t>(b + i);
    r.SetName("Player " + std::to_string(i));
    data.insert(data.end(), r.bytes.begin(), r.bytes.end());
  }
  int fd = open(kPlayerFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)!write(fd, data.data(), data.size());
  close(fd);
}

// The floor: read the file, write it whole into a new file, fsync, rename.
void PlainCopy() {
  int in = open(kPlayerFile, O_RDONLY);
  int out = open("copy.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buffer(static_cast<std::size_t>(kRecords) * kPlayerRecordSize);
  ssize_t n = read(in, buffer.data(), buffer.size());
  (void)!write(out, buffer.data(), static_cast<std::size_t>(n));
  fsync(out);
  close(out);
  close(in);
  rename("copy.tmp", "copy.dat");
}

void ReadWhole() {
  int in = open(kPlayerFile, O_RDONLY);
  std::vector<char> buffer(static_cast<std::size_t>(kRecords) * kPlayerRecordSize);
  (void)!read(in, buffer.data(), buffer.size());
  close(in);
}

template <typename F>
double Best(F work) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    double start = NowSeconds();
    work();
    best = std::min(best, NowSeconds() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  PlatformStartup(argc, argv);
  char pattern[] = "/tmp/trovdm-bench-XXXXXX";
  std::string dir = mkdtemp(pattern);
  if (chdir(dir.c_str()) != 0) return 1;
  MakePlayerFile();
  const std::string last = "Player " + std::to_string(kRecords - 1);
  PlayerRecord record;
  ReadPlayer(record, last);
  record.SetGold(record.Gold() + 1);

  double write = Best([&] { WritePlayer(record, last); });
  double copy = Best(PlainCopy);
  double read = Best([&] { ReadPlayer(record, last); });
  double whole = Best(ReadWhole);
  double lock = Best([] {
    AcquireLock(kPlayerLockName);
    ReleaseLock(kPlayerLockName);
  });
  std::printf("WritePlayer, %d records: %8.3f ms; plain copy with fsync and rename: %8.3f ms (ratio %.2f)\n", kRecords,
              1000 * write, 1000 * copy, write / copy);
  std::printf("ReadPlayer of the last record: %8.3f ms; reading the file once: %8.3f ms (ratio %.2f)\n", 1000 * read,
              1000 * whole, read / whole);
  std::printf("  of which the lock (taken and given back): %8.3f ms; the scan without it: ratio %.2f\n", 1000 * lock,
              (read - lock) / whole);
  if (chdir("/") != 0) return 1;
  std::filesystem::remove_all(dir);
  return 0;
}
