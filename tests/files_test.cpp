// The DOS file services, each test in a fresh directory of its own.  Files
// are laid out and inspected with the standard library, so the checks never
// depend on the code under test.
#include "platform/dos/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/game_dir.h"
#include "tests/support/owners.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kRecordSize = 236;
constexpr std::size_t kTextBuffer = sizeof(TextFile::buffer);

void Put(const std::string& name, std::string_view bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Get(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Entries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned ModeOfName(const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  return st.st_mode & 07777;
}

unsigned PermissionBits(const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  return st.st_mode & 0777;
}

std::array<std::uint8_t, kRecordSize> Record(std::uint8_t seed) {
  std::array<std::uint8_t, kRecordSize> record{};
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return record;
}

std::string RecordBytes(std::uint8_t seed) {
  auto record = Record(seed);
  return std::string(reinterpret_cast<const char*>(record.data()), record.size());
}

// Every line of a text file, read with the given bound until TextEof.
std::vector<std::string> ReadAllLines(const std::string& name, std::size_t bound) {
  TextFile file;
  std::vector<std::string> lines;
  EXPECT_EQ(TextOpenRead(file, name), kDosOk);
  std::vector<char> line(bound);
  for (int guard = 0; !TextEof(file) && guard < 100; ++guard) {
    std::size_t length = 0;
    EXPECT_EQ(TextReadLineRaw(file, line.data(), bound, length), kDosOk);
    EXPECT_LE(length, bound);
    lines.emplace_back(line.data(), length);
  }
  EXPECT_EQ(TextClose(file), kDosOk);
  return lines;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(directory_);
  }
  void TearDown() override {
    FileClearFaults();
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }

 private:
  fs::path directory_;
  fs::path previous_;
};

// ---------------------------------------------------------------------------
// Names

TEST_F(FilesTest, EveryOperationFindsAnotherSpellingOfTheName) {
  Put("PLAYER.DAT", "first\r\n");

  EXPECT_EQ(ResolveFileName("player.dat"), "PLAYER.DAT");
  EXPECT_EQ(ResolveFileName("Player.Dat"), "PLAYER.DAT");
  EXPECT_TRUE(FileExists("pLaYeR.dAt"));

  TextFile text;
  ASSERT_EQ(TextOpenRead(text, "player.dat"), kDosOk);
  EXPECT_EQ(text.name, "PLAYER.DAT");
  String255 line;
  EXPECT_EQ(TextReadLine(text, line), kDosOk);
  EXPECT_EQ(line, "first");
  EXPECT_EQ(TextClose(text), kDosOk);

  ASSERT_EQ(TextOpenAppend(text, "Player.Dat"), kDosOk);
  EXPECT_EQ(TextWriteLn(text, "second"), kDosOk);
  EXPECT_EQ(TextClose(text), kDosOk);
  EXPECT_EQ(Get("PLAYER.DAT"), "first\r\nsecond\r\n");

  RecordFile records;
  ASSERT_EQ(RecordOpen(records, "player.DAT", 4), kDosOk);
  EXPECT_EQ(records.name, "PLAYER.DAT");
  EXPECT_EQ(RecordClose(records), kDosOk);

  ASSERT_EQ(TextCreate(text, "player.dat"), kDosOk);  // empties the file that is there
  EXPECT_EQ(TextClose(text), kDosOk);
  EXPECT_EQ(Entries(), std::vector<std::string>{"PLAYER.DAT"});
  EXPECT_EQ(Get("PLAYER.DAT"), "");

  EXPECT_EQ(FileDelete("player.dat"), kDosOk);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FilesTest, ExactSpellingWinsWhenSeveralExist) {
  Put("data.txt", "lower\n");
  Put("DATA.TXT", "upper\n");
  EXPECT_EQ(ReadAllLines("data.txt", 255), std::vector<std::string>{"lower"});
  EXPECT_EQ(ReadAllLines("DATA.TXT", 255), std::vector<std::string>{"upper"});
  std::string other = ResolveFileName("Data.Txt");
  EXPECT_TRUE(other == "data.txt" || other == "DATA.TXT") << other;
}

TEST_F(FilesTest, NewFilesKeepTheSpellingGiven) {
  EXPECT_EQ(ResolveFileName("New.Dat"), "New.Dat");
  TextFile text;
  ASSERT_EQ(TextCreate(text, "New.Dat"), kDosOk);
  EXPECT_EQ(TextClose(text), kDosOk);
  RecordFile records;
  ASSERT_EQ(RecordCreate(records, "dTemp.zzz", kRecordSize), kDosOk);
  EXPECT_EQ(RecordClose(records), kDosOk);
  EXPECT_EQ(FileCreateExclusive("Player.daX"), kDosOk);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"New.Dat", "Player.daX", "dTemp.zzz"}));
}

TEST_F(FilesTest, NamesWithADirectoryMatchTheEntryInThatDirectory) {
  fs::create_directory("sub");
  Put("sub/FILE.TXT", "inside\r\n");
  EXPECT_EQ(ResolveFileName("sub/file.txt"), "sub/FILE.TXT");
  EXPECT_EQ(ReadAllLines("sub/file.txt", 255), std::vector<std::string>{"inside"});
  EXPECT_FALSE(FileExists("file.txt"));
}

// ---------------------------------------------------------------------------
// Exclusive create, the lock file's step

