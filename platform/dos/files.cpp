// DOS file services on POSIX.
//
// Every system call of the file layer goes through one counted table, the
// one place where a test can make the nth call of a kind fail or the
// process die.  Only regular files are opened, and links are followed only
// where a caller asks.
//
// Every descriptor is opened O_CLOEXEC, so nothing of ours leaks into a
// program the door might start.  EINTR is retried everywhere: a termination
// signal only sets a flag (runtime.cpp), and the program serves it at its
// next check point, never in the middle of a file operation.
#include "platform/dos/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// ---------------------------------------------------------------------------
// Counted system calls.  Each kind has one armed fault at most; it fires
// once, on the nth call of that kind counted from the moment it was armed,
// and the call is then not made (errno is set as if it had failed).

constexpr std::size_t kFileCallKinds = 9;

struct FaultPlan {
  int nth = 0;    // 0: no fault armed
  int err = 0;    // errno to report
  int calls = 0;  // calls of this kind since the fault was armed
};

std::array<FaultPlan, kFileCallKinds> faults{};

// The kill counts every counted call, of whatever kind, from the moment it
// was armed; the process dies before the call is made.
struct KillPlan {
  int nth = 0;
  int calls = 0;
};

KillPlan killPlan{};

// The stop, like the kill, counts calls of its own kind from the moment it
// was armed; the process stops before the call and makes it when continued.
struct StopPlan {
  FileCall call = FileCall::Open;
  int nth = 0;
  int calls = 0;
};

StopPlan stopPlan{};

bool FaultFires(FileCall call) {
  if (killPlan.nth != 0 && ++killPlan.calls == killPlan.nth) ::raise(SIGKILL);
  if (stopPlan.nth != 0 && stopPlan.call == call && ++stopPlan.calls == stopPlan.nth) {
    stopPlan.nth = 0;
    ::raise(SIGSTOP);
  }
  FaultPlan& plan = faults[static_cast<std::size_t>(call)];
  if (plan.nth == 0) return false;
  if (++plan.calls != plan.nth) return false;
  plan.nth = 0;
  errno = plan.err;
  return true;
}

int SysOpen(const char* path, int flags, FileCall call) {
  if (FaultFires(call)) return -1;
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t SysRead(int fd, void* buffer, std::size_t count) {
  if (FaultFires(FileCall::Read)) return -1;
  return ::read(fd, buffer, count);
}

ssize_t SysPread(int fd, void* buffer, std::size_t count, off_t offset) {
  if (FaultFires(FileCall::Read)) return -1;
  return ::pread(fd, buffer, count, offset);
}

ssize_t SysWrite(int fd, const void* buffer, std::size_t count) {
  if (FaultFires(FileCall::Write)) return -1;
  return ::write(fd, buffer, count);
}

ssize_t SysPwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  if (FaultFires(FileCall::Write)) return -1;
  return ::pwrite(fd, buffer, count, offset);
}

// Linux releases the descriptor even when close reports an error, and so
// does an injected close fault: only the report differs.  Retrying close
// after EINTR could close a descriptor that another open already reused.
int SysClose(int fd) {
  if (FaultFires(FileCall::Close)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return ::close(fd);
}

int SysUnlink(const char* path) {
  if (FaultFires(FileCall::Delete)) return -1;
  return ::unlink(path);
}

int SysRename(const char* from, const char* to) {
  if (FaultFires(FileCall::Rename)) return -1;
  return ::rename(from, to);
}

int SysFsync(int fd) {
  if (FaultFires(FileCall::Sync)) return -1;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int SysStat(const char* path, struct stat& st) {
  if (FaultFires(FileCall::Stat)) return -1;
  return ::stat(path, &st);
}

int SysLstat(const char* path, struct stat& st) {
  if (FaultFires(FileCall::Stat)) return -1;
  return ::lstat(path, &st);
}

int SysFstat(int fd, struct stat& st) {
  if (FaultFires(FileCall::Stat)) return -1;
  return ::fstat(fd, &st);
}

// Writes all of `count` bytes, resuming after short writes; a write that
// makes no progress is a full disk.
int WriteAll(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    ssize_t n = SysWrite(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

// A file's status change time, which tells it from a later file that got
// the same inode number.
std::int64_t ChangedNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), ChangedNs(st)};
}

// ---------------------------------------------------------------------------
// Names.

}  // namespace

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpCase(a[i]) != UpCase(b[i])) return false;
  return true;
}

namespace {

// The directory part of a name ("." for a bare name) and the entry name.
struct NameParts {
  std::string directory;
  std::string entry;
  std::string prefix;  // what goes before an entry to name it: "" or "dir/"
};

NameParts SplitName(std::string_view name) {
  NameParts parts;
  std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    parts.directory = ".";
    parts.entry = std::string(name);
  } else {
    parts.prefix = std::string(name.substr(0, slash + 1));
    parts.directory = slash == 0 ? std::string("/") : std::string(name.substr(0, slash));
    parts.entry = std::string(name.substr(slash + 1));
  }
  return parts;
}

