// DOS file services on POSIX.
//
// Every name is a bare file name in the current directory, matched without
// regard to case as on DOS: an existing entry whose name differs only in
// case is the same file; a new file is created with the spelling given.
// Creating a name is serialised between processes (an flock on the
// directory), so two spellings of one name can never both be created.
// The wait for that lock is bounded (kDirectoryLockWaitMs): a process
// stopped while it holds it (Ctrl+Z, a debugger, a mount that hangs in one
// call) delays the others by the lock files' own stale limit, not for as
// long as it stays stopped (the rules of an operation that goes ahead
// without it are at LockDirectory in files.cpp).
//
// Every operation returns a DOS-style error number, 0 for success; callers
// test the failures they expect by name and pass the rest to IoCheck
// (runtime.h), which ends the program with a run-time error.  The numbers:
//
//   errno                                  DOS number
//   ENOENT                                 2   file not found
//   ENOTDIR, ENAMETOOLONG, ELOOP           3   path not found
//   EMFILE, ENFILE                         4   too many open files
//   EACCES, EPERM, EISDIR, ETXTBSY, EBUSY  5   access denied
//   EBADF                                  6   invalid file handle
//   EEXIST                                 80  file exists
//   EIO while reading, other read errors   100 disk read error
//     (a status query, stat, is a read)
//   ENOSPC, EDQUOT, EFBIG, EIO while
//     writing, other write errors          101 disk write error
//     (sync and close count as writing)
//   (operation on a closed file)           103 file not open
//   (read from a file open for writing)    104 file not open for input
//   (write to a file open for reading)     105 file not open for output
//   EROFS                                  150 disk is write-protected
//   anything else on open, create,
//     delete or rename                     5   access denied
//   (anything but a regular file opened or
//     standing where a file is made: a
//     directory, a FIFO, a device; a
//     symbolic link where links are
//     refused; a file replaced whole that
//     has more than one name)              5   access denied
//   (a symbolic link that leads nowhere,
//     where links are followed)            3   path not found
//
// Opening never blocks: a FIFO or a device is opened without waiting for
// the other end and then refused, so a FIFO planted where a file belongs
// cannot hold the program (the drop file, the player file, a lock).
//
// Symbolic links.  Reads follow a link at the name, so a drop file or a
// player file may be a link to a regular file.  The opens that write take
// a `Links` rule: the host's shared files (player file, module list, and
// the module's daily list and sleeper record) may stand behind a link the
// sysop made, and are written where the link leads (Follow); every file the
// module makes by name (the sleep note, mail, the news, temporary files,
// locks) is written only as the name itself, never through a link planted
// there (Refuse), so no planted link makes the module write outside the
// game directory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/strings.h"

constexpr std::uint16_t kDosOk = 0;
constexpr std::uint16_t kDosFileNotFound = 2;
constexpr std::uint16_t kDosPathNotFound = 3;
constexpr std::uint16_t kDosTooManyOpenFiles = 4;
constexpr std::uint16_t kDosAccessDenied = 5;
constexpr std::uint16_t kDosInvalidHandle = 6;
// A lock this program held was broken by another node (it stood past the
// stale limit while this program was stopped): DOS's "lock violation".
constexpr std::uint16_t kDosLockViolation = 33;
constexpr std::uint16_t kDosFileExists = 80;
constexpr std::uint16_t kDosDiskReadError = 100;
constexpr std::uint16_t kDosDiskWriteError = 101;
constexpr std::uint16_t kDosFileNotOpen = 103;
constexpr std::uint16_t kDosNotOpenForInput = 104;
constexpr std::uint16_t kDosNotOpenForOutput = 105;
constexpr std::uint16_t kDosWriteProtected = 150;

