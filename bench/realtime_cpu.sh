#!/usr/bin/env bash
# CPU cost of zelko-host's wall-clock mode: a real-time stereo play and capture on uac1 and uac2,
# pinned to one core and unpinned, each printed as the CPU time (user + system) per second of real
# time, with the voluntary context switches a second and how the run ended. Not a test: the figures
# depend on the machine and its load, which the first line gives.
#
# usage: bench/realtime_cpu.sh [--seconds N] [--core C] [--host PATH]
#   --seconds  length of each run (default 20)
#   --core     the core a pinned run gets (default the last one)
#   --host     the zelko-host to measure (default build/host/zelko-host)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=20
core=$(($(nproc) - 1))
host="$root/build/host/zelko-host"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--core C] [--host PATH]" >&2; exit 2 ;;
  esac
done
[ -x "$host" ] || { echo "no zelko-host at $host: build it first (tools/build.sh build --part host)" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (GNU time)" >&2; exit 2; }
command -v taskset >/dev/null || { echo "needs taskset (util-linux)" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "zelko-host --realtime, ${seconds} s runs, $(nproc) cores; load: $(uptime | sed 's/.*load average: //')"
printf '%-8s %-6s %-10s %9s %9s %9s %10s  %s\n' command device placement wall_s cpu_s "cpu/s" "cswch/s" result
for command in play capture; do
  for device in uac1 uac2; do
    for placement in pinned unpinned; do
      if [ "$command" = play ]; then
        args=(play --tone "1000,$seconds,48000,2,16")
      else
        args=(capture --seconds "$seconds")
      fi
      args+=(--device "$device" --realtime --examples "$root/examples" --output "$out/$command-$device.wav")
      pin=()
      [ "$placement" = pinned ] && pin=(taskset -c "$core")
      set +e
      "${pin[@]}" /usr/bin/time -f '%e %U %S %w' -o "$out/time" "$host" "${args[@]}" >"$out/stdout" 2>"$out/stderr"
      code=$?
      set -e
      # GNU time puts a line on a non-zero exit before the figures.
      read -r wall user system switches < <(tail -n 1 "$out/time") || true
      result="exit $code"
      [ "$code" -ne 0 ] && result="$result: $(grep -m1 '^zelko-host' "$out/stderr" | cut -c1-120)"
      awk -v c="$command" -v d="$device" -v p="$placement" -v w="$wall" -v u="$user" -v s="$system" \
        -v n="$switches" -v r="$result" 'BEGIN {
          printf "%-8s %-6s %-10s %9.2f %9.2f %8.1f%% %10.0f  %s\n", c, d, p, w, u + s, 100 * (u + s) / w, n / w, r }'
    done
  done
done
