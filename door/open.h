// Start-up and shut-down of the door for one caller.
#pragma once

// Fills DropInfo from the node's drop file.  A node argument that is no
// whole number ends the program at once (exit code 0); a missing drop file
// is told on the screen for a second and a half first.
void DoorReadDropFile();
void DoorOpen();
void DoorClose();
void DoorExitProc();
void SaveTextMode();
void RestoreTextMode();
void ShowDoorNotice();

// The three notice lines that name the door layer, its version and maker.
constexpr const char* kDoorLayerName = "Duskmire Door Layer";
constexpr const char* kDoorLayerVersion = "Version 1.00 for Linux";
constexpr const char* kDoorLayerMaker = "by the Trov Duskmire team";
