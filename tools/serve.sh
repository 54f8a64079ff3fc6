#!/usr/bin/env bash
# Builds the module and the host-game stand-in, makes a demo game directory
# for several callers (demo-multi/, 1,000 players, kept between runs) and
# runs the multi-node front on 127.0.0.1 until Ctrl+C.  Callers connect with
# `telnet 127.0.0.1 PORT`; the sysop watches node N with
# `build/trovhost watch demo-multi N`.
#   bash tools/serve.sh [PORT] [more serve options, e.g. --fossil --nodes 8]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh build
# Without the tests, which need GoogleTest (tools/test.sh turns them on).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROV_TESTS=OFF >/dev/null
cmake --build build -j"${TROV_JOBS:-$(nproc)}" --target trovdm trovhost
port="${1:-2323}"
shift || true
if [ ! -f demo-multi/player.dat ]; then
  ./build/trovhost init demo-multi 1000
  (cd demo-multi && echo N | TROV_CONSOLE=none ../build/trovdm INSTALL)
fi
exec ./build/trovhost serve demo-multi --port "$port" "$@"