// The bound of a wait for the directory lock: 55 ticks of the PC timer
// (1573040 a day), the stale limit of the lock files, so a process stopped
// with the directory lock costs the others what one stopped with a lock
// file costs them.
constexpr std::int64_t kDirectoryLockWaitMs = (55 * 86'400'000LL + 1573039) / 1573040;
// Once a wait has run out, the process's further waits for that directory
// are this short, until a take succeeds again: the holder is stopped, and
// the bound is paid once, not once per file operation.
constexpr std::int64_t kDirectoryLockStalledWaitMs = 50;

// The DOS number for an errno of an open, read or write.
enum class FileCall : std::uint8_t { Open, Create, Read, Write, Close, Delete, Rename, Sync, Stat };
std::uint16_t DosErrorFromErrno(int err, FileCall call);

enum class FileMode : std::uint8_t { Closed, Input, Output };

// A text file: lines end with CR LF when written; a line read ends at LF,
// with a CR right before it dropped, so CR LF and a bare LF both work.
struct TextFile {
  int fd = -1;
  FileMode mode = FileMode::Closed;
  std::array<char, 4096> buffer{};
  std::size_t bufferPos = 0;  // input: next byte; output: bytes held
  std::size_t bufferLen = 0;  // input: bytes read into the buffer
  bool atEnd = false;         // input: the descriptor has no more bytes
  std::string name;           // the name as found on disk
};

// How an open that writes takes a name that is a symbolic link: Refuse
// answers 5 and writes nothing; Follow writes the regular file the link
// leads to, and answers 3 for a link that leads nowhere (a share that is
// not mounted must not get a fresh file on the mount point).
enum class Links : std::uint8_t { Refuse, Follow };

std::uint16_t TextOpenRead(TextFile& file, std::string_view name);  // Reset
// Append: 2 when missing.
std::uint16_t TextOpenAppend(TextFile& file, std::string_view name, Links links = Links::Refuse);
// Rewrite: create or empty.
std::uint16_t TextCreate(TextFile& file, std::string_view name, Links links = Links::Refuse);
// Reads one line into at most `bound` characters; the rest of a longer line
// is dropped.  At the end of the file the line is empty and the result 0.
std::uint16_t TextReadLineRaw(TextFile& file, char* out, std::size_t bound, std::size_t& length);
template <std::size_t Bound>
std::uint16_t TextReadLine(TextFile& file, BoundedString<Bound>& line) {
  std::size_t length = 0;
  std::uint16_t result = TextReadLineRaw(file, line.chars.data(), Bound, length);
  line.length = static_cast<std::uint8_t>(length);
  return result;
}
// True when no byte is left to read (also for a file not open for input).
// A read error is not the end: the next line read reports it.
bool TextEof(TextFile& file);
std::uint16_t TextWrite(TextFile& file, std::string_view text);
std::uint16_t TextWriteLn(TextFile& file, std::string_view text);  // text, CR, LF
// Writes out what the file holds in memory and has the system put it on disk.
std::uint16_t TextSync(TextFile& file);
std::uint16_t TextClose(TextFile& file);

// A file of fixed-size records, read and written one record at a time at
// the current record position.
struct RecordFile {
  int fd = -1;
  std::uint16_t recordSize = 0;
  std::uint32_t position = 0;  // record number of the next read or write
  std::string name;
  // Reads come from a window of the file read ahead in one call, writes
  // gather into a run that goes out in one call (at a seek away from it, a
  // read, a count, the sync and the close), so a scan costs a system call
  // per window rather than one per record.
  std::vector<char> readWindow;
  std::size_t readLength = 0;  // bytes of the window that hold the file
  std::int64_t readStart = 0;
  std::vector<char> writeRun;
  std::int64_t writeStart = 0;
  std::int64_t knownSize = -1;  // the file's size once asked, with our writes added
};

