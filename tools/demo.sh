#!/usr/bin/env bash
# Builds the module and the host-game stand-in, makes a demo game directory
# (demo-run/, kept between runs so the daily list and the sleeper carry
# over) and plays a visit for player 1 on node 1 in this terminal.
# Another player: bash tools/demo.sh 3
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh build
# Without the tests, which need GoogleTest (tools/test.sh turns them on).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROV_TESTS=OFF >/dev/null
cmake --build build -j"${TROV_JOBS:-$(nproc)}" --target trovdm trovhost
player="${1:-1}"
if [ ! -f demo-run/player.dat ]; then
  ./build/trovhost init demo-run
  (cd demo-run && echo N | ../build/trovdm INSTALL)
fi
./build/trovhost play demo-run 1 "$player" || echo "trovdm ended with exit code $?"
./build/trovhost show demo-run
