// The host-game stand-in's shared pieces: the host's files as the host
// writes them (host_files.cpp), and the commands that live in files of
// their own.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostfiles/player.h"

constexpr std::size_t kNameChars = 40;    // the name field: a length byte and 40 characters
constexpr std::size_t kMinNameChars = 2;  // the shortest name the host takes for a new player
// Player numbers are 16-bit in the drop file; the host stops well before.
constexpr std::size_t kMaxPlayers = 30000;
// The highest node a sleep note's command line may name.
constexpr long kMaxSleepNoteNode = 255;

// The players a new game directory starts with, and their callers' names
// for the drop file.
struct DemoPlayer {
  const char* name;
  const char* first;
  const char* last;
  std::int16_t level, hitPoints, maxHitPoints, gems;
  std::int32_t gold;
};
constexpr std::size_t kDemoPlayerCount = 5;
extern const std::array<DemoPlayer, kDemoPlayerCount> kDemoPlayers;

// Whole files, and lines ended by CR LF as the host writes its text files.
//
// Every read opens without waiting (a FIFO planted at a name cannot hold
// the stand-in), takes only a regular file, judged on the open descriptor,
// and reads at most a bound: a file longer than that is not read at all.
// How a read takes a symbolic link at the name:
enum class ReadLinks : std::uint8_t {
  kSameDirectory,  // only to a regular file in the name's own directory
  kFollow,         // wherever it leads (the sysop's own links)
};
enum class ReadResult : std::uint8_t {
  kRead,
  kMissing,   // nothing at the name, or a link that leads nowhere
  kNotAFile,  // a directory, a FIFO, a device
  kLinkOut,   // a link that leads out of the name's directory
  kTooLarge,  // longer than the bound
  kFailed,    // the system refused (errno tells)
};
// The most a host text file may hold, and the player file (its records).
constexpr std::size_t kMaxTextFileBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxPlayerFileBytes = kMaxPlayers * kPlayerRecordSize;
ReadResult ReadHostFile(const std::string& path, std::size_t bound, ReadLinks links, std::string& data);
// Reads the file open at `fd` from its start (whatever its offset), at
// most `bound` bytes and one more, so that a caller tells a longer file by
// data.size() > bound; false, errno set, when a read fails.  For a regular
// file: the reads are positioned.
bool ReadStartOf(int fd, std::size_t bound, std::string& data);
// The path with every link followed; nullopt (errno set) where there is none.
std::optional<std::string> RealPath(const std::string& path);
// What a file of `mode` is, in words: "a FIFO", "a character device", ...
const char* FileTypeText(mode_t mode);
// What a failed read found at `path`, for a message: "is a FIFO", "is a
// link that leads out of its directory".
std::string ReadFailure(ReadResult result, const std::string& path);
// A file of the game directory (`path` names it in the directory, bare or
// after the directory's path), read by the rules for its name: the
// module's shared files (the player file, the module list, the daily list
// and the sleeper record) may be links the sysop made, followed as the
// module follows them; every other file is read only as a regular file of
// the game directory, through a link only when it leads to one.  The
// player file may hold kMaxPlayers records, every other file
// kMaxTextFileBytes.  nullopt for anything that is not read.
std::optional<std::string> ReadFile(const std::string& path);
ReadResult ReadGameFile(const std::string& path, std::string& data);
// A file that is the stand-in's own (a drop file, mail of a new game):
// written whole under a temporary name beside it, made afresh and
// exclusively, then put in the place of whatever has the name: a link
// planted there goes, never the file it leads to.  False (and no
// temporary file left) when a step fails or a directory has the name.
bool WriteFile(const std::string& path, const std::string& data);
std::string Crlf(const std::vector<std::string>& lines);
// Puts `data` in the place of the file at `path` in one step: written whole
// to a new file path + ".new" (beside the file a link leads to, when `path`
// is one of the module's shared files and a link; a link at any other name
// is refused), flushed to the disk, renamed over the old file (keeping its
// mode, group and, where the process may, owner) and the directory
// flushed, so no reader ever sees half a file and nothing is lost to a
// crash.  False (and no temporary file left) when any step fails, and for a
// file of several hard links, which it would split.
bool ReplaceFile(const std::string& path, const std::string& data);
// A whole decimal number within [low, high], nothing else on the text.
std::optional<long> WholeNumber(std::string_view text, long low, long high);
// The number after the option args[i] (i is stepped over it), within
// [low, high]; nullopt, with a message on standard error that names the
// option and what is wrong with it, when there is none or it is out of
// range.  `command` names the command in the message.
std::optional<long> OptionNumber(const std::string& command, const std::vector<std::string>& args, std::size_t& i,
                                 long low, long high);

// A player record as the host makes it for a new player, with the host's
// own bytes filled with a known pattern.
PlayerRecord NewRecord(const std::string& name);
// A new player as the host starts one: NewRecord's pattern with the
// starting level, hit points, gems and gold in the named fields.  The
// front's new players and `trovhost add` both start so.
PlayerRecord StartingRecord(const std::string& name);
// The whole records in the bytes of a player file.
std::vector<PlayerRecord> RecordsOf(const std::string& data);
// Every record of DIR/player.dat; nullopt when the file cannot be read.
std::optional<std::vector<PlayerRecord>> LoadPlayers(const std::string& dir);
// The record's name without the host's padding blanks.
std::string TrimmedName(const PlayerRecord& r);
// Sets the name as the host writes it: the length byte, the characters and
// blanks to the end of the field.
void SetPaddedName(PlayerRecord& record, const std::string& name);
// DIR/player.dat.
std::string PlayerFile(const std::string& dir);

// A name the host takes for a player: 2 to 40 letters, digits, blanks
// (not first or last), dashes, dots and apostrophes.
bool ValidPlayerName(const std::string& name);
// The record number (from 1) of the player called `name`, compared
// upper-cased; 0 when none is.
long FindPlayer(const std::vector<PlayerRecord>& records, const std::string& name);
// Adds a player called `name` to the player file of the current directory
// under its lock, the way the module rewrites it (the whole new file under
// a temporary name, flushed, renamed over the old one).  Returns the new
// record's number, the existing one if another node added the name
// meanwhile, or 0 when the file cannot be written (errno then says why).
long AddPlayer(const std::string& name);
// The lines of a host text file, without their line ends.
std::vector<std::string> TextLines(const std::string& data);
// The node argument of a sleep note's command line (its second line): the
// word after the last blank, when it is a node number.
std::optional<int> SleepNoteNode(const std::string& data);

// The most minutes a call is given: the drop file's minutes left are a
// 16-bit number.
constexpr long kMaxCallMinutes = 32767;

// What a node's drop file says beside the player.
struct DropOptions {
  long port = 0;
  bool fossil = false;
  long minutes = 60;
  long graphics = 3;
};
// Writes DIR/INFO.NODE for player number `player` (1-based) named `name`.
bool WriteDropFile(const std::string& dir, const std::string& node, long player, const std::string& name,
                   const DropOptions& options);

// The module's program: $TROVDM, else trovdm next to this program.
std::string ModulePath();

// trovhost serve ...: the words after the command (trovhost_serve.cpp).
int ServeCommand(const std::vector<std::string>& args);
// trovhost check DIR: prints every problem found in the game directory,
// one line each; exit code 0 only when none is (trovhost_check.cpp).
int CheckCommand(const std::string& dir);
// trovhost door ...: the words after the command (trovhost_door.cpp).
int DoorCommand(const std::vector<std::string>& args);
