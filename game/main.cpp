// The program: the units' start-up steps, then the entry.
#include "game/entry.h"

int main(int argc, char** argv) { return RunProgram(argc, argv); }