TEST_F(FilesTest, ExclusiveCreateTellsAnExistingFileFromAFailure) {
  enum class Existing { None, File, Directory, LinkToAFile, LinkToNothing, Fifo };
  struct Case {
    const char* what;
    Existing existing;
    const char* onDisk;
    const char* asked;
    std::uint16_t result;
  };
  const Case cases[] = {
      {"nothing there", Existing::None, "", "LOCK.DAX", kDosOk},
      {"same spelling", Existing::File, "lock.daX", "lock.daX", kDosFileExists},
      {"other spelling", Existing::File, "LOCK.DAX", "lock.daX", kDosFileExists},
      {"directory in the way", Existing::Directory, "LOCK.DAX", "lock.daX", kDosAccessDenied},
      {"a link to a file in the way", Existing::LinkToAFile, "lock.daX", "lock.daX", kDosAccessDenied},
      {"a link to nothing in the way", Existing::LinkToNothing, "LOCK.DAX", "lock.daX", kDosAccessDenied},
      {"a FIFO in the way", Existing::Fifo, "lock.daX", "lock.daX", kDosAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.existing == Existing::File) Put(c.onDisk, "held");
    if (c.existing == Existing::Directory) fs::create_directory(c.onDisk);
    if (c.existing == Existing::LinkToAFile) {
      Put("held", "held");
      fs::create_symlink("held", c.onDisk);
    }
    if (c.existing == Existing::LinkToNothing) fs::create_symlink("nothing", c.onDisk);
    if (c.existing == Existing::Fifo) {
      ASSERT_EQ(::mkfifo(c.onDisk, 0644), 0);
    }
    std::vector<std::string> before = Entries();

    EXPECT_EQ(FileCreateExclusive(c.asked), c.result);
    FileIdentity identity;
    const std::uint16_t identified = c.existing == Existing::None   ? kDosOk
                                     : c.existing == Existing::File ? kDosOk
                                                                    : kDosAccessDenied;
    EXPECT_EQ(FileIdentify(c.asked, identity), identified) << "the name itself, not what a link leads to";
    if (c.existing == Existing::None) {
      EXPECT_EQ(Entries(), std::vector<std::string>{c.asked});
      EXPECT_EQ(fs::file_size(c.asked), 0u);
    } else {
      EXPECT_EQ(Entries(), before);  // no second spelling appears
      if (c.existing == Existing::File || c.existing == Existing::LinkToAFile) {
        EXPECT_EQ(Get(c.onDisk), "held");
      }
    }
    for (const std::string& name : Entries()) fs::remove(name);
    EXPECT_FALSE(fs::exists(fs::symlink_status("nothing"))) << "a link is never followed";
  }
}

// Through sshfs an exclusive create that loses the race for a name against
// another machine comes back as EPERM, not EEXIST (SFTP has no status for
// "exists"): with a regular file standing at the name it is a held lock;
// with nothing there it was given back meanwhile and the create is tried
// again; anything but a regular file in the way is refused as ever.
TEST_F(FilesTest, ExclusiveCreateRefusedWhileALockStandsIsAHeldLock) {
  const struct {
    const char* what;
    int err;
    const char* standing;  // what is at the name: "file", "dir" or nothing
    std::uint16_t result;
  } cases[] = {
      {"EPERM, a lock file standing", EPERM, "file", kDosFileExists},
      {"EACCES, a lock file standing", EACCES, "file", kDosFileExists},
      {"EPERM, nothing there: tried again", EPERM, "", kDosOk},
      {"EACCES, nothing there", EACCES, "", kDosAccessDenied},
      {"EPERM, a directory standing", EPERM, "dir", kDosAccessDenied},
      {"EROFS, a lock file standing", EROFS, "file", kDosWriteProtected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.standing) == "file") Put("PLAYER.DAX", "");
    if (std::string(c.standing) == "dir") fs::create_directory("PLAYER.DAX");
    FileInjectFault(FileCall::Create, 1, c.err);
    EXPECT_EQ(FileCreateExclusive("player.daX"), c.result);
    FileClearFaults();
    if (c.result == kDosOk) {
      EXPECT_EQ(Entries(), std::vector<std::string>{"player.daX"});
    }
    fs::remove("PLAYER.DAX");
    fs::remove("player.daX");
    EXPECT_TRUE(Entries().empty());
  }
}

