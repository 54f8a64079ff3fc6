# Shared by the checks that work in a folder of their own (sourced; not a
# check of its own): $here is this folder, $work a temporary folder removed
# however the script ends, and fail MESSAGE ends the check as failed (exit
# code 1) with what it found.
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}