// The directory lock that serialises creates between processes: name
// matching and the create happen under it, so two processes creating
// "LOCK.DAX" and "lock.dax" cannot both see no such file and both create
// one; and a replace or delete of a file made by this layer tests that the
// name still names that file and renames or deletes it in one step against
// every create.  Where the directory cannot be locked (no read permission,
// a file system without flock), the operation goes ahead unserialised; the
// exclusive create then still refuses the very same spelling.
//
// A holder keeps the lock for a system call or two.  One that keeps it
// through kDirectoryLockWaitMs is not at work but stopped in the middle
// (Ctrl+Z, a debugger, a mount that hangs in one call), and a wait without
// a bound would stop every node with it.  The wait is a poll of a
// non-blocking flock on the steady clock, and when it runs out the
// operation goes ahead without the lock (busy), as where the directory
// cannot be locked.  That stays safe:
// - every lock is spelled one way by the module and the stand-in, and the
//   exclusive create refuses the same spelling without the lock, so a lock
//   file still has one holder at a time;
// - a file made afresh for a rewrite (CreateNewUnderLock) while the lock is
//   busy first deletes whatever has the shared name, as always, and is then
//   made under a name of this process's own (AsideName).  The stopped
//   holder may be inside its replace, past its test that the shared name is
//   its own file and before the rename: when it goes on, it renames what
//   has the shared name, which is then nothing (its rewrite fails, and the
//   holder learns that its lock was broken), never another node's file
//   half written, and never its own stale file over a newer rewrite;
// - a replace tests, under the lock when it has it, that the locks of the
//   rewrite still stand as their holder made them (FileReplaceMade), so a
//   holder whose lock files were broken while it was stopped renames
//   nothing.
// The process remembers a directory whose wait ran out: its next waits
// there are kDirectoryLockStalledWaitMs short until a take succeeds again,
// so the stopped holder costs each process the bound once.
struct DirectoryLock {
  int fd = -1;
  bool busy = false;  // another process kept it past the bound; the operation goes ahead without it
};

// Directories whose lock a stopped process holds, as far as this process
// has seen.  A game has one directory, the stand-in a few.
std::vector<std::string> stalledDirectories;

// Between two tries the waiter sleeps, from a tenth of a millisecond (a
// holder at work lets go within that) up to a millisecond.
constexpr long kFirstPauseNs = 100'000;
constexpr long kLongestPauseNs = 1'000'000;

DirectoryLock LockDirectory(const std::string& directory) {
  DirectoryLock lock;
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lock;
  const auto stalled = std::find(stalledDirectories.begin(), stalledDirectories.end(), directory);
  const bool wasStalled = stalled != stalledDirectories.end();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(wasStalled ? kDirectoryLockStalledWaitMs : kDirectoryLockWaitMs);
  long pauseNs = kFirstPauseNs;
  int err = 0;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (wasStalled) stalledDirectories.erase(stalled);
      lock.fd = fd;
      return lock;
    }
    err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
    timespec pause{0, pauseNs};
    ::nanosleep(&pause, nullptr);
    pauseNs = std::min(pauseNs * 2, kLongestPauseNs);
  }
  lock.busy = err == EWOULDBLOCK;
  if (lock.busy && !wasStalled) stalledDirectories.push_back(directory);
  ::close(fd);
  return lock;
}

void UnlockDirectory(DirectoryLock& lock) {
  if (lock.fd >= 0) ::close(lock.fd);  // closing the last descriptor drops the flock
  lock.fd = -1;
}

// The DOS number of a failed open.  With O_NOFOLLOW, ELOOP is the link
// standing at the name: a file the program may not open as it is.
std::uint16_t OpenError(int err, int flags, FileCall call) {
  if (err == ELOOP && (flags & O_NOFOLLOW) != 0) return kDosAccessDenied;
  return DosErrorFromErrno(err, call);
}

// The file a name stands for when links are followed: the name itself when
// it is no symbolic link (or names nothing yet), else the file the link
// leads to, by its full path, which is then opened without following
// anything (so a link swapped in meanwhile is refused, not followed).  A
// link that leads nowhere is 3: creating the file where it points (a share
// that is not mounted, a moved directory) would only hide the real one.
std::uint16_t FollowLink(const std::string& resolved, std::string& target) {
  target = resolved;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return kDosOk;
  char* real = ::realpath(resolved.c_str(), nullptr);
  if (real == nullptr) return errno == ENOENT ? kDosPathNotFound : DosErrorFromErrno(errno, FileCall::Open);
  target = real;
  std::free(real);
  return kDosOk;
}

// A descriptor just opened is kept only for a regular file.  DOS cannot
// open a directory as a file (POSIX can, for reading), and a FIFO or a
// device is no file of the game: reading one may never end.  The open was
// made with O_NONBLOCK so that a FIFO could not hold it; a regular file
// goes back to blocking, as every read and write here expects.
std::uint16_t AdmitRegularFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kDosAccessDenied;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return kDosOk;
}

// The flags every open of a file adds: never wait for the other end of a
// FIFO, never take a terminal for the controlling one.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY;

