#!/usr/bin/env bash
# tools/ci/sanitizer.sh: the whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/) and run. Niced: CI runs it beside the fuzzers, and its tests start threads of their own,
# more than the cores left to it, which would otherwise take turns on the fuzzers' core and cut the
# inputs a second the fuzz stage reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${ZELKO_JOBS:-$(($(nproc) > 2 ? $(nproc) - 1 : 1))}
ZELKO_JOBS=$jobs nice -n 10 "$root/tools/build.sh" "$root/build-asan" -DZELKO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DZELKO_WERROR=ON
cd "$root/build-asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$root/tools/lsan.supp" nice -n 10 ctest --output-on-failure -j"$jobs" "$@"
