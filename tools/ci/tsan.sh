#!/usr/bin/env bash
# tools/ci/tsan.sh: the suite built with ThreadSanitizer (build-tsan/) and run; any report fails the
# stage, even one in a test that passed or in a program a test script started. The Qt parts stay out:
# Qt's own locks are futexes the sanitizer cannot see, and its reports there say nothing of this code.
# Niced and a core short, as the other sanitizer stage: CI may still run the fuzzers beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${ZELKO_JOBS:-$(($(nproc) > 2 ? $(nproc) - 1 : 1))}
ZELKO_JOBS=$jobs nice -n 10 "$root/tools/build.sh" "$root/build-tsan" -DZELKO_TSAN=ON -DZELKO_QT=OFF -DZELKO_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DZELKO_WERROR=ON
cd "$root/build-tsan"
# Every process writes its reports to a file of its own: a report counts whatever the test's exit (a
# death test's child, a script that ignores its program's code). Each still ends its process with 66,
# so the test fails where the report came from.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
rc=0
TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:log_path=$reports/tsan" \
  nice -n 10 ctest --output-on-failure -j"$jobs" "$@" || rc=$?
warnings=$(cat "$reports"/tsan.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer:' || true)
if [ "$warnings" -gt 0 ]; then
  for log in "$reports"/tsan.*; do
    echo "--- $(basename "$log")"
    cat "$log"
  done
fi
echo "figure: $warnings ThreadSanitizer warnings"
[ "$rc" -eq 0 ] && [ "$warnings" -eq 0 ]
