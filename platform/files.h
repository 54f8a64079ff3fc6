// DOS file services on POSIX.
//
// Every name is a bare file name in the current directory, matched without
// regard to case as on DOS: an existing entry whose name differs only in
// case is the same file; a new file is created with the spelling given.
// Creating a name is serialised between processes (an flock on the
// directory), so two spellings of one name can never both be created.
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
//   (a directory opened as a text file, or
//     standing where a file is created)    5   access denied
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/strings.h"

constexpr std::uint16_t kDosOk = 0;
constexpr std::uint16_t kDosFileNotFound = 2;
constexpr std::uint16_t kDosPathNotFound = 3;
constexpr std::uint16_t kDosTooManyOpenFiles = 4;
constexpr std::uint16_t kDosAccessDenied = 5;
constexpr std::uint16_t kDosInvalidHandle = 6;
constexpr std::uint16_t kDosFileExists = 80;
constexpr std::uint16_t kDosDiskReadError = 100;
constexpr std::uint16_t kDosDiskWriteError = 101;
constexpr std::uint16_t kDosFileNotOpen = 103;
constexpr std::uint16_t kDosNotOpenForInput = 104;
constexpr std::uint16_t kDosNotOpenForOutput = 105;
constexpr std::uint16_t kDosWriteProtected = 150;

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

std::uint16_t TextOpenRead(TextFile& file, std::string_view name);    // Reset
std::uint16_t TextOpenAppend(TextFile& file, std::string_view name);  // Append: 2 when missing
std::uint16_t TextCreate(TextFile& file, std::string_view name);      // Rewrite: create or empty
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
std::uint16_t RecordOpen(RecordFile& file, std::string_view name, std::uint16_t recordSize);    // Reset: read and write
std::uint16_t RecordCreate(RecordFile& file, std::string_view name, std::uint16_t recordSize);  // Rewrite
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

// True only for a regular file of that name (directories do not count).
bool FileExists(std::string_view name);
std::uint16_t FileDelete(std::string_view name);
// Creates the file only if no file of that name (in any spelling) exists:
// 0 when created, 80 when it exists, another number when it cannot be made.
std::uint16_t FileCreateExclusive(std::string_view name);
// Puts `from` in the place of `to` in one step (the old `to` goes), keeping
// the permissions of the file it replaces.
std::uint16_t FileReplace(std::string_view from, std::string_view to);
// A file as the system knows it, whatever name it has now.  `changedNs`
// (its status change time) tells a file from a later one that got the same
// inode number; 0 leaves it out of the comparison (a file still being
// written changes it).
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the regular file of that name: 2 (file not found) when
// there is none.
std::uint16_t FileIdentify(std::string_view name, FileIdentity& identity);
// A rewrite that shares its file with no other program: a file of that name
// is deleted first and a new one made in its place, so a program that still
// writes the old one writes a file that no name points at.  `made` is the
// new file.
std::uint16_t RecordCreateNew(RecordFile& file, std::string_view name, std::uint16_t recordSize, FileIdentity& made);
// FileReplace, but only while `from` still names the file `made`: when
// another program has put a new file of its own under that name since, 2
// (file not found) and nothing is renamed.  The test and the rename are one
// step for every program that makes files through this layer.
std::uint16_t FileReplaceMade(std::string_view from, const FileIdentity& made, std::string_view to);
// FileDelete, but only while the name still names the file `made`; a name
// that names another file or none is no error.  The test and the delete are
// one step for every program that makes files through this layer.
std::uint16_t FileDeleteMade(std::string_view name, const FileIdentity& made);
// The current directory as the system reports it.
String255 CurrentDirectory();
// The spelling under which a name exists in the current directory (the name
// as given when there is none).
std::string ResolveFileName(std::string_view name);

// Test hook: makes the nth call (1-based) of a kind from now on fail with
// errno `err`; nth 0 switches the fault off.  Counted calls are the system
// calls behind the operations above: Open the opens for reading, appending
// and record reset; Create the opens that may create (text and record
// rewrite, exclusive create); Read and Write every read and write (a record
// is one call unless the system returns it short); Close, Delete (unlink),
// Rename, Sync (fsync, including the directory's after a replace) and Stat
// (FileExists, RecordCount, RecordEof and the replaced file's permissions).
// Name matching and the directory lock are not counted.  A faulted call is
// not made, except close: the descriptor is released as the system always
// releases it, and only the error is reported.  Each fault fires once.
void FileInjectFault(FileCall call, int nth, int err);
// Test hook: the process is killed (SIGKILL) right before the nth counted
// call (1-based) of any kind from now on, as a node that loses its power or
// is killed by the sysop stops, with no exit procedure run; nth 0 switches
// it off.  FileClearFaults switches it off too.
void FileInjectKill(int nth);
void FileClearFaults();