// A record size of 0 stands for the PC runtime's default of 128.
// Reset: read and write, following a link as reads do.
std::uint16_t RecordOpen(RecordFile& file, std::string_view name, std::uint16_t recordSize);
// Rewrite; a link at the name is refused.
std::uint16_t RecordCreate(RecordFile& file, std::string_view name, std::uint16_t recordSize);
// Reads the record at the current position; a short or missing record is
// a disk read error (100).
std::uint16_t RecordRead(RecordFile& file, void* record);
// The same, without the copy: `view` points at the record inside the read
// window, valid until the next operation on the file.
std::uint16_t RecordReadView(RecordFile& file, const std::uint8_t*& view);
std::uint16_t RecordWrite(RecordFile& file, const void* record);
std::uint16_t RecordSeek(RecordFile& file, std::uint32_t recordNumber);
// Number of whole records in the file.
std::uint16_t RecordCount(RecordFile& file, std::uint32_t& count);
bool RecordEof(RecordFile& file);
std::uint16_t RecordSync(RecordFile& file);
std::uint16_t RecordClose(RecordFile& file);

// A file as the system knows it, whatever name it has now.  `changedNs`
// (its status change time) tells a file from a later one that got the same
// inode number; 0 leaves it out of the comparison (a file still being
// written changes it).
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// True only for a regular file of that name, or a link to one
// (directories do not count).
bool FileExists(std::string_view name);
// Deletes the name; a symbolic link goes, never the file it leads to.
std::uint16_t FileDelete(std::string_view name);
// Creates the file only if nothing of that name (in any spelling) exists:
// 0 when created, 80 when a regular file of that name exists (a lock that
// is held), 5 when anything else stands there (a directory, a symbolic
// link, a FIFO: no lock file of ours, and no file to wait for), another
// number when it cannot be made.  A link is never followed.  A create
// refused with "access denied" while a regular file stands at the name is
// 80 too, and one refused with EPERM while nothing stands there is tried
// again a few times: through sshfs that is how a create that lost the race
// for the name against another machine comes back (SFTP has no status for
// "exists").
// `made`, when given, gets the identity of the file made (for a lock: the
// file its holder gives back, and only while it is still that file).
std::uint16_t FileCreateExclusive(std::string_view name, FileIdentity* made = nullptr);
// Where a whole-file rewrite of `name` must happen: the name itself, or for
// a symbolic link the regular file it leads to (by its full path), so that
// the link stays and the file it names gets the new contents.  A name that
// names nothing is its own target (the rewrite makes it).  Refused: a link
// that leads nowhere (3); anything but a regular file, and a file of more
// than one hard link (5), since replacing it would leave its other names
// on the old contents.  The temporary file of the rewrite goes beside the
// target (NameBeside), so the rename stays in one directory.
std::uint16_t FileReplaceTarget(std::string_view name, std::string& target);
// `entry` in the directory of `file`: "dTemp.zzz" beside "player.dat",
// "/srv/trov/dTemp.zzz" beside "/srv/trov/player.dat".
std::string NameBeside(std::string_view file, std::string_view entry);
// Puts `from` in the place of `to` in one step (the old `to` goes).  The new
// file takes over the old one's mode, group and owner, so nodes that run as
// different users of one group keep sharing it: the owner and the group
// where the process may set them, else the group alone (a process may give
// its file any group it is a member of), else neither; the mode always.  A
// new name keeps the group the system gave the file when it was made (the
// directory's, in a set-group-ID directory).  `to` must be a regular file
// of one name, or nothing: a symbolic link, another kind of file or a file
// of several hard links is refused (5), never replaced (see
// FileReplaceTarget).
std::uint16_t FileReplace(std::string_view from, std::string_view to);
// The identity of the regular file of that name, the name itself and not
// what a link leads to: 2 (file not found) when there is nothing, 5 when
// something else stands there.
std::uint16_t FileIdentify(std::string_view name, FileIdentity& identity);
// True while the name (itself, not what a link leads to) stands for the
// file `made`.
bool FileNamesMade(std::string_view name, const FileIdentity& made);
// A file that must still stand as it was made for a replace to go ahead:
// a lock file its holder made.
struct StandingFile {
  std::string name;
  FileIdentity made;
};
// A rewrite that shares its file with no other program: whatever has the
// name is deleted first (a leftover of a killed run, a link planted there:
// the name goes, nothing is written through it) and a new file made in its
// place exclusively, so a program that still writes the old one writes a
// file that no name points at.  `made` is the new file.  Made while another
// process keeps the directory lock past its bound, the new file goes under
// a name of this process's own beside the name ("<name>.<host>.<pid>"),
// which FileReplaceMade and FileDeleteMade of `made` then use: a program
// stopped inside its rename of the name must never rename this file.
std::uint16_t RecordCreateNew(RecordFile& file, std::string_view name, std::uint16_t recordSize, FileIdentity& made);
std::uint16_t TextCreateNew(TextFile& file, std::string_view name, FileIdentity& made);
// FileReplace, but only while `from` still names the file `made`: when
// another program has put a new file of its own under that name since, 2
// (file not found) and nothing is renamed; and only while every file of
// `standing` still stands as made: when one is gone or another file has its
// name (a lock broken as stale), kDosLockViolation and nothing is renamed.
// The tests and the rename are one step for every program that makes files
// through this layer.
std::uint16_t FileReplaceMade(std::string_view from, const FileIdentity& made, std::string_view to,
                              const std::vector<StandingFile>& standing = {});