TEST_F(FilesTest, TwoProcessesCreatingTwoSpellingsAtOnceNeverBothWin) {
  constexpr int kRounds = 200;
  constexpr std::array<const char*, 2> kSpellings = {"LOCK.DAX", "lock.dax"};
  constexpr int kWon = 0, kBusy = 1, kBroken = 2;
  for (int round = 0; round < kRounds; ++round) {
    std::array<int, 2> gate{};
    ASSERT_EQ(::pipe(gate.data()), 0);
    std::array<pid_t, 2> children{};
    for (std::size_t i = 0; i < children.size(); ++i) {
      children[i] = ::fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        ::close(gate[1]);
        char ignored;
        // Both children leave this read together, when the parent closes
        // the pipe's write end.
        while (::read(gate[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        std::uint16_t rc = FileCreateExclusive(kSpellings[i]);
        ::_exit(rc == kDosOk ? kWon : rc == kDosFileExists ? kBusy : kBroken);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::array<int, 3> outcomes{};
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_LT(WEXITSTATUS(status), 3);
      ++outcomes[static_cast<std::size_t>(WEXITSTATUS(status))];
    }
    ASSERT_EQ(outcomes[kWon], 1) << "round " << round;
    ASSERT_EQ(outcomes[kBusy], 1) << "round " << round;
    ASSERT_EQ(Entries().size(), 1u) << "round " << round;
    fs::remove(Entries().front());
  }
}

// ---------------------------------------------------------------------------
// Reading text

TEST_F(FilesTest, TextLinesEndAtLineFeedWithACarriageReturnBeforeItDropped) {
  struct Case {
    const char* what;
    std::string content;
    std::size_t bound;
    std::vector<std::string> lines;
  };
  const std::string longLine(5000, 'x');
  const std::string toBufferEnd(kTextBuffer - 1, 'y');  // its CR is the buffer's last byte
  const Case cases[] = {
      {"CR LF", "one\r\ntwo\r\n", 255, {"one", "two"}},
      {"bare LF", "one\ntwo\n", 255, {"one", "two"}},
      {"last line without a line end", "a\r\nb\nc", 255, {"a", "b", "c"}},
      {"lone CR is data", "a\rb\r\n\rc\n", 255, {"a\rb", "\rc"}},
      {"only the CR next to the LF goes", "x\r\r\n", 255, {"x\r"}},
      {"CR at the end of the file", "x\r", 255, {"x\r"}},
      {"empty lines", "\r\n\n\r\n", 255, {"", "", ""}},
      {"empty file", "", 255, {}},
      {"longer line cut, rest dropped", "abcdefgh\r\nij\r\n", 5, {"abcde", "ij"}},
      {"line of exactly the bound", "abcde\r\nf", 5, {"abcde", "f"}},
      {"long line across buffer loads", longLine + "\r\nnext\r\n", 255, {std::string(255, 'x'), "next"}},
      {"CR LF split between buffer loads", toBufferEnd + "\r\nz", 5000, {toBufferEnd, "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put("case.txt", c.content);
    EXPECT_EQ(ReadAllLines("case.txt", c.bound), c.lines);
  }
}

TEST_F(FilesTest, ReadingAtAndPastTheEndGivesEmptyLinesWithoutError) {
  Put("end.txt", "only\r\n");
  TextFile file;
  ASSERT_EQ(TextOpenRead(file, "end.txt"), kDosOk);
  EXPECT_FALSE(TextEof(file));
  String255 line;
  EXPECT_EQ(TextReadLine(file, line), kDosOk);
  EXPECT_EQ(line, "only");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(TextEof(file));
    line = "stale";
    EXPECT_EQ(TextReadLine(file, line), kDosOk);
    EXPECT_EQ(line, "");
  }
  EXPECT_EQ(TextClose(file), kDosOk);

  Put("blank.txt", "\n");
  ASSERT_EQ(TextOpenRead(file, "blank.txt"), kDosOk);
  EXPECT_FALSE(TextEof(file));  // one empty line is still a line
  EXPECT_EQ(TextReadLine(file, line), kDosOk);
  EXPECT_TRUE(TextEof(file));
  EXPECT_EQ(TextClose(file), kDosOk);

  Put("wide.txt", std::string(300, 'w') + "\r\n");
  ASSERT_EQ(TextOpenRead(file, "wide.txt"), kDosOk);
  EXPECT_EQ(TextReadLine(file, line), kDosOk);
  EXPECT_EQ(line, std::string(255, 'w'));
  EXPECT_TRUE(TextEof(file));
  EXPECT_EQ(TextClose(file), kDosOk);
}

// ---------------------------------------------------------------------------
// Writing text

TEST_F(FilesTest, WrittenLinesEndWithCrLfAndReachTheDiskBySyncAndClose) {
  const std::string big(3 * kTextBuffer + 17, 'b');
  TextFile file;
  ASSERT_EQ(TextCreate(file, "out.txt"), kDosOk);
  EXPECT_EQ(TextWrite(file, "ab"), kDosOk);
  EXPECT_EQ(TextWriteLn(file, "cd"), kDosOk);
  EXPECT_EQ(TextSync(file), kDosOk);
  EXPECT_EQ(Get("out.txt"), "abcd\r\n");
  EXPECT_EQ(TextWriteLn(file, ""), kDosOk);
  EXPECT_EQ(TextWriteLn(file, big), kDosOk);
  EXPECT_EQ(TextClose(file), kDosOk);
  EXPECT_EQ(Get("out.txt"), "abcd\r\n\r\n" + big + "\r\n");
}

TEST_F(FilesTest, AppendAddsAtTheEndAndNeedsAnExistingFile) {
  Put("log.txt", "first\r\n");
  TextFile file;
  ASSERT_EQ(TextOpenAppend(file, "LOG.TXT"), kDosOk);
  EXPECT_EQ(TextWriteLn(file, "second"), kDosOk);
  EXPECT_EQ(TextClose(file), kDosOk);
  EXPECT_EQ(Get("log.txt"), "first\r\nsecond\r\n");

  EXPECT_EQ(TextOpenAppend(file, "missing.txt"), kDosFileNotFound);
  EXPECT_EQ(file.mode, FileMode::Closed);
  EXPECT_EQ(Entries(), std::vector<std::string>{"log.txt"});
}

TEST_F(FilesTest, OpeningAFileStillOpenForWritingKeepsWhatWasWritten) {
  TextFile file;
  ASSERT_EQ(TextCreate(file, "again.txt"), kDosOk);
  EXPECT_EQ(TextWriteLn(file, "kept"), kDosOk);
  ASSERT_EQ(TextOpenRead(file, "again.txt"), kDosOk);
  String255 line;
  EXPECT_EQ(TextReadLine(file, line), kDosOk);
  EXPECT_EQ(line, "kept");
  EXPECT_EQ(TextClose(file), kDosOk);
}

TEST_F(FilesTest, OperationsInTheWrongModeAreRefused) {
  Put("in.txt", "line\r\n");
  enum class Open { None, ForReading, ForWriting };
  struct Case {
    const char* what;
    Open open;
    std::uint16_t (*operation)(TextFile&);
    std::uint16_t result;
  };
  const Case cases[] = {
      {"read from a file open for writing", Open::ForWriting,
       [](TextFile& f) {
         String255 line;
         return TextReadLine(f, line);
       },
       kDosNotOpenForInput},
      {"write to a file open for reading", Open::ForReading, [](TextFile& f) { return TextWriteLn(f, "x"); },
       kDosNotOpenForOutput},
      {"read from a closed file", Open::None,
       [](TextFile& f) {
         String255 line;
         return TextReadLine(f, line);
       },
       kDosFileNotOpen},
      {"write to a closed file", Open::None, [](TextFile& f) { return TextWrite(f, "x"); }, kDosFileNotOpen},
      {"sync a closed file", Open::None, TextSync, kDosFileNotOpen},
      {"close a closed file", Open::None, TextClose, kDosFileNotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextFile file;
    if (c.open == Open::ForReading) {
      ASSERT_EQ(TextOpenRead(file, "in.txt"), kDosOk);
    }
    if (c.open == Open::ForWriting) {
      ASSERT_EQ(TextCreate(file, "out.txt"), kDosOk);
    }
    EXPECT_EQ(c.operation(file), c.result);
    if (c.open != Open::ForReading) {
      EXPECT_TRUE(TextEof(file));
    }
    if (c.open != Open::None) {
      EXPECT_EQ(TextClose(file), kDosOk);
    }
  }
  EXPECT_EQ(Get("in.txt"), "line\r\n");

  RecordFile closed;
  std::array<std::uint8_t, kRecordSize> record{};
  std::uint32_t count = 0;
  EXPECT_EQ(RecordRead(closed, record.data()), kDosFileNotOpen);
  EXPECT_EQ(RecordWrite(closed, record.data()), kDosFileNotOpen);
  EXPECT_EQ(RecordSeek(closed, 0), kDosFileNotOpen);
  EXPECT_EQ(RecordCount(closed, count), kDosFileNotOpen);
  EXPECT_EQ(RecordSync(closed), kDosFileNotOpen);
  EXPECT_EQ(RecordClose(closed), kDosFileNotOpen);
  EXPECT_TRUE(RecordEof(closed));
}

// ---------------------------------------------------------------------------
// Directories and missing files

TEST_F(FilesTest, ADirectoryIsNeverAFile) {
  fs::create_directory("SUBDIR");
  EXPECT_FALSE(FileExists("subdir"));
  EXPECT_FALSE(FileExists("SUBDIR"));
  TextFile text;
  RecordFile records;
  EXPECT_EQ(TextOpenRead(text, "subdir"), kDosAccessDenied);
  EXPECT_EQ(TextOpenAppend(text, "subdir"), kDosAccessDenied);
  EXPECT_EQ(TextCreate(text, "subdir"), kDosAccessDenied);
  EXPECT_EQ(RecordOpen(records, "subdir", kRecordSize), kDosAccessDenied);
  EXPECT_EQ(RecordCreate(records, "subdir", kRecordSize), kDosAccessDenied);
  EXPECT_EQ(FileDelete("subdir"), kDosAccessDenied);
  EXPECT_EQ(text.mode, FileMode::Closed);
  EXPECT_EQ(records.fd, -1);
  EXPECT_TRUE(fs::is_directory("SUBDIR"));
  EXPECT_EQ(Entries(), std::vector<std::string>{"SUBDIR"});
}

TEST_F(FilesTest, MissingFilesAreReportedAsNotFound) {
  TextFile text;
  RecordFile records;
  EXPECT_FALSE(FileExists("none.dat"));
  EXPECT_EQ(TextOpenRead(text, "none.dat"), kDosFileNotFound);
  EXPECT_EQ(RecordOpen(records, "none.dat", kRecordSize), kDosFileNotFound);
  EXPECT_EQ(FileDelete("none.dat"), kDosFileNotFound);
  EXPECT_EQ(FileReplace("none.tmp", "none.dat"), kDosFileNotFound);
  EXPECT_EQ(TextOpenRead(text, "nodir/file.txt"), kDosFileNotFound);
  Put("plain", "");
  EXPECT_EQ(TextOpenRead(text, "plain/file.txt"), kDosPathNotFound);
  EXPECT_EQ(Entries(), std::vector<std::string>{"plain"});
}

// ---------------------------------------------------------------------------
// Record files

TEST_F(FilesTest, RecordsRoundTripAtTheirPositions) {
  RecordFile file;
  ASSERT_EQ(RecordCreate(file, "Player.Dat", kRecordSize), kDosOk);
  for (std::uint8_t seed = 0; seed < 3; ++seed) EXPECT_EQ(RecordWrite(file, Record(seed).data()), kDosOk);
  EXPECT_EQ(file.position, 3u);
  std::uint32_t count = 0;
  EXPECT_EQ(RecordCount(file, count), kDosOk);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(RecordClose(file), kDosOk);
  EXPECT_EQ(Get("Player.Dat"), RecordBytes(0) + RecordBytes(1) + RecordBytes(2));

  ASSERT_EQ(RecordOpen(file, "player.dat", kRecordSize), kDosOk);
  ASSERT_EQ(RecordSeek(file, 1), kDosOk);
  EXPECT_EQ(RecordWrite(file, Record(9).data()), kDosOk);
  ASSERT_EQ(RecordSeek(file, 0), kDosOk);
  std::array<std::uint8_t, kRecordSize> record{};
  for (std::uint8_t seed : {0, 9, 2}) {
    EXPECT_FALSE(RecordEof(file));
    ASSERT_EQ(RecordRead(file, record.data()), kDosOk);
    EXPECT_EQ(record, Record(seed));
  }
  EXPECT_TRUE(RecordEof(file));
  EXPECT_EQ(RecordRead(file, record.data()), kDosDiskReadError);
  EXPECT_EQ(RecordClose(file), kDosOk);
  EXPECT_EQ(fs::file_size("Player.Dat"), 3u * kRecordSize);
}

TEST_F(FilesTest, AShortLastRecordIsADiskReadError) {
  Put("player.dat", RecordBytes(1) + RecordBytes(2) + RecordBytes(3).substr(0, 100));
  RecordFile file;
  ASSERT_EQ(RecordOpen(file, "player.dat", kRecordSize), kDosOk);
  std::uint32_t count = 0;
  EXPECT_EQ(RecordCount(file, count), kDosOk);
  EXPECT_EQ(count, 2u);
  std::array<std::uint8_t, kRecordSize> record{};
  EXPECT_EQ(RecordRead(file, record.data()), kDosOk);
  EXPECT_EQ(RecordRead(file, record.data()), kDosOk);
  EXPECT_EQ(record, Record(2));
  EXPECT_TRUE(RecordEof(file));
  EXPECT_EQ(RecordRead(file, record.data()), kDosDiskReadError);
  EXPECT_EQ(file.position, 2u);  // a failed read does not move on
  EXPECT_EQ(RecordClose(file), kDosOk);
}

// ---------------------------------------------------------------------------
// Replacing a file

TEST_F(FilesTest, ReplaceSwapsInTheNewFileWholeKeepingPermissionsAndSpelling) {
  Put("Player.Dat", "old contents");
  fs::permissions("Player.Dat", fs::perms(0640));
  Put("dTemp.zzz", "new contents");
  fs::permissions("dTemp.zzz", fs::perms(0600));
  struct stat replacement {};
  ASSERT_EQ(::stat("dTemp.zzz", &replacement), 0);
  // A reader that has the old file open keeps reading the old contents: the
  // old file is never cut short or rewritten in place.
  int reader = ::open("Player.Dat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  EXPECT_EQ(FileReplace("dtemp.zzz", "player.dat"), kDosOk);

  EXPECT_EQ(Entries(), std::vector<std::string>{"Player.Dat"});
  EXPECT_EQ(Get("Player.Dat"), "new contents");
  EXPECT_EQ(PermissionBits("Player.Dat"), 0640u);
  struct stat after {};
  ASSERT_EQ(::stat("Player.Dat", &after), 0);
  EXPECT_EQ(after.st_ino, replacement.st_ino);
  std::array<char, 32> old{};
  ssize_t n = ::read(reader, old.data(), old.size());
  ::close(reader);
  EXPECT_EQ(std::string(old.data(), n > 0 ? static_cast<std::size_t>(n) : 0), "old contents");
}

TEST_F(FilesTest, ReplaceOntoAMissingNameMovesTheFile) {
  Put("work.tmp", "data");
  EXPECT_EQ(FileReplace("WORK.TMP", "Target.Dat"), kDosOk);
  EXPECT_EQ(Entries(), std::vector<std::string>{"Target.Dat"});
  EXPECT_EQ(Get("Target.Dat"), "data");
}

// A rewrite by one user of the group hands the file on with its group,
// its mode and (where the process may set it) its owner; a new name keeps
// the group the system gave the new file, the directory's in a
// set-group-ID directory.
TEST_F(FilesTest, ReplaceHandsOnTheOwnerGroupAndMode) {
  const std::optional<gid_t> group = OtherGroup(".");
  if (!group) GTEST_SKIP() << kNoOtherGroup;
  const Ownership was{CanGiveAway(".") ? kStrangerUid : ::geteuid(), *group};
  for (mode_t mode : {0660, 0640, 0604, 02660}) {
    SCOPED_TRACE(mode);
    Put("trovdm.dat", "old");
    ASSERT_EQ(::chown("trovdm.dat", was.uid, was.gid), 0);
    ASSERT_EQ(::chmod("trovdm.dat", mode), 0);
    Put("trovdm.new", "new");
    EXPECT_EQ(FileReplace("trovdm.new", "trovdm.dat"), kDosOk);
    EXPECT_EQ(Get("trovdm.dat"), "new");
    EXPECT_EQ(OwnershipOf("trovdm.dat"), was);
    EXPECT_EQ(ModeOfName("trovdm.dat"), static_cast<unsigned>(mode));
  }
  fs::create_directory("shared");
  ASSERT_EQ(::chown("shared", ::geteuid(), *group), 0);
  ASSERT_EQ(::chmod("shared", 02775), 0);
  TextFile text;
  FileIdentity made;
  ASSERT_EQ(TextCreateNew(text, "shared/dmstay.new", made), kDosOk);
  EXPECT_EQ(TextWriteLn(text, "NONE"), kDosOk);
  EXPECT_EQ(TextClose(text), kDosOk);
  EXPECT_EQ(FileReplace("shared/dmstay.new", "shared/dmstay.dat"), kDosOk);
  EXPECT_EQ(OwnershipOf("shared/dmstay.dat").gid, *group) << "the directory's group";
}

// Replacing a link would leave the file it leads to on the old contents,
// and replacing one of several hard links would split them: both are
// refused, and nothing changes.
TEST_F(FilesTest, ReplaceNeverReplacesALinkOrOneOfSeveralNames) {
  Put("target.dat", "old");
  fs::create_symlink("target.dat", "link.dat");
  fs::create_hard_link("target.dat", "second.dat");
  for (const char* name : {"link.dat", "second.dat", "target.dat"}) {
    SCOPED_TRACE(name);
    Put("new.tmp", "new");
    EXPECT_EQ(FileReplace("new.tmp", name), kDosAccessDenied);
    EXPECT_EQ(Get("target.dat"), "old");
    EXPECT_TRUE(fs::is_symlink("link.dat"));
    EXPECT_EQ(fs::hard_link_count("target.dat"), 2u);
  }
}

// Where a whole-file rewrite happens: the name, or the regular file a link
// leads to; its temporary file goes beside that.
TEST_F(FilesTest, TheTargetOfAWholeFileRewrite) {
  const std::string here = fs::current_path().string();
  fs::create_directory("shared");
  Put("shared/Player.Dat", "records");
  Put("PLAYER.DAT", "records");
  Put("twice.dat", "records");
  fs::create_hard_link("twice.dat", "shared/twice.dat");
  fs::create_symlink(here + "/shared/Player.Dat", "absolute.dat");
  fs::create_symlink("shared/Player.Dat", "relative.dat");
  fs::create_symlink("relative.dat", "chain.dat");
  fs::create_symlink("shared/none.dat", "nowhere.dat");
  fs::create_symlink("twice.dat", "totwice.dat");
  fs::create_symlink("shared", "todir.dat");
  ASSERT_EQ(::mkfifo("fifo.dat", 0644), 0);
  struct Case {
    const char* name;
    std::uint16_t result;
    std::string target;
  };
  const Case cases[] = {
      {"player.dat", kDosOk, "PLAYER.DAT"},
      {"new.dat", kDosOk, "new.dat"},
      {"absolute.dat", kDosOk, here + "/shared/Player.Dat"},
      {"relative.dat", kDosOk, here + "/shared/Player.Dat"},
      {"chain.dat", kDosOk, here + "/shared/Player.Dat"},
      {"nowhere.dat", kDosPathNotFound, ""},
      {"twice.dat", kDosAccessDenied, ""},
      {"totwice.dat", kDosAccessDenied, ""},
      {"todir.dat", kDosAccessDenied, ""},
      {"shared", kDosAccessDenied, ""},
      {"fifo.dat", kDosAccessDenied, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target;
    EXPECT_EQ(FileReplaceTarget(c.name, target), c.result);
    if (c.result == kDosOk) {
      EXPECT_EQ(target, c.target);
    }
  }
  EXPECT_EQ(NameBeside("PLAYER.DAT", "dTemp.zzz"), "dTemp.zzz");
  EXPECT_EQ(NameBeside(here + "/shared/Player.Dat", "dTemp.zzz"), here + "/shared/dTemp.zzz");
  EXPECT_FALSE(fs::exists("shared/none.dat"));
}

// Only a regular file (or a link to one) opens.  A FIFO is opened without
// waiting for its other end, then refused like a device or a directory;
// each open here runs in a child that must end by itself.
TEST_F(FilesTest, OpensTakeOnlyRegularFilesAndNeverWait) {
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  fs::create_symlink("fifo", "tofifo");
  fs::create_symlink("/dev/zero", "device");
  fs::create_directory("dir");
  fs::create_symlink("dir", "todir");
  Put("file", "line\r\n");
  fs::create_symlink("file", "tofile");
  using Open = std::uint16_t (*)(const char*);
  const struct {
    const char* what;
    Open open;
  } opens[] = {
      {"text read",
       [](const char* n) {
         TextFile f;
         return TextOpenRead(f, n);
       }},
      {"record reset",
       [](const char* n) {
         RecordFile f;
         return RecordOpen(f, n, kRecordSize);
       }},
      {"append through a link",
       [](const char* n) {
         TextFile f;
         return TextOpenAppend(f, n, Links::Follow);
       }},
      {"rewrite through a link",
       [](const char* n) {
         TextFile f;
         return TextCreate(f, n, Links::Follow);
       }},
  };
  const struct {
    const char* name;
    std::uint16_t result;
  } names[] = {{"fifo", kDosAccessDenied}, {"tofifo", kDosAccessDenied}, {"device", kDosAccessDenied},
               {"dir", kDosAccessDenied},  {"todir", kDosAccessDenied},  {"file", kDosOk},
               {"tofile", kDosOk}};
  for (const auto& o : opens) {
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(o.what) + " of " + n.name);
      Put("file", "line\r\n");
      BoundedRun run = RunChildFor(10000, [&] { ::_exit(o.open(n.name)); });
      EXPECT_FALSE(run.end.stuck);
      EXPECT_EQ(run.end.exitCode, n.result);
    }
  }
}

// The opens that write take a name that is a link only when told to follow
// it, and then write the file it leads to; a link that leads nowhere is
// never made into a file.
TEST_F(FilesTest, WritesGoThroughALinkOnlyWhenTheyFollowIt) {
  fs::create_directory("elsewhere");
  fs::create_symlink("elsewhere/file", "link");
  fs::create_symlink("elsewhere/none", "nowhere");
  TextFile text;
  RecordFile records;
  for (Links links : {Links::Refuse, Links::Follow}) {
    const bool follow = links == Links::Follow;
    SCOPED_TRACE(follow ? "follow" : "refuse");
    Put("elsewhere/file", "first\r\n");
    ASSERT_EQ(TextOpenAppend(text, "link", links), follow ? kDosOk : kDosAccessDenied);
    if (follow) {
      EXPECT_EQ(TextWriteLn(text, "second"), kDosOk);
      EXPECT_EQ(TextClose(text), kDosOk);
    }
    EXPECT_EQ(Get("elsewhere/file"), follow ? "first\r\nsecond\r\n" : "first\r\n");
    ASSERT_EQ(TextCreate(text, "link", links), follow ? kDosOk : kDosAccessDenied);
    if (follow) {
      EXPECT_EQ(TextWriteLn(text, "new"), kDosOk);
      EXPECT_EQ(TextClose(text), kDosOk);
    }
    EXPECT_EQ(Get("elsewhere/file"), follow ? "new\r\n" : "first\r\n");
    EXPECT_TRUE(fs::is_symlink("link"));
    EXPECT_EQ(TextOpenAppend(text, "nowhere", links), follow ? kDosPathNotFound : kDosAccessDenied);
    EXPECT_EQ(TextCreate(text, "nowhere", links), follow ? kDosPathNotFound : kDosAccessDenied);
    EXPECT_FALSE(fs::exists("elsewhere/none"));
  }
  EXPECT_EQ(RecordCreate(records, "link", kRecordSize), kDosAccessDenied);
  EXPECT_EQ(Get("elsewhere/file"), "new\r\n");
}

// A file made afresh for one rewrite: whatever has the name goes first by
// its name (a leftover, a link, a FIFO), nothing is written through it, and
// the file made is known by its identity.
TEST_F(FilesTest, CreateNewRemovesWhateverHasTheName) {
  fs::create_directory("elsewhere");
  enum class Kind { Leftover, Link, DanglingLink, Fifo };
  for (Kind kind : {Kind::Leftover, Kind::Link, Kind::DanglingLink, Kind::Fifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Put("elsewhere/file", "someone's");
    if (kind == Kind::Leftover) Put("dmstay.new", "half a file");
    if (kind == Kind::Link) fs::create_symlink("elsewhere/file", "dmstay.new");
    if (kind == Kind::DanglingLink) fs::create_symlink("elsewhere/none", "dmstay.new");
    if (kind == Kind::Fifo) {
      ASSERT_EQ(::mkfifo("dmstay.new", 0644), 0);
    }
    TextFile text;
    FileIdentity made;
    BoundedRun run = RunChildFor(10000, [&] {
      if (TextCreateNew(text, "dmstay.new", made) != kDosOk || TextWriteLn(text, "NONE") != kDosOk ||
          TextClose(text) != kDosOk)
        ::_exit(1);
      FileIdentity now;
      ::_exit(FileIdentify("dmstay.new", now) == kDosOk && now.device == made.device && now.inode == made.inode ? 0
                                                                                                                : 2);
    });
    EXPECT_FALSE(run.end.stuck);
    EXPECT_EQ(run.end.exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("dmstay.new")));
    EXPECT_EQ(Get("dmstay.new"), "NONE\r\n");
    EXPECT_EQ(Get("elsewhere/file"), "someone's");
    EXPECT_FALSE(fs::exists("elsewhere/none"));
    fs::remove("dmstay.new");
  }
  fs::create_directory("dmstay.new");
  TextFile text;
  FileIdentity made;
  EXPECT_EQ(TextCreateNew(text, "dmstay.new", made), kDosAccessDenied) << "a directory is not removed";
  EXPECT_TRUE(fs::is_directory("dmstay.new"));
}

// A program's own file put in place: whatever stands at the name is
// replaced as a name (a link goes, never the file it leads to), nothing of
// the old file is taken over, and only while the temporary name still
// names the file made.  A directory at the name stays, refused.
TEST_F(FilesTest, ReplaceOwnPutsTheFileInTheNamesPlace) {
  fs::create_directory("elsewhere");
  enum class Kind { Nothing, Regular, Link, DanglingLink, Fifo, SecondName };
  for (Kind kind : {Kind::Nothing, Kind::Regular, Kind::Link, Kind::DanglingLink, Kind::Fifo, Kind::SecondName}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Put("elsewhere/file", "someone's");
    if (kind == Kind::Regular) {
      Put("INFO.1", "old");
      fs::permissions("INFO.1", fs::perms(0666));
    }
    if (kind == Kind::Link) fs::create_symlink("elsewhere/file", "INFO.1");
    if (kind == Kind::DanglingLink) fs::create_symlink("elsewhere/none", "INFO.1");
    if (kind == Kind::Fifo) {
      ASSERT_EQ(::mkfifo("INFO.1", 0644), 0);
    }
    if (kind == Kind::SecondName) fs::create_hard_link("elsewhere/file", "INFO.1");
    TextFile text;
    FileIdentity made;
    ASSERT_EQ(TextCreateNew(text, "INFO.1.new", made), kDosOk);
    EXPECT_EQ(TextWriteLn(text, "new"), kDosOk);
    EXPECT_EQ(TextClose(text), kDosOk);
    fs::permissions("INFO.1.new", fs::perms(0600));
    EXPECT_EQ(FileReplaceOwnMade("INFO.1.new", made, "INFO.1"), kDosOk);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("INFO.1")));
    EXPECT_EQ(Get("INFO.1"), "new\r\n");
    EXPECT_EQ(PermissionBits("INFO.1"), 0600u) << "nothing of the old file taken over";
    EXPECT_EQ(Get("elsewhere/file"), "someone's");
    EXPECT_FALSE(fs::exists("elsewhere/none"));
    EXPECT_FALSE(fs::exists(fs::symlink_status("INFO.1.new")));
    fs::remove("INFO.1");
  }
  // Another program's file at the temporary name is not put in place.
  TextFile text;
  FileIdentity made;
  ASSERT_EQ(TextCreateNew(text, "INFO.2.new", made), kDosOk);
  EXPECT_EQ(TextClose(text), kDosOk);
  fs::rename("INFO.2.new", "kept");  // kept, so its inode cannot come back at once
  Put("INFO.2.new", "another's");
  EXPECT_EQ(FileReplaceOwnMade("INFO.2.new", made, "INFO.2"), kDosFileNotFound);
  EXPECT_FALSE(fs::exists("INFO.2"));
  fs::create_directory("INFO.3");
  ASSERT_EQ(TextCreateNew(text, "INFO.3.new", made), kDosOk);
  EXPECT_EQ(TextClose(text), kDosOk);
  EXPECT_EQ(FileReplaceOwnMade("INFO.3.new", made, "INFO.3"), kDosAccessDenied);
  EXPECT_TRUE(fs::is_directory("INFO.3"));
}

// ---------------------------------------------------------------------------
// Failures of the system, injected and real

TEST_F(FilesTest, InjectedFailuresMapToTheirDosNumbers) {
  struct Case {
    const char* what;
    FileCall call;
    int err;
    std::uint16_t (*operation)();
    std::uint16_t result;
  };
  static TextFile text;
  static RecordFile records;
  constexpr auto openRead = [] { return TextOpenRead(text, "in.txt"); };
  constexpr auto create = [] { return TextCreate(text, "new.txt"); };
  constexpr auto readLine = []() -> std::uint16_t {
    if (std::uint16_t rc = TextOpenRead(text, "in.txt")) return rc;
    String255 line;
    return TextReadLine(text, line);
  };
  constexpr auto writeAndClose = []() -> std::uint16_t {
    if (std::uint16_t rc = TextCreate(text, "new.txt")) return rc;
    if (std::uint16_t rc = TextWriteLn(text, "line")) return rc;
    return TextClose(text);
  };
  constexpr auto writeAndSync = []() -> std::uint16_t {
    if (std::uint16_t rc = TextCreate(text, "new.txt")) return rc;
    if (std::uint16_t rc = TextWriteLn(text, "line")) return rc;
    return TextSync(text);
  };
  constexpr auto readRecord = []() -> std::uint16_t {
    if (std::uint16_t rc = RecordOpen(records, "rec.dat", kRecordSize)) return rc;
    std::array<std::uint8_t, kRecordSize> record{};
    return RecordRead(records, record.data());
  };
  // Records gather and go out at the latest when the file is closed: the
  // write's error is the close's.
  constexpr auto writeRecord = []() -> std::uint16_t {
    if (std::uint16_t rc = RecordOpen(records, "rec.dat", kRecordSize)) return rc;
    if (std::uint16_t rc = RecordWrite(records, Record(5).data())) return rc;
    return RecordClose(records);
  };
  constexpr auto countRecords = []() -> std::uint16_t {
    if (std::uint16_t rc = RecordOpen(records, "rec.dat", kRecordSize)) return rc;
    std::uint32_t count = 0;
    return RecordCount(records, count);
  };
  constexpr auto lock = [] { return FileCreateExclusive("in.txX"); };
  constexpr auto removeFile = [] { return FileDelete("in.txt"); };
  constexpr auto replaceFile = [] { return FileReplace("in.txt", "rec.dat"); };

  const Case cases[] = {
      {"EACCES on open", FileCall::Open, EACCES, openRead, kDosAccessDenied},
      {"EMFILE on open", FileCall::Open, EMFILE, openRead, kDosTooManyOpenFiles},
      {"ENOTDIR on open", FileCall::Open, ENOTDIR, openRead, kDosPathNotFound},
      {"EIO on open", FileCall::Open, EIO, openRead, kDosAccessDenied},
      {"ENFILE on create", FileCall::Create, ENFILE, create, kDosTooManyOpenFiles},
      {"EROFS on create", FileCall::Create, EROFS, create, kDosWriteProtected},
      {"ENOSPC on create", FileCall::Create, ENOSPC, create, kDosDiskWriteError},
      {"EROFS on exclusive create", FileCall::Create, EROFS, lock, kDosWriteProtected},
      {"EACCES on exclusive create", FileCall::Create, EACCES, lock, kDosAccessDenied},
      {"EIO on read", FileCall::Read, EIO, readLine, kDosDiskReadError},
      {"EIO on record read", FileCall::Read, EIO, readRecord, kDosDiskReadError},
      {"ENOSPC on write", FileCall::Write, ENOSPC, writeAndClose, kDosDiskWriteError},
      {"EIO on write", FileCall::Write, EIO, writeAndClose, kDosDiskWriteError},
      {"EBADF on write", FileCall::Write, EBADF, writeAndClose, kDosInvalidHandle},
      {"EFBIG on record write", FileCall::Write, EFBIG, writeRecord, kDosDiskWriteError},
      {"EDQUOT on record write", FileCall::Write, EDQUOT, writeRecord, kDosDiskWriteError},
      {"EIO on sync", FileCall::Sync, EIO, writeAndSync, kDosDiskWriteError},
      {"EIO on close after writing", FileCall::Close, EIO, writeAndClose, kDosDiskWriteError},
      {"EIO on status query", FileCall::Stat, EIO, countRecords, kDosDiskReadError},
      {"EACCES on delete", FileCall::Delete, EACCES, removeFile, kDosAccessDenied},
      {"EBUSY on delete", FileCall::Delete, EBUSY, removeFile, kDosAccessDenied},
      {"EXDEV on rename", FileCall::Rename, EXDEV, replaceFile, kDosAccessDenied},
      {"EROFS on rename", FileCall::Rename, EROFS, replaceFile, kDosWriteProtected},
      {"EIO on the directory sync after a rename", FileCall::Sync, EIO, replaceFile, kDosDiskWriteError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put("in.txt", "line\r\n");
    Put("rec.dat", RecordBytes(1));
    FileInjectFault(c.call, 1, c.err);
    EXPECT_EQ(c.operation(), c.result);
    FileClearFaults();
    if (text.mode != FileMode::Closed) TextClose(text);
    if (records.fd >= 0) RecordClose(records);
    for (const std::string& name : Entries()) fs::remove(name);
  }
}

TEST_F(FilesTest, AFaultedCallIsNotMadeAndNothingIsLost) {
  Put("keep.txt", "precious\r\n");
  Put("new.tmp", "replacement");

  TextFile text;
  FileInjectFault(FileCall::Create, 1, EROFS);
  EXPECT_EQ(TextCreate(text, "KEEP.TXT"), kDosWriteProtected);
  EXPECT_EQ(Get("keep.txt"), "precious\r\n");  // not emptied

  FileInjectFault(FileCall::Delete, 1, EACCES);
  EXPECT_EQ(FileDelete("keep.txt"), kDosAccessDenied);
  EXPECT_TRUE(FileExists("keep.txt"));

  FileInjectFault(FileCall::Rename, 1, EIO);
  EXPECT_EQ(FileReplace("new.tmp", "keep.txt"), kDosAccessDenied);
  EXPECT_EQ(Get("keep.txt"), "precious\r\n");
  EXPECT_EQ(Get("new.tmp"), "replacement");

  FileInjectFault(FileCall::Stat, 1, EIO);
  EXPECT_FALSE(FileExists("keep.txt"));  // the query failed, not the file
  EXPECT_TRUE(FileExists("keep.txt"));
}

TEST_F(FilesTest, AFaultHitsExactlyTheNthCallCountedFromItsInjection) {
  const std::string a(kTextBuffer, 'a'), b(kTextBuffer, 'b'), c(kTextBuffer, 'c');
  TextFile file;
  ASSERT_EQ(TextCreate(file, "out.txt"), kDosOk);
  EXPECT_EQ(TextWrite(file, a), kDosOk);
  EXPECT_EQ(TextSync(file), kDosOk);  // one write before the fault is armed
  FileInjectFault(FileCall::Write, 2, ENOSPC);
  EXPECT_EQ(TextWrite(file, b + a + c), kDosDiskWriteError);
  EXPECT_EQ(Get("out.txt"), a + b);               // the first counted write went through
  EXPECT_EQ(TextWriteLn(file, "after"), kDosOk);  // the fault fired once
  EXPECT_EQ(TextClose(file), kDosOk);
  EXPECT_EQ(Get("out.txt"), a + b + "after\r\n");

  FileInjectFault(FileCall::Open, 1, EACCES);
  FileInjectFault(FileCall::Open, 0, EACCES);  // switched off again
  EXPECT_EQ(TextOpenRead(file, "out.txt"), kDosOk);
  EXPECT_EQ(TextClose(file), kDosOk);
}

TEST_F(FilesTest, AFileTooBigForTheSystemIsADiskWriteError) {
  constexpr rlim_t kLimit = 1000;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The size limit makes the kernel refuse with EFBIG, as a full disk
    // refuses with ENOSPC; without the signal ignored it would kill us.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(1);
    TextFile text;
    if (TextCreate(text, "big.txt") != kDosOk) ::_exit(2);
    if (TextWriteLn(text, std::string(2 * kLimit, 't')) != kDosOk) ::_exit(3);
    if (TextClose(text) != kDosDiskWriteError) ::_exit(4);
    RecordFile records;
    if (RecordCreate(records, "big.dat", kRecordSize) != kDosOk) ::_exit(5);
    // The records gather and go out at the close, which reports the refusal.
    for (std::uint8_t seed = 0; seed < 5; ++seed)
      if (RecordWrite(records, Record(seed).data()) != kDosOk) ::_exit(6);
    if (RecordClose(records) != kDosDiskWriteError) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size("big.txt"), kLimit);
  EXPECT_EQ(Get("big.dat").substr(0, 4 * kRecordSize),
            RecordBytes(0) + RecordBytes(1) + RecordBytes(2) + RecordBytes(3));
}

// ---------------------------------------------------------------------------
// Descriptors and the current directory

TEST_F(FilesTest, NoDescriptorIsInheritedByAProgramStartedLater) {
  Put("in.txt", "x\r\n");
  TextFile text;
  RecordFile records;
  ASSERT_EQ(TextOpenRead(text, "in.txt"), kDosOk);
  EXPECT_TRUE(::fcntl(text.fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(TextOpenAppend(text, "in.txt"), kDosOk);
  EXPECT_TRUE(::fcntl(text.fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(TextCreate(text, "out.txt"), kDosOk);
  EXPECT_TRUE(::fcntl(text.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(TextClose(text), kDosOk);
  ASSERT_EQ(RecordOpen(records, "in.txt", kRecordSize), kDosOk);
  EXPECT_TRUE(::fcntl(records.fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(RecordCreate(records, "rec.dat", kRecordSize), kDosOk);
  EXPECT_TRUE(::fcntl(records.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(RecordClose(records), kDosOk);
}

TEST_F(FilesTest, CurrentDirectoryIsTheSystemsCutAt255) {
  EXPECT_EQ(CurrentDirectory().View(), fs::current_path().string());
  fs::path deep = fs::current_path();
  while (deep.string().size() <= 300) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  fs::current_path(deep);
  String255 shown = CurrentDirectory();
  EXPECT_EQ(shown.View(), deep.string().substr(0, 255));
}

}  // namespace
