// Spending the night in the house, and sneaking up on whoever sleeps there.
#pragma once

#include <string>

void SleepInHouse();
void SneakAttack();

// "out." and a sleeper's number: the sleep note the host game reads.
std::string SleepNoteName(std::string_view number);
// "out", a player's number, ".new": the sleep note's temporary file while
// it is written (not "out." and a number, which would read as a note).
std::string SleepNoteTempName(std::string_view number);
// "mail", a player's number, ".dat": the host game's mail file.
std::string MailFileName(std::string_view number);
