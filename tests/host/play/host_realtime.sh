#!/usr/bin/env bash
# zelko-host's play and capture on the wall clock, short: each must end within the bound, with exit
# code 0 or 1 (a transfer late on a busy machine); 124 or 137 is a run that did not end.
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
  echo "$name --realtime ended with exit code $rc (bound $bound s)"
  if [ $rc != 0 ] && [ $rc != 1 ]; then
    cat "$name.txt"
    exit 1
  fi
}

run play play --realtime --tone 1000,0.5,48000,2,16 --output play.wav
run capture capture --realtime --seconds 1 --output capture.wav
