// Finding the multitasker the door runs under, and handing time back to it
// while the door waits for a key.
#pragma once

void DetectMultitasker();
// DESQview's start-up call: sets DesqviewApi when DESQview answers.
void DesqviewInit();
void GiveUpTimeSlice();
