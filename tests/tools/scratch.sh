# shellcheck shell=bash
# Sourced by the scripts here, given the source tree as their first argument: $src is that tree, $s a
# scratch folder removed on exit, and `fail <why>` ends the script with "FAIL: <why>" and every
# $s/*.log the script kept (what the scripts it ran printed).
set -euo pipefail
src=$1
s=$(mktemp -d)
trap 'rm -rf "$s"' EXIT
fail() {
  echo "FAIL: $*"
  for f in "$s"/*.log; do
    [ -e "$f" ] && { echo "== $(basename "$f")"; cat "$f"; }
  done
  exit 1
}
