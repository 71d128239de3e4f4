#!/usr/bin/env bash
# tools/ci/fuzz.sh build | run [SECONDS]: CI's fuzz stage. `build` builds every libFuzzer target and
# seed writer (clang, instrumented throughout, in build-fuzz/); `run` runs each target for its share
# of SECONDS (default 300), one after another, every one even when another fails, and prints each
# target's executions and rate.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fuzz="$root/build-fuzz"
targets=$(cd "$root/tests/fuzz/libfuzzer" && ls *.cpp | sed 's/\.cpp$//')
seeders=$(cd "$root/tests/fuzz/seeds" && ls *.cpp | sed 's/\.cpp$//')

if [ "${1:-}" = build ]; then
  if [ ! -f "$fuzz/build.ninja" ]; then
    launcher=()
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DZELKO_FUZZ=ON -DZELKO_BENCH=OFF -DZELKO_WERROR=ON \
      "${launcher[@]}" >/dev/null
  fi
  # shellcheck disable=SC2086
  cmake --build "$fuzz" -j"${ZELKO_JOBS:-$(nproc)}" --target $targets $seeders
  exit
fi
[ "${1:-}" = run ] || { echo "usage: tools/ci/fuzz.sh build | run [SECONDS]" >&2; exit 2; }

# The targets' scratch files go to a memory file system when there is one: a file written per input
# would wait on the disk.
# libFuzzer's own leak check runs again every input that allocated more than it freed and scans the
# whole heap: targets that keep a bus or a started headset across inputs met it on almost every input,
# at several times the input's cost. Leaks still fail the run: LeakSanitizer's report at exit, and
# each target's own checks of the kernel stand-in's pool and handles.
# libFuzzer counts every feature's hits and, for each hit of a feature seen fewer than 255 times, looks
# it up in the list of all such features: the walk target, whose start of each new configuration hits
# thousands of features once each, spent a third of its time in that lookup. Past 32 hits a feature is
# no longer rare, which leaves the corpora as large and the walk target half as fast again.
# AddressSanitizer holds 256 MB of freed blocks by default to catch late uses; a target that opens and
# closes pins and buffers on every input fills it within a minute, and with libFuzzer's growing corpus
# the private-request target passed 600 MB in a 20-minute run. 64 MB still keeps many inputs' frees.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=64"
count=$(echo $targets | wc -w)
per=$((${2:-300} / count))
n=0 failed=() total=0
TMPDIR=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
for t in $targets; do
  corpus=$(mktemp -d)
  seeds=()
  # A fuzzer named x_fuzzer starts from what x_seeds writes, when there is such a writer.
  seeder="$fuzz/tests/fuzz/${t%_fuzzer}_seeds"
  if [ -x "$seeder" ]; then
    seeds=("$corpus.seeds")
  fi
  log="$corpus.log"
  : >"$log"
  # A seeder that fails fails its target; the other targets and the summary still follow.
  if { [ ${#seeds[@]} -eq 0 ] || "$seeder" "${seeds[0]}" >>"$log" 2>&1; } &&
    "$fuzz/tests/fuzz/$t" -max_total_time=$per -detect_leaks=0 -entropic_feature_frequency_threshold=32 \
      -print_final_stats=1 "$corpus" "${seeds[@]}" >>"$log" 2>&1; then
    n=$((n + 1))
  else
    tail -n 40 "$log"
    failed+=("$t")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  total=$((total + ${runs:-0}))
  echo "fuzz $t: ${runs:-?} executions in $per s, ${rate:-?} a second, peak ${peak:-?} MB$([ "${rate:-0}" -ge 1000 ] || echo ' (below 1000 a second)')"
  rm -rf "$log" "$corpus" "${seeds[@]}"
done
echo "fuzz: $n passed, ${#failed[@]} failed${failed[*]:+ (${failed[*]})}"
echo "figure: $n of $count targets passed, $total executions"
[ ${#failed[@]} -eq 0 ]
