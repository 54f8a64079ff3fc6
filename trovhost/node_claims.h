// Node claims: which process holds which node of a game directory, and
// which player is on it, kept in the game directory itself so that every
// front, door and sysop's run on one game (on one machine or several that
// share the directory) sees the same nodes.  The files are the host
// stand-in's own, not the host game's:
//
//   node.<N>.claim     node N (1-255) is taken
//   player.<n>.claim   player record n is on a node
//
// A claim is a small text file of KEY=VALUE lines (ClaimText): the node,
// the player's number and name, where the caller is (logging in, the host
// menu, the Duskmire) and since when, the last renewal, and the holder:
// its machine's name, the kernel's boot id, its process-id namespace, its
// process id and that process's start time; while a visit runs also the
// module's process id and start time.
//
// Taking: the whole claim is written under a temporary name of the
// holder's own, made fresh and exclusively (a random part in the name, never
// through anything planted there), and linked to the claim's name, an
// exclusive create that fails while the claim exists, so a claim taken is
// never seen half written and two takers never both succeed.  The holder
// then keeps the claim open, with an open-file-description lock on it, for
// as long as it holds it, and knows it by that file (its device and inode),
// not by what it says.  Changes and renewals rewrite the claim in place
// (emptied, then written whole) through that descriptor; a rewrite that
// fails (a full disk, a write error over the network) leaves the claim the
// holder's, and is tried again within kClaimRetryMs.  A reader that meets a
// claim half written reads no claim, which counts as busy (see RewriteClaim
// for why not a rename: a network file system's rename over an open file
// may free the name for a moment).
//
// Reading: a claim is opened without following a link and without waiting
// (a FIFO planted at its name holds nobody), its type checked on the open
// descriptor, and at most kClaimMaxBytes read.  Anything but a regular file
// at a claim's name (a directory, a link, a FIFO, a device) counts as busy,
// and is never taken back: ClaimsThatCannotBeTakenBack names it.
//
// Taking back: a claim whose holder is gone is taken back by the next
// taker.  A claim locked by its holder is never taken back (on one machine,
// the lock is there exactly while the holder lives).  Otherwise, on the same
// system (same machine name, boot id and process-id namespace) the holder is
// gone when neither its process nor the module's is there any more as one
// of ours: a process id in use by a process that started at another time is
// a reused one, and a live process whose command name is not the host
// stand-in's or the module's (pid 1, any other program) holds no claim.
// Elsewhere the holder is gone when it has not renewed its claim for
// kClaimLeaseSeconds.  A holder that knows another machine shares the game
// directory (the directory is on a network mount, or it has met a live
// claim of another system there) renews every kClaimRenewSeconds, so
// machines whose clocks disagree by less than about fifty seconds never
// take a live claim; any other renews at the lease's own pace, every
// kClaimAloneRenewSeconds: on one machine its lock and its process are
// what keep its claims, and a machine that starts sharing the directory
// unannounced (one that mounts it) still finds every claim renewed within
// half a lease.  A claim that cannot be read as one (emptied or cut by a failed
// rewrite, or bytes that are no claim) and is not locked is gone only once
// the file has not changed for kClaimLeaseSeconds: a holder elsewhere that
// fails to renew tries again every few seconds, and each try changes the
// file.  A claim whose holder lives is never broken.  Taking back is done
// under node.<N>.claim.take (an exclusive create, broken when stale: see
// LockTake), and only when the claim is still, byte for byte and by inode,
// the one judged abandoned, so two takers never remove each other's fresh
// claims.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr int kClaimMaxNode = 255;
// A holder renews its claims this often where another machine shares the
// game directory, at half a lease where none is known to; a claim from
// another system not renewed for kClaimLeaseSeconds is taken back.
constexpr int kClaimRenewSeconds = 10;
constexpr int kClaimLeaseSeconds = 60;
constexpr int kClaimAloneRenewSeconds = kClaimLeaseSeconds / 2;
// The age at which a take lock counts as stale (LockTake).
constexpr int kTakeLockSeconds = 10;
// A renewal that could not be written is tried again this soon.
constexpr int kClaimRetryMs = 2000;
// The most of a claim file that is read: a longer file is no claim.
constexpr std::size_t kClaimMaxBytes = 4096;

