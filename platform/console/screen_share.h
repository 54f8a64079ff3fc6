// The local screen shared with the sysop's watchers.  When a visit runs and
// the console has no terminal to draw on (TROV_CONSOLE=none, no controlling
// terminal, or the caller holds it on standard input and output), the
// program publishes its local screen on a local socket and takes keys back
// from it, exactly as if they were typed at the node's console.  `trovhost
// watch` is the client.  TROV_SHARE=off keeps the screen unshared.
//
// The socket lives on the machine that runs the visit, never in the game
// directory: a local socket means nothing to another machine that shares
// the directory (and a network file system may not hold one at all), so a
// sysop watches the nodes of the machine they are on.  Its directory is,
// when TROV_SHARE_DIR names one, that directory, which the nodes of every
// user of the game's group share (below); else the user's runtime
// directory, $XDG_RUNTIME_DIR where that is set and usable (an absolute
// path to a directory of this user's that nobody else may enter), else
// /tmp/trovdm-<uid>, made with mode 0700 and used only while it is a
// directory (no link) of this user's that nobody else may enter.  Another
// user may have made /tmp/trovdm-<uid> first: such a directory is never
// used, and the visit says so on standard error (where the sysop finds it,
// never on the caller's line), naming the directory.  Its name comes from
// the game directory's identity as this machine sees it (its device and
// inode numbers) and the node: `trovdm-<device>-<inode>.<node>.screen`, so
// the nodes of two game directories never meet, and every name of one
// directory (a link, a relative path) finds the same socket.
//
// The group's directory (TROV_SHARE_DIR, an absolute path) is used only
// while it is a directory, not a link, owned by root or by the game
// directory's owner (the sysop), of the game directory's group, with mode
// 2770 or 3770: nobody outside the group may enter it, and what is made in
// it takes its group.  A visit's socket there has mode 0660, so the sysop
// (a member of the group) may connect.  The sticky bit (3770) keeps one
// member from removing another's socket.  A directory that fails these is
// not used (the visit publishes nothing and says why), never passed over
// for another.
//
// The watcher checks each place the same way before it connects, and the
// visit it reaches by the credentials the kernel gives for the connected
// socket (SO_PEERCRED), before it reads a byte or sends a key: in a
// user's own directory the visit must run as that user; in the group's
// directory as the user who owns the socket file, and that user must be
// root, the sysop or a member of the game directory's group.
//
// The socket (AF_UNIX, SOCK_STREAM) is created with mode 0600, and a peer
// is served only when it runs as the owner of the game directory (its
// credentials as the kernel reports them); anyone else is closed at once.
// Several watchers may be connected at a time (up to kShareMaxWatchers);
// the file is removed when the program ends, also by a termination signal.
//
// The protocol, publisher to watcher: frames, each
//   4 bytes  magic "TDsf"
//   4 bytes  length of what follows, little-endian (kSharePayloadBytes)
//   1 byte   cursor column (1-80), 1 byte cursor row (1-25)
//   1 byte   flags: bit 0 the cursor is shown
//   1 byte   text mode (2, 3 or 7: how the attributes look)
//   4000     the 80x25 cells row by row, character then attribute
// A frame goes out when the screen changed, and a watcher that just
// connected gets one at once.  Each watcher's frames are paced: after a
// quiet spell up to kShareFrameBurst go out at once, so a change that
// follows another closely (a key's echo just after the clock's second) is
// not held back, and a stream of changes gets one frame every
// kShareFrameMs.  Frames are
// sent without waiting: a watcher that does not read gets nothing more
// until it has taken what it was given (at most one frame is kept for it),
// and then the latest screen, so a stalled watcher never slows the door.
//
// Watcher to publisher: PC key codes as the keyboard gives them (an
// extended key is 0 followed by its scan code).  They reach the keyboard as
// local keys, one at a time while the door waits for a key.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/console/screen.h"

constexpr std::array<char, 4> kShareMagic = {'T', 'D', 's', 'f'};
constexpr std::size_t kShareHeaderBytes = 8;
constexpr std::size_t kShareCellBytes = std::size_t{kScreenColumns} * kScreenRows * 2;
constexpr std::size_t kSharePayloadBytes = 4 + kShareCellBytes;
constexpr std::size_t kShareFrameBytes = kShareHeaderBytes + kSharePayloadBytes;
constexpr std::uint8_t kShareCursorShown = 0x01;
constexpr int kShareFrameMs = 30;
constexpr int kShareFrameBurst = 3;
constexpr std::size_t kShareMaxWatchers = 8;

using ShareFrame = std::array<std::uint8_t, kShareFrameBytes>;

