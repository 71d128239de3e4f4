#!/usr/bin/env bash
# tools/ci/sse2-capped.sh [BUILD]: the primitives' variant tests again as on a processor with SSE2 at
# most (BUILD, default build/): the levels above are skipped, the ones below must still hold on their
# own. The 32-bit stage runs it under an emulated processor capped at SSE2, where an instruction past
# SSE2 in a lower variant traps. ctest counts a skipped test as passed, so the run says how many ran.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
capped="$dir/sse2-capped.log"
(cd "$dir" && DSP_TEST_MAX_VARIANT=2 ctest --output-on-failure --no-tests=error -j"${ZELKO_JOBS:-$(nproc)}" \
  -R 'Variant|BadInput|Dispatcher|Stubs') >"$capped" 2>&1 || { cat "$capped"; exit 1; }
total=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#' "$capped" || true)
skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#.*(\*\*\*Skipped|Not Run)' "$capped" || true)
echo "SSE2-capped rerun: $total tests, $((total - skipped)) passed, $skipped skipped (wholly or for the levels above SSE2)"
echo "figure: $((total - skipped)) of $total tests ran and passed, $skipped skipped"