// Where a node's caller is.
enum class NodePlace : std::uint8_t { kLoggingIn, kHostMenu, kDuskmire };

// A process, as a claim names it.
struct ClaimHolder {
  std::string host;      // the machine's name
  std::string boot;      // the kernel's boot id: a reboot ends every process
  std::string pidSpace;  // the process-id namespace: a pid means one process only within it
  std::int64_t pid = 0;
  std::int64_t start = 0;  // the process's start time, clock ticks after boot (/proc/PID/stat)
};

// What one claim file says.
struct NodeClaim {
  int node = 0;
  long player = 0;   // record number, 0 while logging in
  std::string name;  // the player's name, empty while logging in
  NodePlace place = NodePlace::kLoggingIn;
  std::int64_t since = 0;    // when the caller came to `place`, seconds of the wall clock
  std::int64_t renewed = 0;  // the last renewal, seconds of the wall clock
  ClaimHolder holder;
  std::int64_t modulePid = 0;  // the module's process while a visit runs, else 0
  std::int64_t moduleStart = 0;
  // How the caller came: empty for a telnet, RLogin or door caller's line,
  // "web" for the web page's (a later key: a claim without it is read too).
  std::string via;
};

// ---- one claim file ----

// A claim file its holder keeps open and locked while it holds it: the
// claim is the holder's as long as its name names this file.
struct KeptClaim {
  int fd = -1;  // -1: not kept (the claim is known by what it says)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// This process as a holder.
ClaimHolder ThisProcess();
// The start time of process `pid` (clock ticks after boot), or nullopt
// when there is no such process (or only its zombie).
std::optional<std::int64_t> ProcessStart(pid_t pid);

std::string NodeClaimName(int node);
std::string PlayerClaimName(long player);

// The claim's text, and back; nullopt for a text that is not a claim.
std::string ClaimText(const NodeClaim& claim);
std::optional<NodeClaim> ParseClaim(const std::string& text);
// The claim file `name` in `dir`; nullopt when there is none or it is not
// a claim.
std::optional<NodeClaim> ReadClaim(const std::string& dir, const std::string& name);

// Whether the claim's holder is gone, judged by `self` at wall-clock time
// `now` as described above.
bool ClaimAbandoned(const NodeClaim& claim, const ClaimHolder& self, std::int64_t now);

enum class ClaimTake : std::uint8_t {
  kTaken,   // the claim is ours
  kBusy,    // a live holder has it (in `holder` when it could be read)
  kFailed,  // the directory would not take the file
};
// Takes the claim file `name` in `dir` for `claim` (its holder is this
// process), taking an abandoned one back.  With `kept`, the claim taken is
// kept open and locked there (see KeptClaim); without, it is left as a file.
ClaimTake TakeClaim(const std::string& dir, const std::string& name, const NodeClaim& claim,
                    std::optional<NodeClaim>* holder = nullptr, KeptClaim* kept = nullptr);
// Rewrites the claim in one step if it is still held by `claim.holder`;
// false when it is not (it was taken back) or cannot be written.
bool RewriteClaim(const std::string& dir, const std::string& name, const NodeClaim& claim);
// Test hook: the next `times` links that take a claim fail with errno
// `err` without being made (as a network file system's refusal would).
void ClaimInjectLinkFault(int err, int times = 1);
// Test hook: the next `times` rewrites of a claim in place fail with errno
// `err` once the claim is emptied, before a byte of it is written (as a
// full disk does).
void ClaimInjectWriteFault(int err, int times = 1);
// Removes the claim if it is still held by `self`.
void DropClaim(const std::string& dir, const std::string& name, const ClaimHolder& self);

// Every node claim in `dir` whose holder is not gone, by node.  A claim
// that keeps its node busy but cannot be read as one (a renewal half done,
// or one that failed) is there with its node and its file's change time
// (`since`) alone: its holder.pid is 0.
std::vector<NodeClaim> NodesOnline(const std::string& dir);
// What stands at a claim's name in `dir` (or at its take lock's) that no
// taker can take back: anything but a regular file (a directory, a link, a
// FIFO, a device), or a file this user may not remove (a sticky directory).
// One line each, naming the file, what it is and what it holds, e.g.
// "node.2.claim: a directory, not a claim file: node 2 stays busy until it
// is removed"; sorted by name.
std::vector<std::string> ClaimsThatCannotBeTakenBack(const std::string& dir);

// ---- the claims of one call ----

// What one process holds: a node and, once logged in, a player.
struct HeldClaims {
  std::string dir = ".";
  NodeClaim claim;  // what our claims say (claim.node: the node held, 0 none)
  bool playerHeld = false;
  KeptClaim nodeFile;
  KeptClaim playerFile;
  std::int64_t renewAtMs = 0;  // on the steady clock: when the claims are renewed next
  // Whether another machine is known to share `dir` (ClaimsShared): its
  // mount, looked at once, and whether a claim taken found another
  // system's claim holding it.
  bool sharedLooked = false;
  bool onNetworkMount = false;
  bool otherSystemMet = false;
};

// Takes `preferred` if it is free (and not 0), else the lowest free node
// from `first` to `last`.  Returns the node, 0 when none is free, or -1
// when the directory takes no claim at all (it cannot be written).
int ClaimFreeNode(HeldClaims& held, int preferred, int first, int last);
// Takes exactly `node`; false when it is busy (its claim in `holder`) or
// cannot be written.
bool ClaimNode(HeldClaims& held, int node, std::optional<NodeClaim>* holder = nullptr);
// Puts `player` called `name` on the held node.  kBusy when the player is
// on another node already (its node in `onNode`).
ClaimTake ClaimPlayer(HeldClaims& held, long player, const std::string& name, int& onNode);
// Moves to node `to` if it is free, letting go of the node held.
bool MoveToNode(HeldClaims& held, int to);
// Where the caller is now; `module` is the module's process during a visit.
void SetPlace(HeldClaims& held, NodePlace place, pid_t module = 0);
// Whether another machine is known to share the game directory of `held`:
// the directory is on a network mount, or a claim it tried to take was
// held by another system.
bool ClaimsShared(HeldClaims& held);
// Renews the claims when they are due, or now with `force`: at most their
// pace apart (kClaimRenewSeconds where ClaimsShared, else
// kClaimAloneRenewSeconds; the first one after a node is taken somewhere in
// the second half of it), and kClaimRetryMs after one that could not be
// written.  Returns the steady-clock time of the next one.
std::int64_t KeepClaims(HeldClaims& held, bool force = false);
// Lets go of the player and the node.
void ReleaseClaims(HeldClaims& held);
// Waits for child `pid` to end while renewing the claims; its wait status.
int WaitKeepingClaims(pid_t pid, HeldClaims& held);

// ---- what the sysop and the callers see (node_list.cpp) ----

// Where a caller is, in words ("the host menu").
const char* PlaceText(NodePlace place);
// The node a player refused by ClaimPlayer is on, in words: "node 3", or
// "a node" when the player's claim did not say which.
std::string OnNodeText(int onNode);
// Where a name read from a file is shown, for ShownName.
enum class ShownTo : std::uint8_t {
  // A caller's screen: the text goes out in code page 437, coded by the
  // line (as UTF-8 for a terminal that speaks it), where 0x80-0x9F are
  // letters.
  kCaller,
  // The sysop's terminal (standard output, the log): the bytes go out as
  // they are, to a terminal that may take 0x80-0x9F for C1 controls (an
  // 8-bit one) or read them as part of a C1 control coded as UTF-8.
  kTerminal,
};
// A name from a file (a claim, a player record) as it may be shown: every
// byte a terminal would act on (the C0 controls, ESC among them, and DEL;
// for kTerminal also 0x80-0x9F) shown as '?', so no file can move the
// cursor, clear a screen or retitle a window.
std::string ShownName(std::string_view text, ShownTo to);
// The node list as a BBS shows it: a heading and a line for each node
// online (its player, where, since when, on which machine), then each
// player asleep in the Duskmire (the node of the sleep note in
// parentheses); lines without line ends.  The names in it are shown for
// `to` (ShownName).
std::vector<std::string> WhoIsOnline(const std::string& dir, ShownTo to);
// The rows of that list, one for each node held and each sleeper, before
// they are laid out in columns (the sysop's console shows them so).
struct OnlineRow {
  std::string node;  // "3", or for a sleeper the node it wakes on, "(3)", or "-"
  int onNode = 0;    // the node held, 0 for a sleeper
  std::string player, where, since, machine;
};
std::vector<OnlineRow> OnlineRows(const std::string& dir, ShownTo to);