// Opens a file that is there.  `fd` is -1 unless the result is 0.
std::uint16_t OpenExisting(const std::string& path, int flags, int& fd) {
  fd = SysOpen(path.c_str(), flags | kOpenFlags, FileCall::Open);
  if (fd < 0) return OpenError(errno, flags, FileCall::Open);
  std::uint16_t rc = AdmitRegularFile(fd);
  if (rc != kDosOk) fd = -1;
  return rc;
}

// The name an open that writes uses, after the link rule: the name as
// found (opened with O_NOFOLLOW when links are refused), or the file a link
// leads to.
std::uint16_t WritePath(const std::string& resolved, Links links, std::string& path, int& flags) {
  flags |= O_NOFOLLOW;
  if (links == Links::Refuse) {
    path = resolved;
    return kDosOk;
  }
  return FollowLink(resolved, path);
}

// Opens a file that may be created.  `flags` holds the access mode and
// O_TRUNC or O_EXCL; O_CREAT is added here.  `resolved` is the name as
// found or given, `fd` is -1 unless the result is 0.
// `createErrno`, when given, gets the errno of a failed open.
std::uint16_t CreateUnderLock(std::string_view name, int flags, Links links, std::string& resolved, int& fd,
                              int* createErrno = nullptr) {
  fd = -1;
  NameParts parts = SplitName(name);
  DirectoryLock lock = LockDirectory(parts.directory);
  resolved = ResolveFileName(name);
  std::string path;
  std::uint16_t rc = WritePath(resolved, links, path, flags);
  if (rc == kDosOk) {
    fd = SysOpen(path.c_str(), flags | O_CREAT | kOpenFlags, FileCall::Create);
    if (fd < 0) {
      if (createErrno != nullptr) *createErrno = errno;
      rc = OpenError(errno, flags, FileCall::Create);
    }
  }
  UnlockDirectory(lock);
  if (rc == kDosOk) rc = AdmitRegularFile(fd);
  if (rc != kDosOk) fd = -1;
  return rc;
}

// ---------------------------------------------------------------------------
// Text file buffer handling.

std::uint16_t FlushTextBuffer(TextFile& file) {
  if (file.bufferPos == 0) return kDosOk;
  int err = WriteAll(file.fd, file.buffer.data(), file.bufferPos);
  // Bytes that failed to reach the file are not offered again: the program
  // ends with a run-time error on this result, as DOS programs did.
  file.bufferPos = 0;
  return err == 0 ? kDosOk : DosErrorFromErrno(err, FileCall::Write);
}

// Refills an input buffer that has been used up.  Returns the error of the
// read; sets atEnd when the descriptor has no more bytes.
std::uint16_t FillTextBuffer(TextFile& file) {
  file.bufferPos = 0;
  file.bufferLen = 0;
  while (true) {
    ssize_t n = SysRead(file.fd, file.buffer.data(), file.buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosErrorFromErrno(errno, FileCall::Read);
    }
    if (n == 0) file.atEnd = true;
    file.bufferLen = static_cast<std::size_t>(n);
    return kDosOk;
  }
}

std::uint16_t ModeError(FileMode mode, FileMode wanted) {
  if (mode == FileMode::Closed) return kDosFileNotOpen;
  if (mode == wanted) return kDosOk;
  return wanted == FileMode::Input ? kDosNotOpenForInput : kDosNotOpenForOutput;
}

void ResetTextFile(TextFile& file, int fd, FileMode mode, std::string name) {
  file.fd = fd;
  file.mode = mode;
  file.bufferPos = 0;
  file.bufferLen = 0;
  file.atEnd = false;
  file.name = std::move(name);
}

// Opening a file that is still open closes it first, as Reset and Rewrite
// do; an error of that close (lost output) is reported instead of opening.
std::uint16_t CloseIfOpen(TextFile& file) { return file.mode == FileMode::Closed ? kDosOk : TextClose(file); }
std::uint16_t CloseIfOpen(RecordFile& file) { return file.fd < 0 ? kDosOk : RecordClose(file); }

// A record size of 0 would make every position 0; the typed-file default
// of the PC runtime (128) is used instead.
constexpr std::uint16_t kDefaultRecordSize = 128;

off_t RecordOffset(const RecordFile& file) {
  return static_cast<off_t>(file.position) * static_cast<off_t>(file.recordSize);
}

}  // namespace

// ---------------------------------------------------------------------------

std::uint16_t DosErrorFromErrno(int err, FileCall call) {
  switch (err) {
    case 0:
      return kDosOk;
    case ENOENT:
      return kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kDosAccessDenied;
    case EBADF:
      return kDosInvalidHandle;
    case EEXIST:
      return kDosFileExists;
    case EROFS:
      return kDosWriteProtected;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDosDiskWriteError;
    default:
      break;
  }
  switch (call) {
    case FileCall::Read:
    case FileCall::Stat:
      return kDosDiskReadError;
    case FileCall::Write:
    case FileCall::Sync:
    case FileCall::Close:
      return kDosDiskWriteError;
    case FileCall::Open:
    case FileCall::Create:
    case FileCall::Delete:
    case FileCall::Rename:
      break;
  }
  return kDosAccessDenied;
}