// FileDelete, but only while the name still names the file `made`; a name
// that names another file or none is no error.  The test and the delete are
// one step for every program that makes files through this layer.
std::uint16_t FileDeleteMade(std::string_view name, const FileIdentity& made);
// FileReplaceMade for a file that is the program's own, shared with no
// other program and never a link of the sysop's: the name `to` itself is
// replaced, whatever stands there (a symbolic link goes, never the file it
// leads to; a FIFO; one of several hard links), and nothing of the old file
// is taken over: the new one keeps the owner, group and mode it was made
// with.  A directory at `to` is refused (5).
std::uint16_t FileReplaceOwnMade(std::string_view from, const FileIdentity& made, std::string_view to);
// The current directory as the system reports it.
String255 CurrentDirectory();
// Whether two names name one file, as the file services match them: they
// differ at most in the case of their letters a to z.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);
// The spelling under which a name exists in the current directory (the name
// as given when there is none).  A name that stands as given costs one
// lstat; the other spellings come from the directory's index
// (name_index.h), not from a reading of the whole directory.
std::string ResolveFileName(std::string_view name);

// Test hook: makes the nth call (1-based) of a kind from now on fail with
// errno `err`; nth 0 switches the fault off.  Counted calls are the system
// calls behind the operations above: Open the opens for reading, appending
// and record reset; Create the opens that may create (text and record
// rewrite, exclusive create); Read and Write every read and write (a record
// is one call unless the system returns it short); Close, Delete (unlink),
// Rename, Sync (fsync, including the directory's after a replace) and Stat
// (FileExists, FileIdentify, RecordCount, RecordEof and the replaced file's
// owner and permissions).  Name matching, the directory lock, following a
// link and the checks of what kind of file a name holds are not counted.
// A faulted call is not made, except close: the descriptor is released as
// the system always releases it, and only the error is reported.  Each
// fault fires once.
void FileInjectFault(FileCall call, int nth, int err);
// Test hook: the process is killed (SIGKILL) right before the nth counted
// call (1-based) of any kind from now on, as a node that loses its power or
// is killed by the sysop stops, with no exit procedure run; nth 0 switches
// it off.  FileClearFaults switches it off too.
void FileInjectKill(int nth);
// Test hook: the process stops (SIGSTOP) right before the nth counted call
// of a kind from now on, as a node stopped by Ctrl+Z or a debugger, and
// makes the call once it is continued; nth 0 switches it off.
// FileClearFaults switches it off too.
void FileInjectStop(FileCall call, int nth);
void FileClearFaults();
