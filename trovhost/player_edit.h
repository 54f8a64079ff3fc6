// A sysop's change to a player's named fields, for `trovhost set` and the
// sysop's console: made under the player file's lock and put in place by
// the same whole-file replace as every rewrite of it (ReplaceFile), so a
// visit that rewrites the file at the same time (the module's rewrite takes
// the same lock) never loses its update, nor the sysop theirs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostfiles/player.h"

// The fields a change may name: name, level, hp, maxhp, gems, gold, status.
// Applies one FIELD=VALUE to the record; the problem in words when the
// assignment is not one (the record is then unchanged), else empty.
std::string ApplyPlayerField(PlayerRecord& record, const std::string& assignment);

enum class EditResult : std::uint8_t {
  kChanged,
  kNoPlayer,  // no player of that number
  kBadField,  // an assignment that is not one (nothing written)
  kFailed,    // the player file could not be read or written (errno tells)
};
// Applies every assignment to player `number` (from 1) of the player file
// of the current directory, which must be the game directory (the lock is
// taken there, as the module takes it), reading the file under the lock.
// `problem` says what went wrong for any result but kChanged.  A lock that
// cannot be taken ends the program, as it does the module: run it in a
// process of its own where that matters (the console does).
EditResult SetPlayerFields(long number, const std::vector<std::string>& assignments, std::string& problem);
