#!/usr/bin/env bash
# tools/ci/sse2-capped.sh: the primitives' variant tests again as on a processor with SSE2 at most
# (build/): the levels above are skipped, the ones below must still hold on their own. ctest counts a
# skipped test as passed, so the run says how many ran.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
capped="$root/build/sse2-capped.log"
(cd "$root/build" && DSP_TEST_MAX_VARIANT=2 ctest --output-on-failure -j"$(nproc)" -R 'Variant|BadInput|Dispatcher|Stubs') \
  >"$capped" 2>&1 || { cat "$capped"; exit 1; }
total=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#' "$capped" || true)
skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#.*(\*\*\*Skipped|Not Run)' "$capped" || true)
echo "SSE2-capped rerun: $total tests, $((total - skipped)) passed, $skipped skipped (wholly or for the levels above SSE2)"
echo "figure: $((total - skipped)) of $total tests ran and passed, $skipped skipped"
