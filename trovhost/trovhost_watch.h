// trovhost watch: the sysop's live view of a node's local screen, over the
// socket a visit without a console terminal publishes it on.
#pragma once

#include <string>
#include <vector>

// trovhost watch [DIR] NODE: the words after "watch".  Exit code 0 when the
// visit ended or the sysop left, 1 when there is no visit to watch (or it
// would not be watched by this user), 2 for a malformed command line.
int WatchCommand(const std::vector<std::string>& args);
