#!/usr/bin/env bash
# `cmake --install` of the build into a fresh prefix: the programs in
# <prefix>/games, the manual pages in section 6, the README and the example
# configuration in share/doc/trov-duskmire, nothing else; no installed file
# names the source or the build folder; each page renders without a warning
# (`man --warnings`); and the programs run from the prefix moved elsewhere:
# a game made with the installed trovhost, a caller's visit through the
# installed front with the installed trovdm (installed_visit.py).
set -euo pipefail
source "$(dirname "$0")/check.bash"
need cmake man
need_pyte
source "$(dirname "$0")/work_dir.bash"
source_dir="$(cd "$here/../.." && pwd)"
build="$(cd "$(dirname "$1")" && pwd)"

cmake --install "$build" --prefix "$work/prefix" --strip >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"
expected="games/trovdm
games/trovhost
share/doc/trov-duskmire/README.md
share/doc/trov-duskmire/trovhost.default.example
share/man/man6/trovdm.6.gz
share/man/man6/trovhost.6.gz"
# The web page's files, as the build gathered them (the terminal's only
# where the npm packages are installed).
expected="$(printf '%s\n' "$expected" && cd "$build/web" && find . -type f -printf 'share/trovhost/web/%P\n')"
expected="$(LC_ALL=C sort <<<"$expected")"
got="$(cd "$work/prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)"
[ "$got" = "$expected" ] || fail "installed files:
$got
expected:
$expected"
for program in trovdm trovhost; do
  [ -x "$work/prefix/games/$program" ] || fail "games/$program is not executable"
done
# No path of this tree inside anything installed (pages unpacked too).
for file in $(cd "$work/prefix" && find . -type f); do
  for tree in "$source_dir" "$build"; do
    if { [[ "$file" == *.gz ]] && zcat "$work/prefix/$file" || cat "$work/prefix/$file"; } | grep -qaF "$tree"; then
      fail "$file names $tree"
    fi
  done
done

# The pages as installed, rendered with every warning of man's on.
for page in trovdm trovhost; do
  MANWIDTH=80 man --warnings -l "$work/prefix/share/man/man6/$page.6.gz" >"$work/$page.txt" 2>"$work/$page.err" ||
    fail "man -l $page.6.gz failed: $(cat "$work/$page.err")"
  [ ! -s "$work/$page.err" ] || fail "man --warnings on $page.6.gz: $(cat "$work/$page.err")"
  grep -q "^NAME" "$work/$page.txt" || fail "$page.6.gz rendered without a NAME section"
done
# Every variable the programs read from their environment is in a page.
variables="$(grep -rhoE 'getenv\("[A-Z_]+"\)|"TROV_[A-Z_]+"' "$source_dir"/platform "$source_dir"/trovhost "$source_dir"/game |
  grep -oE '[A-Z_]{3,}' | sort -u)"
for variable in $variables; do
  grep -qE "\<${variable}" "$work/trovdm.txt" "$work/trovhost.txt" || fail "no page names $variable"
done

# Run from elsewhere: the prefix moved after its install.
mv "$work/prefix" "$work/moved"
run_check /usr/bin/python3 "$here/installed_visit.py" "$work/moved/games/trovdm" "$work/moved/games/trovhost"