// This user's own directory for screen sockets, as described above (the
// group's directory aside); `make` creates the /tmp directory when it is
// missing.  Empty when neither directory is usable.
std::string ShareRuntimeDirectory(bool make);
// The socket's path for `node` of the game directory `gameDir` (as given,
// or the current directory for "."): in the group's directory when
// TROV_SHARE_DIR is set, else in ShareRuntimeDirectory(make).  Empty when
// that directory is not fit or the game directory cannot be looked at.
std::string ShareSocketPath(const std::string& gameDir, std::int32_t node, bool make = false);
// Where a watcher looks for the socket, in order: the path above, then the
// same name in /tmp/trovdm-<uid> (a visit started without XDG_RUNTIME_DIR,
// as from a service or a forced command), and for a watcher who is not the
// game directory's owner (root) also the owner's /run/user/<uid> and
// /tmp/trovdm-<uid>.  With TROV_SHARE_DIR set, its directory comes first
// (the path above).  Each at most once.
std::vector<std::string> ShareSocketPaths(const std::string& gameDir, std::int32_t node);

// A directory that holds screen sockets, and whose it must be.
enum class ShareDirKind : std::uint8_t {
  kUser,   // one user's: owned by `owner`, closed to everyone else
  kGroup,  // the game's group's (TROV_SHARE_DIR): owned by root or `owner`, group `group`, mode 2770 or 3770
};
struct ShareDir {
  std::string path;
  ShareDirKind kind = ShareDirKind::kUser;
  uid_t owner = 0;  // the user's; for the group's directory the game directory's owner (the sysop)
  gid_t group = 0;  // the game directory's group (the group's directory only)
  // XDG_RUNTIME_DIR, which the login's session manager made: looked at
  // through a link as well.  Every other place is refused when it is one.
  bool throughLink = false;
};
// Why `dir` may not hold screen sockets, as found (`st`: lstat of its path,
// or fstat of it opened), e.g. "/tmp/trovdm-1000 is not yours (owner
// 1001)"; empty when it may.
std::string ShareDirProblem(const ShareDir& dir, const struct stat& st);
// Why the visit at the other end of a connection in `dir` may not be
// watched: the peer's credentials (`peerUid`, `peerGid`, from SO_PEERCRED)
// and its socket file as found (`socketFile`); empty when it may.
std::string SharePeerProblem(const ShareDir& dir, uid_t peerUid, gid_t peerGid, const struct stat& socketFile);
// Connects a watcher to the visit on `node` of the game directory
// `gameDir`: the first place of ShareSocketPaths that passes
// ShareDirProblem and answers with a peer that passes SharePeerProblem.
// Nothing is read or sent on it.  -1 when none does: `problem` then names
// the first place or peer that was refused (empty when simply no visit
// answers), and errno tells the first other failure (ENOENT or
// ECONNREFUSED: no visit answers anywhere; EACCES: no permission).
int ShareConnect(const std::string& gameDir, std::int32_t node, std::string& problem);

// A frame of the screen; and back: the screen's cells, cursor and mode from
// a frame.  ShareReadFrame looks at the front of `data` and returns how many
// bytes the frame took (0 when it is not complete yet); `bad` is set when
// the bytes are not a frame (the stream cannot be trusted any more).
void ShareEncodeFrame(const TextScreen& screen, ShareFrame& frame);
std::size_t ShareReadFrame(const std::uint8_t* data, std::size_t size, TextScreen& screen, bool& cursorShown,
                           bool& bad);

// Starts publishing the screen of the node named by the first command-line
// argument, for the game directory that is the current directory.  Nothing
// happens when TROV_SHARE=off, the argument is no node number, there is no
// usable runtime directory, the socket's name is taken by something that is
// not a socket, or it already runs.  Returns whether it runs.
bool ShareStart();
bool ShareRunning();
// True while at least one watcher is connected.
bool ShareWatched();
// Sends the screen to the watchers that are due a frame and have room.
void ShareFlush();
// Serves the socket without waiting: new watchers, their keys, room that
// opened up for a frame, watchers that left; then flushes.
void SharePoll();
// Hands the next key a watcher sent to the keyboard; false when none
// waits.  Called where the door waits for a key and the keyboard holds none,
// so each key arrives on its own, as typed.
bool ShareSupplyKey();
// What the program keeps up to date on the screen only while someone can
// see it (ConsoleScreenSeen; the door's time text) is brought up to date by
// the hook: called when a watcher attaches, before the first frame it is
// sent is made, so it sees the screen as it stands at once.  nullptr for
// none.
using ShareAttachHook = void (*)();
void ShareSetAttachHook(ShareAttachHook hook);
// The descriptor that becomes readable when SharePoll has something to do
// (-1 when the share does not run), for the idle wait.
int ShareWakeFd();
// How long until a watcher is due the frame it is waiting for, -1 when none
// waits (the idle should not sleep longer).
int ShareWaitMs();
// Sends the last screen to whoever has room, closes every connection and
// removes the socket.  Safe to call more than once.
void ShareStop();
// Async-signal-safe: removes the socket file (the last-resort signal path).
void ShareEmergencyRemove();
// Whether a connected peer may watch: it runs as the owner of the current
// directory.
bool SharePeerAllowed(int fd);
