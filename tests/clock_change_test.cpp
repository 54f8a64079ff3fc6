// The wall clock changed under running visits: the daylight-saving changes
// of two time zones, and a clock set back or on by hand.  The real program
// runs under libfaketime (its clock moved to just before the change, its
// steady clock left alone, as the kernel leaves it), with a caller on its
// standard input and output who waits at the first menu until the change
// is behind them and only then plays.  A visit whose timers followed the
// wall clock ended at the change ("Keyboard Timeout!"); now it plays on,
// and the daily list carries the wall clock's date.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/caller_run.h"
#include "tests/support/game_dir.h"

namespace {

constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// How long after the program starts the change comes, and how long after
// the change the caller goes on playing.
constexpr auto kChangeAfter = std::chrono::seconds(4);
constexpr auto kPlayAfterChange = std::chrono::seconds(3);

// Reads what the program sends until `text` has come (or the limit).
bool ReadUntil(int fd, std::string& seen, const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string Env(const std::string& name, const std::string& value) { return name + "=" + value; }

// The sanitizer runtime wants to be loaded first; libfaketime is preloaded
// ahead of it here, which is harmless for what it intercepts.
std::string SanitizerOptions() {
  const char* existing = std::getenv("ASAN_OPTIONS");
  std::string options = existing != nullptr ? std::string(existing) + ":" : "";
  return Env("ASAN_OPTIONS", options + "verify_asan_link_order=0");
}

class ClockChange : public ::testing::Test {
 protected:
  void SetUp() override {
    // A visit that ended at the change has closed its end of the caller's
    // keys: the write below then fails instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(access(kFakeTimeLibrary, R_OK), 0)
        << kFakeTimeLibrary << " is missing: tools/install-deps.sh installs Debian's faketime";
    dir.Write("player.dat", PlayerFileBytes({{"Moth", 12, 85, 120, 4, 15000, 0}}));
    DropLines drop;
    drop.port = "1";
    drop.fossil = "FOSSIL";
    dir.Write("INFO.1", DropFileText(drop));
  }

  // Plays a visit in which the wall clock changes while the caller reads
  // the first menu: waits there, then goes in, searches and leaves.
  ProgramRun VisitAcrossTheChange(std::vector<std::string> env, const std::function<void()>& atTheChange = {}) {
    env.push_back(Env("LD_PRELOAD", kFakeTimeLibrary));
    env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    env.push_back(SanitizerOptions());
    auto start = std::chrono::steady_clock::now();
    CallerRun run = StartCaller(dir.path, {"1"}, "", env);
    std::string seen;
    EXPECT_TRUE(ReadUntil(run.out, seen, " Well? ", std::chrono::seconds(20))) << "no first menu:\n" << seen;
    std::this_thread::sleep_until(start + kChangeAfter);
    if (atTheChange) atTheChange();
    std::this_thread::sleep_until(start + kChangeAfter + kPlayAfterChange);
    const std::string keys = "1\r1\rx3\rx";
    EXPECT_EQ(write(run.in, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    ProgramRun end = FinishCaller(run, 60000);
    end.out = seen + end.out;
    return end;
  }

  TempDir dir;
};

// Seconds from now to a moment in UTC, as libfaketime's offset ("+N" or "-N").
std::string OffsetTo(int year, int month, int day, int hour, int minute, int second) {
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  long long offset = static_cast<long long>(timegm(&utc)) - static_cast<long long>(std::time(nullptr));
  return (offset >= 0 ? "+" : "") + std::to_string(offset);
}

struct ZoneChange {
  const char* name;
  const char* zone;
  int year, month, day, hour;  // the change, in UTC (on the hour)
  const char* localDate;       // the date text the daily list gets
};

const ZoneChange kZoneChanges[] = {
    // 03:00 CEST back to 02:00 CET; 02:00 CET on to 03:00 CEST
    {"BerlinAutumn", "Europe/Berlin", 2026, 10, 25, 1, "10/25/2026"},
    {"BerlinSpring", "Europe/Berlin", 2026, 3, 29, 1, "3/29/2026"},
    // 02:00 EDT back to 01:00 EST; 02:00 EST on to 03:00 EDT
    {"NewYorkAutumn", "America/New_York", 2026, 11, 1, 6, "11/1/2026"},
    {"NewYorkSpring", "America/New_York", 2026, 3, 8, 7, "3/8/2026"},
};

void PrintTo(const ZoneChange& c, std::ostream* os) { *os << c.name; }

class DaylightSaving : public ClockChange, public ::testing::WithParamInterface<ZoneChange> {};

TEST_P(DaylightSaving, EndsNoVisit) {
  const ZoneChange& c = GetParam();
  const auto lead = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kChangeAfter).count());
  ProgramRun run = VisitAcrossTheChange(
      {Env("TZ", c.zone), Env("FAKETIME", OffsetTo(c.year, c.month, c.day, c.hour - 1, 59, 60 - lead))});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find(" Well? 1\r\n"), std::string::npos) << "the caller's keys after the change were read";
  EXPECT_EQ(dir.Read("trovdm.dat"), CrLf({c.localDate, "Moth"})) << "the visit ran to its end and saved the day";
}

INSTANTIATE_TEST_SUITE_P(TwoZones, DaylightSaving, ::testing::ValuesIn(kZoneChanges),
                         [](const ::testing::TestParamInfo<ZoneChange>& param) { return param.param.name; });

struct ClockStep {
  const char* name;
  const char* step;  // libfaketime's offset after the step
};

const ClockStep kClockSteps[] = {{"AnHourBack", "-3600"}, {"AnHourOn", "+3600"}, {"ADayBack", "-86400"}};

void PrintTo(const ClockStep& c, std::ostream* os) { *os << c.name; }

class SetByHand : public ClockChange, public ::testing::WithParamInterface<ClockStep> {};

TEST_P(SetByHand, EndsNoVisit) {
  const std::string stamp = dir.path + ".clock";
  std::ofstream(stamp) << "+0\n";
  ProgramRun run = VisitAcrossTheChange({Env("FAKETIME_TIMESTAMP_FILE", stamp), "FAKETIME_NO_CACHE=1", "TZ=UTC"},
                                        [&] { std::ofstream(stamp) << GetParam().step << "\n"; });
  ::unlink(stamp.c_str());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find(" Well? 1\r\n"), std::string::npos) << "the caller's keys after the step were read";
  std::string list = dir.Read("trovdm.dat");
  EXPECT_NE(list.find("\r\nMoth\r\n"), std::string::npos) << "the visit ran to its end:\n" << list;
}

INSTANTIATE_TEST_SUITE_P(ThreeSteps, SetByHand, ::testing::ValuesIn(kClockSteps),
                         [](const ::testing::TestParamInfo<ClockStep>& param) { return param.param.name; });

}  // namespace
