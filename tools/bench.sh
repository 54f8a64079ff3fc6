#!/usr/bin/env bash
# The benchmark report: builds the program and every benchmark in bench/
# (RelWithDebInfo, without the tests, in build-bench/ unless a build
# directory is given), runs each benchmark in turn, shows what it prints,
# runs the full board (bench/bench_board.py: 255 callers through the
# front), and ends with one table of the figures beside their targets.
#
#   bash tools/bench.sh [BUILD_DIR]
#
# Each benchmark prints lines `FIGURE name value unit` among its own; the
# table takes the figures from those.  The exit code is 0 when every
# benchmark ran and every target was met, 1 otherwise.
set -uo pipefail
cd "$(dirname "$0")/.."

build="${1:-build-bench}"
jobs="${TROV_JOBS:-$(nproc)}"
if [[ $# -eq 0 ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROV_TESTS=OFF -DTROV_BENCH=ON >/dev/null || exit 1
fi

benches=()
for source in bench/*.cpp; do
  benches+=("$(basename "$source" .cpp)")
done
cmake --build "$build" -j"$jobs" --target trovdm trovhost "${benches[@]}" >/dev/null || {
  echo "bench.sh: the build failed (cmake --build $build --target trovdm trovhost ${benches[*]})" >&2
  exit 1
}

figures="$(mktemp /tmp/trovdm-bench-figures-XXXXXX)"
trap 'rm -f "$figures"' EXIT

failed=()
for bench in "${benches[@]}"; do
  run=("$build/$bench")
  [[ "$bench" == bench_visits ]] && run+=("$(realpath "$build/trovdm")")
  # bench_directory's network part needs an sshfs mount, which its script makes.
  [[ "$bench" == bench_directory ]] && run=(bash bench/bench_directory.bash "$build/$bench" "$(realpath "$build/trovdm")")
  echo "== $bench"
  # The benchmark's own lines are shown as they come; its figures are kept
  # for the table.
  "${run[@]}" | tee -a "$figures" | { grep -v '^FIGURE ' || true; }
  [[ ${PIPESTATUS[0]} -eq 0 ]] || failed+=("$bench")
  echo
done

# The full board: 255 callers through the front (bench/bench_board.py),
# idle for a minute: two renewals of every caller's claims (every 30 s on
# one machine) fall in it, whatever their phase.
echo "== bench_board"
/usr/bin/python3 bench/bench_board.py "$(realpath "$build/trovdm")" "$(realpath "$build/trovhost")" --idle-seconds 60 |
  tee -a "$figures" | { grep -v '^FIGURE ' || true; }
[[ ${PIPESTATUS[0]} -eq 0 ]] || failed+=(bench_board)
echo

# Callers from the web page beside telnet callers (bench/bench_web.py).
echo "== bench_web"
/usr/bin/python3 bench/bench_web.py "$(realpath "$build/trovdm")" "$(realpath "$build/trovhost")" |
  tee -a "$figures" | { grep -v '^FIGURE ' || true; }
[[ ${PIPESTATUS[0]} -eq 0 ]] || failed+=(bench_web)
echo

# The targets: figure, comparison, bound, and what the figure is.  A figure
# without a bound is shown for context (the baselines, the tails).
targets='
output.local_memory       <  1      local output per character, screen in memory
output.local_terminal     <  1      local output per character, drawn on a terminal
idle.local                <= 0.05   idle CPU per node, local, 20 s (% of a core)
idle.local_wakeups        <= 3      idle wake-ups per second, local
idle.local_floor          -  -      beside it, a process that only sleeps: CPU
idle.local_floor_wakeups  -  -      beside it, a process that only sleeps: wake-ups
idle.fossil               <= 0.05   idle CPU per node, caller on the line, FOSSIL
idle.fossil_wakeups       <= 3      idle wake-ups per second, FOSSIL
idle.fossil_floor         -  -      beside it, a process that only sleeps: CPU
idle.fossil_floor_wakeups -  -      beside it, a process that only sleeps: wake-ups
idle.uart                 <= 0.05   idle CPU per node, caller on the line, UART
idle.uart_wakeups         <= 3      idle wake-ups per second, UART
idle.uart_floor           -  -      beside it, a process that only sleeps: CPU
idle.uart_floor_wakeups   -  -      beside it, a process that only sleeps: wake-ups
idle.unwatched            -  -      idle CPU per node, caller on the line, nobody watching, 20 s (% of a core)
idle.unwatched_wakeups    <= 0.2    idle wake-ups per second, caller on the line, nobody watching
idle.unwatched_floor      -  -      beside it, a process that waits on a socket and a one-second timer: CPU
idle.unwatched_floor_wakeups - -    beside it, a process that waits on a socket and a one-second timer: wake-ups
pause.overshoot_median    <  1      a pause of 20 ms: how much longer than asked, median (ms)
pause.overshoot_p99       -  -      a pause of 20 ms: how much longer than asked, 99th percentile (ms)
pause.overshoot_least     >= 0      a pause of 20 ms: how much longer than asked, least (never shorter)
echo.local_median         <  1      key to echo, local, median
echo.local_p99            -  -      key to echo, local, 99th percentile
echo.fossil_median        <  1      key to echo, FOSSIL, median
echo.fossil_p99           -  -      key to echo, FOSSIL, 99th percentile
echo.uart_median          <  1      key to echo, UART, median
echo.uart_p99             -  -      key to echo, UART, 99th percentile
line.plain_write_loop     -  -      plain write() loop, same 80-byte lines (baseline)
line.plain_write_4k       -  -      plain write() loop, 4 KB writes
line.fossil_throughput    >= 11.52  throughput through the FOSSIL path
line.fossil_to_plain      -  -      FOSSIL path to the plain loop
line.uart_throughput      >= 11.52  throughput through the UART path
line.uart_to_plain        -  -      UART path to the plain loop
player.write_1000         -  -      WritePlayer, 1,000 records
player.copy_1000          -  -      plain copy, same fsyncs and rename, 1,000 records
player.write_to_copy_1000 <= 2      WritePlayer to the plain copy, 1,000 records
player.write_10000        -  -      WritePlayer, 10,000 records
player.copy_10000         -  -      plain copy, same fsyncs and rename, 10,000 records
player.write_to_copy_10000 <= 2     WritePlayer to the plain copy, 10,000 records
player.write_100000       -  -      WritePlayer, 100,000 records
player.copy_100000        -  -      plain copy, same fsyncs and rename, 100,000 records
player.write_to_copy_100000 <= 2    WritePlayer to the plain copy, 100,000 records
player.read_1000          -  -      ReadPlayer of the last record, 1,000 records
player.read_once_1000     -  -      one read() of the file, 1,000 records
player.read_to_read_once_1000 - - ReadPlayer to one read(), 1,000 records
player.read_fresh_1000 - - one read() into a fresh buffer, 1,000 records
player.read_to_read_fresh_1000 - - ReadPlayer to one read() into a fresh buffer, 1,000 records
player.read_10000         -  -      ReadPlayer of the last record, 10,000 records
player.read_once_10000    -  -      one read() of the file, 10,000 records
player.read_to_read_once_10000 - - ReadPlayer to one read(), 10,000 records
player.read_fresh_10000 - - one read() into a fresh buffer, 10,000 records
player.read_to_read_fresh_10000 - - ReadPlayer to one read() into a fresh buffer, 10,000 records
player.read_100000        -  -      ReadPlayer of the last record, 100,000 records
player.read_once_100000   -  -      one read() of the file, 100,000 records
player.read_to_read_once_100000 - - ReadPlayer to one read(), 100,000 records
player.read_fresh_100000 - - one read() into a fresh buffer, 100,000 records
player.read_to_read_fresh_100000 - - ReadPlayer to one read() into a fresh buffer, 100,000 records
share.key_to_frame_median -  -      watcher key to its echo in a frame, median
share.key_to_frame_p99    <= 5      watcher key to its echo in a frame, 99th percentile
share.key_floor_median    -  -      beside it, a byte and a frame back over a local socket, median
share.key_floor_p99       -  -      beside it, a byte and a frame back over a local socket, 99th percentile
visits.alone_wall         -  -      wall time per visit, alone
visits.concurrent_wall    -  -      wall time per visit, 32 at once
visits.wall_concurrent_to_alone - - wall per visit, 32 at once to alone
visits.alone_cpu          <= 8      CPU per visit, alone (a search and a quit)
visits.alone_switches     <= 154    voluntary context switches per visit, alone (a quarter of 617 with 5 ms pauses)
visits.floor_cpu          -  -      beside it, a process that waits on a socket and a one-second timer: CPU per visit's time
visits.floor_wakeups      -  -      beside it, the same process: wake-ups per visit's time
visits.plain_loop         -  -      a plain loop of 50 million steps in the same run (ms of CPU)
visits.concurrent_cpu     -  -      CPU per visit, 32 at once
visits.concurrent_switches - -      voluntary context switches per visit, 32 at once
visits.cpu_concurrent_to_alone <= 1.10 CPU per visit, 32 at once to alone (10 % for noise)
visits.failed             <= 0      visits that did not complete
directory.local_cpu_0      -  -      a visit's CPU, game directory of no other files, local disk
directory.local_cpu_10000  -  -      a visit's CPU, beside 10,000 other files, local disk
directory.local_ratio      <= 1.15   a visit's CPU beside 10,000 other files to none, local disk
directory.local_reads_0    -  -      directory reads (getdents64) of a visit, no other files, local disk
directory.local_reads_10000 - -      directory reads (getdents64) of a visit, beside 10,000 other files, local disk
directory.local_floor      -  -      beside the visits, a process waiting on a socket and a 1 s timer (ms per visit)
directory.visit_lookups_0  -  -      a visit's missing names looked up once in a fresh process, no other files
directory.visit_lookups_10000 - -    a visit's missing names looked up once in a fresh process, 10,000 other files
directory.lookup_miss_0    -  -      one lookup of a missing name, no other files
directory.lookup_miss_10000 - -      one lookup of a missing name, beside 10,000 other files
directory.plain_lstat      -  -      beside it, a plain lstat loop on the name
directory.network_cpu_0    -  -      a visit's CPU, no other files, over sshfs
directory.network_cpu_10000 - -      a visit's CPU, beside 10,000 other files, over sshfs
directory.network_ratio    <= 1.15   a visit's CPU beside 10,000 other files to none, over sshfs
directory.network_reads_0  -  -      directory reads (getdents64) of a visit, no other files, over sshfs
directory.network_reads_10000 - -    directory reads (getdents64) of a visit, beside 10,000 other files, over sshfs
directory.network_floor    -  -      beside the visits over sshfs, the waiting process (ms per visit)
board.idle_cpu            <= 1      full board, 255 callers idle at the first menu, every process (% of a core)
board.idle_wakeups        <= 100    full board: wake-ups per second, every process
board.floor_cpu           -  -      full board: beside it, a process that only sleeps
board.floor_wait_cpu      -  -      full board: beside it, a process waiting on a socket and a 1 s timer: CPU
board.floor_wait_wakeups  -  -      full board: beside it, a process waiting on a socket and a 1 s timer: wake-ups
board.front_wakeups       <= 1      full board: wake-ups per second of the front
board.front_cpu           -  -      full board: the front (% of a core)
board.sessions_wakeups    <= 10     full board: wake-ups per second of the 255 caller processes
board.sessions_cpu        -  -      full board: the caller processes of the front (% of a core)
board.modules_wakeups     -  -      full board: wake-ups per second of the 255 modules
board.modules_cpu         -  -      full board: the modules (% of a core)
board.echo_median         <  1      full board: key echo of one caller meanwhile, median
board.echo_p99            <= 5      full board: key echo of one caller meanwhile, 99th percentile
board.module_rss          -  -      full board: resident set per module (KB)
board.module_pss          -  -      full board: proportional set per module (KB)
board.session_rss         -  -      full board: resident set per caller process of the front (KB)
web.echo_median           -  -      web page: key to echo in the module, median
web.echo_p99              <= 10     web page: key to echo in the module, 99th percentile
web.telnet_echo_median    -  -      beside it, telnet: key to echo in the module, median
web.telnet_echo_p99       -  -      beside it, telnet: key to echo in the module, 99th percentile
web.idle_web_cpu          -  -      64 idle web callers in the module, every process of the front (% of a core)
web.idle_telnet_cpu       -  -      64 idle telnet callers in the module, every process of the front (% of a core)
web.idle_web_to_telnet    <= 1.10   idle web callers to idle telnet callers, CPU (10 % for noise)
board.session_pss         -  -      full board: proportional set per caller process of the front (KB)
'

echo "== report"
awk -v targets="$targets" '
  BEGIN {
    n = split(targets, lines, "\n")
    for (i = 1; i <= n; ++i) {
      if (split(lines[i], f, " ") < 3) continue
      name = f[1]; order[++count] = name; op[name] = f[2]; bound[name] = f[3]
      label[name] = lines[i]
      sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+[^ \t]+[ \t]+/, "", label[name])
    }
  }
  $1 == "FIGURE" {
    if (!($2 in op)) { order[++count] = $2; op[$2] = "-"; bound[$2] = "-"; label[$2] = $2 }
    value[$2] = $3; unit[$2] = $4
  }
  function met(v, o, b) {
    if (o == "<") return v < b
    if (o == "<=") return v <= b
    if (o == ">=") return v >= b
    return v > b
  }
  END {
    printf "%-62s %14s %-8s %12s  %s\n", "figure", "measured", "", "target", "met"
    for (i = 1; i <= count; ++i) {
      name = order[i]
      if (!(name in value)) {
        shown = "missing"; u = ""
      } else {
        shown = sprintf("%.3f", value[name]); u = unit[name]
        if (value[name] >= 1000 || value[name] == int(value[name])) shown = sprintf("%.0f", value[name])
      }
      if (op[name] == "-") {
        t = "-"; m = "-"
      } else {
        t = op[name] " " bound[name]
        ++targetCount
        if ((name in value) && met(value[name] + 0, op[name], bound[name] + 0)) { m = "yes"; ++metCount }
        else m = "NO"
      }
      printf "%-62s %14s %-8s %12s  %s\n", label[name], shown, u, t, m
    }
    printf "\n%d of %d targets met\n", metCount, targetCount
    exit metCount == targetCount ? 0 : 1
  }
' "$figures"
status=$?

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "benchmarks that did not finish cleanly: ${failed[*]}"
  status=1
fi
exit "$status"
