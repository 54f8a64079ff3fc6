// The sysop's console secret: what lets a browser into the console of a
// front with --web, and nobody else.  It is made at the first start of such
// a front (never built into the program): 32 random bytes from the kernel
// (getrandom), kept as 64 hexadecimal digits in a file only the sysop's
// user may read.
//
// The file is the sysop's, not the board's: the game directory is shared
// with the group of the nodes' users, so the secret lives in the user's
// state directory instead, $STATE_DIRECTORY (the first of its paths, as a
// systemd service with StateDirectory= is given it), else
// $XDG_STATE_HOME/trovhost, else ~/.local/state/trovhost.  The directory is
// made with mode 0700 and the file exclusively with mode 0600; either is
// refused (and the console stays shut) when it is a link, is not a
// directory or a regular file, belongs to another user or lets anyone else
// in, so a secret someone else could read or plant is never used.  A new
// secret: remove the file, and the next start makes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t kConsoleSecretBytes = 32;
constexpr std::size_t kConsoleSecretChars = 2 * kConsoleSecretBytes;
constexpr const char* kConsoleSecretFile = "console-secret";

// The directory the secret is kept in, as the environment says (above);
// empty when none can be named (no HOME and nothing set).
std::string ConsoleSecretDirectory();

enum class SecretStatus : std::uint8_t {
  kRead,     // the file was there and passed the checks
  kMade,     // there was none: a new secret was made and kept
  kRefused,  // a check failed, or the system refused (`problem` says which)
};
struct ConsoleSecret {
  std::string text;     // the 64 hexadecimal digits
  std::string path;     // the file it is kept in
  std::string problem;  // why it was refused, naming the file or directory
};
// Reads the secret from `dir` (made with mode 0700 when missing, its
// parents as well), or makes and keeps a new one there when it has none.
SecretStatus LoadConsoleSecret(const std::string& dir, ConsoleSecret& secret);

// Whether `given` is the secret, in a time that depends only on the
// secret's length, never on where the two first differ.
bool SecretMatches(std::string_view given, std::string_view secret);
