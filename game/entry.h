// The program's entry: start-up of the units and the dispatch on the first
// command-line argument.
#pragma once

// Runs the units' start-up steps in order, then the entry; does not return
// except to hand back the exit code.
int RunProgram(int argc, char** argv);