std::string ResolveFileName(std::string_view name) {
  std::string given(name);
  NameParts parts = SplitName(name);
  if (parts.entry.empty() || parts.entry == "." || parts.entry == "..") return given;
  // The common case costs one lstat; only a miss scans the directory, which
  // is O(entries) and fine for a game directory of a few dozen files.
  struct stat st {};
  if (::lstat(given.c_str(), &st) == 0) return given;
  DIR* dir = ::opendir(parts.directory.c_str());
  if (dir == nullptr) return given;
  std::string found = given;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view entryName(entry->d_name);
    if (entryName == "." || entryName == "..") continue;
    if (SameNameIgnoringCase(entryName, parts.entry)) {
      found = parts.prefix + std::string(entryName);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// ---------------------------------------------------------------------------
// Text files.

std::uint16_t TextOpenRead(TextFile& file, std::string_view name) {
  if (std::uint16_t rc = CloseIfOpen(file)) return rc;
  std::string resolved = ResolveFileName(name);
  int fd = -1;
  if (std::uint16_t rc = OpenExisting(resolved, O_RDONLY, fd)) return rc;
  ResetTextFile(file, fd, FileMode::Input, std::move(resolved));
  return kDosOk;
}

std::uint16_t TextOpenAppend(TextFile& file, std::string_view name, Links links) {
  if (std::uint16_t rc = CloseIfOpen(file)) return rc;
  std::string resolved = ResolveFileName(name);
  std::string path;
  int flags = O_WRONLY | O_APPEND;
  if (std::uint16_t rc = WritePath(resolved, links, path, flags)) return rc;
  int fd = -1;
  if (std::uint16_t rc = OpenExisting(path, flags, fd)) return rc;
  ResetTextFile(file, fd, FileMode::Output, std::move(resolved));
  return kDosOk;
}

std::uint16_t TextCreate(TextFile& file, std::string_view name, Links links) {
  if (std::uint16_t rc = CloseIfOpen(file)) return rc;
  std::string resolved;
  int fd = -1;
  if (std::uint16_t rc = CreateUnderLock(name, O_WRONLY | O_TRUNC, links, resolved, fd)) return rc;
  ResetTextFile(file, fd, FileMode::Output, std::move(resolved));
  return kDosOk;
}

// A CR is held back until the next byte shows whether it ends the line, so
// a CR LF split across two buffer loads is still one line end, and a CR
// anywhere else stays part of the line.
std::uint16_t TextReadLineRaw(TextFile& file, char* out, std::size_t bound, std::size_t& length) {
  length = 0;
  if (std::uint16_t rc = ModeError(file.mode, FileMode::Input)) return rc;
  bool heldCr = false;
  auto keep = [&](char ch) {
    if (length < bound) out[length++] = ch;
  };
  while (true) {
    if (file.bufferPos >= file.bufferLen) {
      if (file.atEnd) break;
      if (std::uint16_t rc = FillTextBuffer(file)) return rc;
      if (file.bufferLen == 0) break;
    }
    char ch = file.buffer[file.bufferPos++];
    if (ch == '\n') return kDosOk;
    if (heldCr) keep('\r');
    heldCr = ch == '\r';
    if (!heldCr) keep(ch);
  }
  if (heldCr) keep('\r');
  return kDosOk;
}

bool TextEof(TextFile& file) {
  if (file.mode != FileMode::Input) return true;
  if (file.bufferPos < file.bufferLen) return false;
  if (file.atEnd) return true;
  // A read error here is not the end: the next line read meets it again and
  // reports it.
  if (FillTextBuffer(file) != kDosOk) return false;
  return file.bufferLen == 0;
}

std::uint16_t TextWrite(TextFile& file, std::string_view text) {
  if (std::uint16_t rc = ModeError(file.mode, FileMode::Output)) return rc;
  while (!text.empty()) {
    if (file.bufferPos == file.buffer.size())
      if (std::uint16_t rc = FlushTextBuffer(file)) return rc;
    std::size_t room = file.buffer.size() - file.bufferPos;
    std::size_t part = std::min(room, text.size());
    std::memcpy(file.buffer.data() + file.bufferPos, text.data(), part);
    file.bufferPos += part;
    text.remove_prefix(part);
  }
  return kDosOk;
}

std::uint16_t TextWriteLn(TextFile& file, std::string_view text) {
  if (std::uint16_t rc = TextWrite(file, text)) return rc;
  return TextWrite(file, "\r\n");
}

std::uint16_t TextSync(TextFile& file) {
  if (file.mode == FileMode::Closed) return kDosFileNotOpen;
  if (file.mode == FileMode::Input) return kDosOk;
  if (std::uint16_t rc = FlushTextBuffer(file)) return rc;
  if (SysFsync(file.fd) < 0) return DosErrorFromErrno(errno, FileCall::Sync);
  return kDosOk;
}

std::uint16_t TextClose(TextFile& file) {
  if (file.mode == FileMode::Closed) return kDosFileNotOpen;
  std::uint16_t rc = file.mode == FileMode::Output ? FlushTextBuffer(file) : kDosOk;
  if (SysClose(file.fd) < 0 && rc == kDosOk) rc = DosErrorFromErrno(errno, FileCall::Close);
  ResetTextFile(file, -1, FileMode::Closed, std::move(file.name));
  return rc;
}

// ---------------------------------------------------------------------------
// Record files.  Reads and writes go to an explicit offset (pread/pwrite),
// so the record position is the only position there is.

namespace {

constexpr std::size_t kRecordWindow = 128 * 1024;

// One read window is kept between files, so a file opened for one scan
// does not pay for fresh memory each time.
std::vector<char> spareWindow;

void ForgetBuffers(RecordFile& file) {
  if (file.readWindow.capacity() > spareWindow.capacity()) spareWindow.swap(file.readWindow);
  file.readWindow.clear();
  file.readLength = 0;
  file.readStart = 0;
  file.writeRun.clear();
  file.writeStart = 0;
  file.knownSize = -1;
}

// Writes the gathered run at its offset.
std::uint16_t FlushWriteRun(RecordFile& file) {
  std::size_t done = 0;
  while (done < file.writeRun.size()) {
    ssize_t n = SysPwrite(file.fd, file.writeRun.data() + done, file.writeRun.size() - done,
                          static_cast<off_t>(file.writeStart) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      file.writeRun.clear();
      return DosErrorFromErrno(errno, FileCall::Write);
    }
    if (n == 0) {
      file.writeRun.clear();
      return kDosDiskWriteError;
    }
    done += static_cast<std::size_t>(n);
  }
  file.writeRun.clear();
  return kDosOk;
}

// A record file just opened or created: at its start, with empty buffers.
void AdoptRecordFile(RecordFile& file, int fd, std::uint16_t recordSize, std::string name) {
  file.fd = fd;
  file.recordSize = recordSize == 0 ? kDefaultRecordSize : recordSize;
  file.position = 0;
  file.name = std::move(name);
  ForgetBuffers(file);
}

}  // namespace

std::uint16_t RecordOpen(RecordFile& file, std::string_view name, std::uint16_t recordSize) {
  if (std::uint16_t rc = CloseIfOpen(file)) return rc;
  std::string resolved = ResolveFileName(name);
  int fd = -1;
  if (std::uint16_t rc = OpenExisting(resolved, O_RDWR, fd)) return rc;
  AdoptRecordFile(file, fd, recordSize, std::move(resolved));
  return kDosOk;
}

std::uint16_t RecordCreate(RecordFile& file, std::string_view name, std::uint16_t recordSize) {
  if (std::uint16_t rc = CloseIfOpen(file)) return rc;
  std::string resolved;
  int fd = -1;
  if (std::uint16_t rc = CreateUnderLock(name, O_RDWR | O_TRUNC, Links::Refuse, resolved, fd)) return rc;
  AdoptRecordFile(file, fd, recordSize, std::move(resolved));
  return kDosOk;
}

std::uint16_t RecordReadView(RecordFile& file, const std::uint8_t*& view) {
  if (file.fd < 0) return kDosFileNotOpen;
  if (!file.writeRun.empty()) {
    if (std::uint16_t rc = FlushWriteRun(file)) return rc;
    file.readLength = 0;
  }
  const std::int64_t offset = RecordOffset(file);
  const std::int64_t windowEnd = file.readStart + static_cast<std::int64_t>(file.readLength);
  if (offset < file.readStart || offset + file.recordSize > windowEnd) {
    const std::size_t windowSize = std::max<std::size_t>(kRecordWindow, file.recordSize);
    if (file.readWindow.size() < windowSize) {
      if (spareWindow.size() >= windowSize) file.readWindow.swap(spareWindow);
      if (file.readWindow.size() < windowSize) file.readWindow.resize(windowSize);
    }
    std::size_t got = 0;
    file.readLength = 0;
    while (got < file.readWindow.size()) {
      ssize_t n = SysPread(file.fd, file.readWindow.data() + got, file.readWindow.size() - got,
                           static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return DosErrorFromErrno(errno, FileCall::Read);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    file.readLength = got;
    file.readStart = offset;
    if (got < file.recordSize) return kDosDiskReadError;  // a short last record or past the end
  }
  view = reinterpret_cast<const std::uint8_t*>(file.readWindow.data() + (offset - file.readStart));
  ++file.position;
  return kDosOk;
}

std::uint16_t RecordRead(RecordFile& file, void* record) {
  const std::uint8_t* view = nullptr;
  if (std::uint16_t rc = RecordReadView(file, view)) return rc;
  std::memcpy(record, view, file.recordSize);
  return kDosOk;
}

std::uint16_t RecordWrite(RecordFile& file, const void* record) {
  if (file.fd < 0) return kDosFileNotOpen;
  const std::int64_t offset = RecordOffset(file);
  const bool continues = !file.writeRun.empty() &&
                         offset == file.writeStart + static_cast<std::int64_t>(file.writeRun.size()) &&
                         file.writeRun.size() + file.recordSize <= kRecordWindow;
  if (!continues && !file.writeRun.empty()) {
    if (std::uint16_t rc = FlushWriteRun(file)) return rc;
  }
  if (file.writeRun.empty()) file.writeStart = offset;
  const char* data = static_cast<const char*>(record);
  file.writeRun.insert(file.writeRun.end(), data, data + file.recordSize);
  // What is read ahead may now be stale where this record lies.
  const std::int64_t windowEnd = file.readStart + static_cast<std::int64_t>(file.readLength);
  if (offset < windowEnd && offset + file.recordSize > file.readStart) file.readLength = 0;
  if (file.knownSize >= 0) file.knownSize = std::max(file.knownSize, offset + file.recordSize);
  ++file.position;
  return kDosOk;
}

std::uint16_t RecordSeek(RecordFile& file, std::uint32_t recordNumber) {
  if (file.fd < 0) return kDosFileNotOpen;
  file.position = recordNumber;
  return kDosOk;
}

std::uint16_t RecordCount(RecordFile& file, std::uint32_t& count) {
  count = 0;
  if (file.fd < 0) return kDosFileNotOpen;
  if (file.knownSize < 0) {
    struct stat st {};
    if (SysFstat(file.fd, st) < 0) return DosErrorFromErrno(errno, FileCall::Stat);
    file.knownSize = static_cast<std::int64_t>(st.st_size);
    if (!file.writeRun.empty()) {
      file.knownSize = std::max(file.knownSize, file.writeStart + static_cast<std::int64_t>(file.writeRun.size()));
    }
  }
  std::uint64_t records = static_cast<std::uint64_t>(file.knownSize) / file.recordSize;
  count = records > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(records);
  return kDosOk;
}

bool RecordEof(RecordFile& file) {
  std::uint32_t count = 0;
  if (RecordCount(file, count) != kDosOk) return true;
  return file.position >= count;
}

std::uint16_t RecordSync(RecordFile& file) {
  if (file.fd < 0) return kDosFileNotOpen;
  if (std::uint16_t rc = FlushWriteRun(file)) return rc;
  if (SysFsync(file.fd) < 0) return DosErrorFromErrno(errno, FileCall::Sync);
  return kDosOk;
}

std::uint16_t RecordClose(RecordFile& file) {
  if (file.fd < 0) return kDosFileNotOpen;
  std::uint16_t rc = FlushWriteRun(file);
  if (SysClose(file.fd) < 0 && rc == kDosOk) rc = DosErrorFromErrno(errno, FileCall::Close);
  file.fd = -1;
  file.position = 0;
  ForgetBuffers(file);
  return rc;
}

// ---------------------------------------------------------------------------
// Whole files.

bool FileExists(std::string_view name) {
  std::string resolved = ResolveFileName(name);
  struct stat st {};
  return SysStat(resolved.c_str(), st) == 0 && S_ISREG(st.st_mode);
}

std::uint16_t FileDelete(std::string_view name) {
  std::string resolved = ResolveFileName(name);
  if (SysUnlink(resolved.c_str()) < 0) return DosErrorFromErrno(errno, FileCall::Delete);
  return kDosOk;
}

// The exclusive create never follows a link (O_EXCL refuses whatever has
// the name).  Only a regular file in the way is a lock somebody holds: a
// directory, a symbolic link (dangling or not) or a FIFO is nothing a node
// of the game makes, and waiting on it could never end, nor may breaking it
// as stale delete a sysop's entry.  DOS refuses to create over a directory
// with "access denied", and so do we over all of them, so that a lock wait
// ends at once with a run-time error that names the lock file.
//
// Over SFTP (sshfs) the server's EEXIST has no status of its own: a create
// that loses the race for the name against another machine (the mount
// looked the name up just before the other machine made it) comes back as
// EPERM.  A create refused with "access denied" while a regular file stands
// at the name is therefore a held lock; an EPERM with nothing standing is a
// lock the other machine already gave back, and the create is tried again,
// a few times (a real EPERM stays, and ends the wait as before).  A real
// lack of permission with a lock standing still ends the wait: breaking
// the lock as stale then fails too.
constexpr int kLostRaceRetries = 8;

std::uint16_t FileCreateExclusive(std::string_view name, FileIdentity* made) {
  std::string resolved;
  int fd = -1;
  std::uint16_t rc = kDosOk;
  for (int attempt = 0;; ++attempt) {
    int err = 0;
    rc = CreateUnderLock(name, O_WRONLY | O_EXCL, Links::Refuse, resolved, fd, &err);
    if (rc != kDosFileExists && rc != kDosAccessDenied) break;
    struct stat st {};
    const bool standing = ::lstat(resolved.c_str(), &st) == 0;
    if (standing && !S_ISREG(st.st_mode)) return kDosAccessDenied;
    if (standing) return kDosFileExists;
    if (rc == kDosFileExists || err != EPERM || attempt == kLostRaceRetries) return rc;
  }
  if (rc != kDosOk) return rc;
  // The identity as a later look at the name sees it (its status change
  // time included: a lock broken and made again often gets the same inode).
  struct stat st {};
  if (made != nullptr && ::fstat(fd, &st) == 0) *made = IdentityOf(st);
  if (SysClose(fd) < 0) return DosErrorFromErrno(errno, FileCall::Close);
  return kDosOk;
}

std::uint16_t FileReplaceTarget(std::string_view name, std::string& target) {
  if (std::uint16_t rc = FollowLink(ResolveFileName(name), target)) return rc;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? kDosOk : DosErrorFromErrno(errno, FileCall::Stat);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return kDosAccessDenied;
  return kDosOk;
}

std::string NameBeside(std::string_view file, std::string_view entry) {
  return SplitName(file).prefix + std::string(entry);
}

namespace {

// The new file takes over what the old one's owner set: owner and group
// first (a change of owner clears the set-ID bits), then the mode.  A
// process that may not give the file away (not root) still gives it the
// old group when it is a member of it; one that is not keeps its own group,
// as any program that rewrote the file would, and the mode still follows.
std::uint16_t TakeOverOwnerAndMode(const std::string& source, const struct stat& old) {
  int fd;
  do {
    fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | kOpenFlags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OpenError(errno, O_NOFOLLOW, FileCall::Rename);
  struct stat now {};
  std::uint16_t rc = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) ? kDosOk : kDosAccessDenied;
  if (rc == kDosOk && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid)
    (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  if (rc == kDosOk && ::fchmod(fd, old.st_mode & 07777) != 0) rc = DosErrorFromErrno(errno, FileCall::Rename);
  ::close(fd);
  return rc;
}

// The rename of a replace, and the directory flushed after it: the rename
// is only lasting once the directory is on disk.  A file system that cannot
// sync a directory (EINVAL) has nothing more to offer.
std::uint16_t RenameInPlace(const std::string& source, const std::string& target) {
  if (SysRename(source.c_str(), target.c_str()) < 0) return DosErrorFromErrno(errno, FileCall::Rename);
  NameParts parts = SplitName(target);
  int dirFd = ::open(parts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return DosErrorFromErrno(errno, FileCall::Sync);
  std::uint16_t rc = kDosOk;
  if (SysFsync(dirFd) < 0 && errno != EINVAL) rc = DosErrorFromErrno(errno, FileCall::Sync);
  ::close(dirFd);
  return rc;
}

}  // namespace

std::uint16_t FileReplace(std::string_view from, std::string_view to) {
  std::string source = ResolveFileName(from);
  std::string target = ResolveFileName(to);
  struct stat targetStat {};
  if (SysLstat(target.c_str(), targetStat) == 0) {
    // Renaming over a link would put a file in the link's place and leave
    // the file it leads to behind; renaming over one of several hard links
    // would split them.  Either way another name would silently keep the
    // old contents.
    if (!S_ISREG(targetStat.st_mode) || targetStat.st_nlink > 1) return kDosAccessDenied;
    if (std::uint16_t rc = TakeOverOwnerAndMode(source, targetStat)) return rc;
  } else if (errno != ENOENT) {
    return DosErrorFromErrno(errno, FileCall::Stat);
  }
  return RenameInPlace(source, target);
}

namespace {

// True while the name stands for the file `made`.  Called under the
// directory lock.
bool NamesMadeFile(const std::string& resolved, const FileIdentity& made) {
  struct stat st {};
  return ::lstat(resolved.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == made.device &&
         static_cast<std::uint64_t>(st.st_ino) == made.inode &&
         (made.changedNs == 0 || ChangedNs(st) == made.changedNs);
}

// Files this process made aside (while the directory lock was busy), by
// their identity: the name they really have.
struct MadeAside {
  std::uint64_t device = 0, inode = 0;
  std::string name;
};

std::vector<MadeAside> madeAside;

// The name a file made afresh gets while the directory lock is busy: the
// name, this machine's name and this process's id, so no other process
// (on this machine or another that shares the directory) makes or renames
// a file of that name.
std::string AsideName(const std::string& resolved) {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  std::string name = resolved + ".";
  for (const char* c = host.data(); *c != '\0'; ++c) name += *c == '/' ? '_' : *c;
  return name + "." + std::to_string(::getpid());
}

// The name the file `made` has: its aside name when it was made aside and
// still has it, else `resolved`.
std::string NameOfMade(const std::string& resolved, const FileIdentity& made) {
  for (const MadeAside& aside : madeAside)
    if (aside.device == made.device && aside.inode == made.inode && NamesMadeFile(aside.name, made)) return aside.name;
  return resolved;
}

void ForgetMadeAside(const FileIdentity& made) {
  std::erase_if(madeAside,
                [&made](const MadeAside& aside) { return aside.device == made.device && aside.inode == made.inode; });
}

// The exclusive create of a file no other program shares (RecordCreateNew,
// TextCreateNew): whatever has the name goes first, by unlink, which never
// follows a link.  While the directory lock is busy, the file is then made
// under its aside name (whatever has that name goes too).  `fd` is -1
// unless the result is 0.
std::uint16_t CreateNewUnderLock(std::string_view name, int access, std::string& resolved, FileIdentity& made,
                                 int& fd) {
  fd = -1;
  NameParts parts = SplitName(name);
  DirectoryLock lock = LockDirectory(parts.directory);
  resolved = ResolveFileName(name);
  std::uint16_t rc = kDosOk;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) == 0 && SysUnlink(resolved.c_str()) < 0 && errno != ENOENT)
    rc = DosErrorFromErrno(errno, FileCall::Delete);
  if (rc == kDosOk && lock.busy) {
    resolved = AsideName(resolved);
    if (::lstat(resolved.c_str(), &st) == 0 && SysUnlink(resolved.c_str()) < 0 && errno != ENOENT)
      rc = DosErrorFromErrno(errno, FileCall::Delete);
  }
  if (rc == kDosOk) {
    fd = SysOpen(resolved.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, FileCall::Create);
    if (fd < 0) rc = OpenError(errno, O_NOFOLLOW, FileCall::Create);
  }
  if (fd >= 0 && ::fstat(fd, &st) < 0) {
    rc = DosErrorFromErrno(errno, FileCall::Create);
    ::close(fd);
    fd = -1;
  }
  UnlockDirectory(lock);
  if (rc == kDosOk) {
    made = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    ForgetMadeAside(made);
    if (lock.busy) madeAside.push_back(MadeAside{made.device, made.inode, resolved});
  }
  return rc;
}

}  // namespace

std::uint16_t TextCreateNew(TextFile& file, std::string_view name, FileIdentity& made) {
  if (std::uint16_t rc = CloseIfOpen(file)) return rc;
  std::string resolved;
  int fd = -1;
  if (std::uint16_t rc = CreateNewUnderLock(name, O_WRONLY, resolved, made, fd)) return rc;
  ResetTextFile(file, fd, FileMode::Output, std::move(resolved));
  return kDosOk;
}

std::uint16_t RecordCreateNew(RecordFile& file, std::string_view name, std::uint16_t recordSize, FileIdentity& made) {
  if (std::uint16_t rc = CloseIfOpen(file)) return rc;
  std::string resolved;
  int fd = -1;
  if (std::uint16_t rc = CreateNewUnderLock(name, O_RDWR, resolved, made, fd)) return rc;
  AdoptRecordFile(file, fd, recordSize, std::move(resolved));
  return kDosOk;
}

std::uint16_t FileIdentify(std::string_view name, FileIdentity& identity) {
  struct stat st {};
  if (SysLstat(ResolveFileName(name).c_str(), st) != 0) return DosErrorFromErrno(errno, FileCall::Stat);
  if (!S_ISREG(st.st_mode)) return kDosAccessDenied;
  identity = IdentityOf(st);
  return kDosOk;
}

bool FileNamesMade(std::string_view name, const FileIdentity& made) {
  return NamesMadeFile(ResolveFileName(name), made);
}

std::uint16_t FileReplaceMade(std::string_view from, const FileIdentity& made, std::string_view to,
                              const std::vector<StandingFile>& standing) {
  DirectoryLock lock = LockDirectory(SplitName(from).directory);
  const std::string source = NameOfMade(ResolveFileName(from), made);
  std::uint16_t rc = kDosOk;
  for (const StandingFile& file : standing)
    if (!FileNamesMade(file.name, file.made)) rc = kDosLockViolation;
  if (rc == kDosOk) rc = NamesMadeFile(source, made) ? FileReplace(source, to) : kDosFileNotFound;
  UnlockDirectory(lock);
  if (rc == kDosOk) ForgetMadeAside(made);
  return rc;
}

std::uint16_t FileDeleteMade(std::string_view name, const FileIdentity& made) {
  DirectoryLock lock = LockDirectory(SplitName(name).directory);
  const std::string named = NameOfMade(ResolveFileName(name), made);
  std::uint16_t rc = NamesMadeFile(named, made) ? FileDelete(named) : kDosOk;
  UnlockDirectory(lock);
  if (rc == kDosOk || rc == kDosFileNotFound) ForgetMadeAside(made);
  return rc == kDosFileNotFound ? kDosOk : rc;
}

// The name is replaced as a name: rename never writes through a link at
// its target, it puts the new entry in the link's place.
std::uint16_t FileReplaceOwnMade(std::string_view from, const FileIdentity& made, std::string_view to) {
  DirectoryLock lock = LockDirectory(SplitName(from).directory);
  // A file made while the directory lock was busy has its aside name.
  const std::string source = NameOfMade(ResolveFileName(from), made);
  std::uint16_t rc = kDosFileNotFound;
  if (NamesMadeFile(source, made)) {
    const std::string target = ResolveFileName(to);
    struct stat st {};
    rc = ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kDosAccessDenied : RenameInPlace(source, target);
  }
  UnlockDirectory(lock);
  if (rc == kDosOk) ForgetMadeAside(made);
  return rc;
}

String255 CurrentDirectory() {
  std::array<char, PATH_MAX> path{};
  if (::getcwd(path.data(), path.size()) == nullptr) return {};
  return String255(std::string_view(path.data()));
}

void FileInjectFault(FileCall call, int nth, int err) {
  faults[static_cast<std::size_t>(call)] = FaultPlan{nth < 0 ? 0 : nth, err, 0};
}

void FileInjectKill(int nth) { killPlan = KillPlan{nth < 0 ? 0 : nth, 0}; }

void FileInjectStop(FileCall call, int nth) { stopPlan = StopPlan{call, nth < 0 ? 0 : nth, 0}; }

void FileClearFaults() {
  faults.fill(FaultPlan{});
  killPlan = KillPlan{};
  stopPlan = StopPlan{};
}
