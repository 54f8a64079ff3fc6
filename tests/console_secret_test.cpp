// The sysop's console secret: made once, kept only where the sysop's user
// reads it, refused wherever someone else could have read or planted it,
// and compared without showing where a guess went wrong.
#include "trovhost/console_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/run_program.h"

namespace {

constexpr uid_t kNobodyUid = 65534;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets (or with nullptr unsets) an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> before;
  ScopedEnv(const char* n, const char* value) : name(n) {
    if (const char* old = std::getenv(n); old != nullptr) before = old;
    if (value == nullptr) {
      ::unsetenv(n);
    } else {
      ::setenv(n, value, 1);
    }
  }
  ~ScopedEnv() {
    if (before) {
      ::setenv(name.c_str(), before->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

TEST(ConsoleSecret, IsMadeOnceWithClosedModesAndThenRead) {
  TempDir home;
  const std::string dir = home.File("state/trovhost");
  // A umask that would leave the file open to all must not widen it.
  const mode_t umaskBefore = ::umask(0);
  ConsoleSecret first;
  const SecretStatus made = LoadConsoleSecret(dir, first);
  ::umask(umaskBefore);
  ASSERT_EQ(made, SecretStatus::kMade) << first.problem;
  EXPECT_EQ(first.path, dir + "/console-secret");
  EXPECT_EQ(first.text.size(), kConsoleSecretChars);
  EXPECT_EQ(first.text.find_first_not_of("0123456789abcdef"), std::string::npos) << first.text;
  EXPECT_EQ(ModeOf(first.path), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(home.Read("state/trovhost/console-secret"), first.text + "\n");

  ConsoleSecret again;
  ASSERT_EQ(LoadConsoleSecret(dir, again), SecretStatus::kRead) << again.problem;
  EXPECT_EQ(again.text, first.text) << "made once, then kept";

  // A new one only after the sysop removed the file, and never the same.
  ASSERT_EQ(::unlink(first.path.c_str()), 0);
  ConsoleSecret renewed;
  ASSERT_EQ(LoadConsoleSecret(dir, renewed), SecretStatus::kMade) << renewed.problem;
  EXPECT_NE(renewed.text, first.text);
}

TEST(ConsoleSecret, ItsDirectoryIsTheUsersStateDirectory) {
  struct Case {
    const char* what;
    const char* state;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"a service's state directory, the first of its list", "/var/lib/board:/var/lib/other", "/x", "/h",
       "/var/lib/board"},
      {"XDG_STATE_HOME", nullptr, "/home/sysop/st", "/h", "/home/sysop/st/trovhost"},
      {"the home's default", nullptr, nullptr, "/home/sysop", "/home/sysop/.local/state/trovhost"},
      {"a relative XDG_STATE_HOME is passed over", nullptr, "st", "/home/sysop", "/home/sysop/.local/state/trovhost"},
      {"nothing to go by", nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv state("STATE_DIRECTORY", c.state), xdg("XDG_STATE_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(ConsoleSecretDirectory(), c.expected);
  }
}

TEST(ConsoleSecret, IsRefusedWhereOthersCouldReadOrPlantIt) {
  const std::string planted(kConsoleSecretChars, 'a');
  struct Case {
    const char* what;
    void (*plant)(const TempDir& base, const std::string& dir, const std::string& secret);
  };
  const Case cases[] = {
      {"the file a link to a file of ours",
       [](const TempDir& base, const std::string& dir, const std::string& secret) {
         base.Write("elsewhere", secret + "\n");
         ::chmod(base.File("elsewhere").c_str(), 0600);
         ::symlink(base.File("elsewhere").c_str(), (dir + "/console-secret").c_str());
       }},
      {"the file readable by the group",
       [](const TempDir&, const std::string& dir, const std::string& secret) {
         std::ofstream(dir + "/console-secret") << secret << "\n";
         ::chmod((dir + "/console-secret").c_str(), 0640);
       }},
      {"the file writable by others",
       [](const TempDir&, const std::string& dir, const std::string& secret) {
         std::ofstream(dir + "/console-secret") << secret << "\n";
         ::chmod((dir + "/console-secret").c_str(), 0602);
       }},
      {"a FIFO at the file's name", [](const TempDir&, const std::string& dir,
                                       const std::string&) { ::mkfifo((dir + "/console-secret").c_str(), 0600); }},
      {"a directory at the file's name", [](const TempDir&, const std::string& dir,
                                            const std::string&) { ::mkdir((dir + "/console-secret").c_str(), 0700); }},
      {"a file that holds no secret",
       [](const TempDir&, const std::string& dir, const std::string&) {
         std::ofstream(dir + "/console-secret") << "letmein\n";
         ::chmod((dir + "/console-secret").c_str(), 0600);
       }},
      {"the directory open to the group",
       [](const TempDir&, const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0750); }},
      {"the directory a link to a closed directory of ours",
       [](const TempDir& base, const std::string& dir, const std::string&) {
         ::mkdir(base.File("real").c_str(), 0700);
         ::rmdir(dir.c_str());
         ::symlink(base.File("real").c_str(), dir.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const std::string dir = base.File("trovhost");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    c.plant(base, dir, planted);
    ConsoleSecret secret;
    EXPECT_EQ(LoadConsoleSecret(dir, secret), SecretStatus::kRefused);
    EXPECT_EQ(secret.text, "") << "nothing is taken from it";
    EXPECT_NE(secret.problem.find(base.path), std::string::npos) << "the problem names the place: " << secret.problem;
  }
}

TEST(ConsoleSecret, IsRefusedWhenAnotherUserOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  for (const bool theDirectory : {false, true}) {
    SCOPED_TRACE(theDirectory ? "the directory" : "the file");
    TempDir base;
    const std::string dir = base.File("trovhost");
    ConsoleSecret made;
    ASSERT_EQ(LoadConsoleSecret(dir, made), SecretStatus::kMade);
    ASSERT_EQ(::chown(theDirectory ? dir.c_str() : made.path.c_str(), kNobodyUid, static_cast<gid_t>(-1)), 0);
    ConsoleSecret secret;
    EXPECT_EQ(LoadConsoleSecret(dir, secret), SecretStatus::kRefused);
    EXPECT_EQ(secret.text, "");
    EXPECT_NE(secret.problem.find("another user"), std::string::npos) << secret.problem;
  }
}

TEST(ConsoleSecret, MatchesOnlyItselfWhole) {
  const std::string secret(kConsoleSecretChars, 'c');
  std::string lastDiffers = secret;
  lastDiffers.back() = 'd';
  std::string firstDiffers = secret;
  firstDiffers.front() = 'd';
  struct Case {
    const char* what;
    std::string given;
    bool matches;
  };
  const Case cases[] = {
      {"itself", secret, true},
      {"the last digit wrong", lastDiffers, false},
      {"the first digit wrong", firstDiffers, false},
      {"a prefix", secret.substr(0, 10), false},
      {"itself and more", secret + "0", false},
      {"nothing", "", false},
      {"upper-case", std::string(kConsoleSecretChars, 'C'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SecretMatches(c.given, secret), c.matches) << c.what;
  EXPECT_FALSE(SecretMatches("", "")) << "no secret lets nobody in";
}

}  // namespace
