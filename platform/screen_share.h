// The local screen shared with the sysop's watchers.  When a visit runs and
// the console has no terminal to draw on (TROV_CONSOLE=none, no controlling
// terminal, or the caller holds it on standard input and output), the
// program publishes its local screen on a local socket in the game
// directory, `trovdm.<node>.screen`, and takes keys back from it, exactly as
// if they were typed at the node's console.  `trovhost watch` is the client.
// TROV_SHARE=off keeps the screen unshared.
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
// A frame goes out when the screen changed, at most every kShareFrameMs per
// watcher, and a watcher that just connected gets one at once.  Frames are
// sent without waiting: a watcher that does not read gets nothing more
// until it has taken what it was given (at most one frame is kept for it),
// and then the latest screen, so a stalled watcher never slows the door.
//
// Watcher to publisher: PC key codes as the keyboard gives them (an
// extended key is 0 followed by its scan code).  They reach the keyboard as
// local keys, one at a time while the door waits for a key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/screen.h"

constexpr std::array<char, 4> kShareMagic = {'T', 'D', 's', 'f'};
constexpr std::size_t kShareHeaderBytes = 8;
constexpr std::size_t kShareCellBytes = std::size_t{kScreenColumns} * kScreenRows * 2;
constexpr std::size_t kSharePayloadBytes = 4 + kShareCellBytes;
constexpr std::size_t kShareFrameBytes = kShareHeaderBytes + kSharePayloadBytes;
constexpr std::uint8_t kShareCursorShown = 0x01;
constexpr int kShareFrameMs = 30;
constexpr std::size_t kShareMaxWatchers = 8;

using ShareFrame = std::array<std::uint8_t, kShareFrameBytes>;

// The socket's name in the game directory for a node.
std::string ShareSocketName(std::int32_t node);

// A frame of the screen; and back: the screen's cells, cursor and mode from
// a frame.  ShareReadFrame looks at the front of `data` and returns how many
// bytes the frame took (0 when it is not complete yet); `bad` is set when
// the bytes are not a frame (the stream cannot be trusted any more).
void ShareEncodeFrame(const TextScreen& screen, ShareFrame& frame);
std::size_t ShareReadFrame(const std::uint8_t* data, std::size_t size, TextScreen& screen, bool& cursorShown,
                           bool& bad);

// Starts publishing the screen of the node named by the first command-line
// argument in the current directory.  Nothing happens when TROV_SHARE=off,
// the argument is no node number, the name is taken by something that is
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
