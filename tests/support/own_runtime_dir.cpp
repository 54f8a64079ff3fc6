// Every test program runs with a runtime directory of its own: a visit it
// starts without a terminal publishes its screen there (a socket named
// after the game directory and the node), so the sockets of the programs
// that ctest runs at once never meet, a visit a test kills leaves its
// socket in a directory that goes at the end, and nothing is left in
// /tmp/trovdm-<uid> (where a visit without XDG_RUNTIME_DIR publishes).
// A test that sets XDG_RUNTIME_DIR itself, or unsets it to reach that
// fallback, does so for its own process or child.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kPrefix = "/tmp/trovdm-test-run-";

class OwnRuntimeDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child that runs the program again (the "threadsafe"
    // style) finds its parent's directory in the environment and keeps it:
    // the parent removes it.
    const char* inherited = std::getenv("XDG_RUNTIME_DIR");
    if (inherited != nullptr && std::string(inherited).rfind(kPrefix, 0) == 0) return;
    char pattern[] = "/tmp/trovdm-test-run-XXXXXX";  // mkdtemp: mode 0700, ours, as a runtime directory must be
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp for the runtime directory");
      return;
    }
    path_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  void TearDown() override {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new OwnRuntimeDirectory);

}  // namespace
