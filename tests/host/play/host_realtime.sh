#!/usr/bin/env bash
# zelko-host's play and capture on the wall clock (--realtime), short: each must end within a
# generous bound. On a busy machine a transfer may come late and the run end with exit code 1, which
# is allowed; a run that does not end (its timers never fire) or ends any other way is not.
# Usage: <zelko-host> <examples folder> <bound in seconds>
set -uo pipefail
host=$1
examples=$2
bound=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

run() {
  local name=$1
  shift
  timeout -k 5 "$bound" "$host" --examples "$examples" "$@" >"$name.txt" 2>&1
  local rc=$?
  if [ $rc = 124 ] || [ $rc = 137 ]; then
    cat "$name.txt"
    echo "FAIL: $name --realtime did not end within $bound s"
    exit 1
  fi
  if [ $rc != 0 ] && [ $rc != 1 ]; then
    cat "$name.txt"
    echo "FAIL: $name --realtime ended with exit code $rc"
    exit 1
  fi
  echo "$name --realtime ended with exit code $rc"
}

run play play --realtime --tone 1000,0.5,48000,2,16 --output play.wav
run capture capture --realtime --seconds 1 --output capture.wav
