#!/usr/bin/env bash
# .ci/run over stand-in stages that say what they did: a stage that fails never keeps a later one from
# running unless that one needs its output, the fuzzers run and print their summary even when a
# sanitizer suite fails, the table names every stage, and the run's exit says whether all passed.
# Only the format check stops the run at once.
set -euo pipefail
src=$1
s=$(mktemp -d)
trap 'rm -rf "$s"' EXIT
export FAKE_RAN=$s/ran.txt
fail() {
  echo "FAIL: $*"
  exit 1
}

# A stand-in: records its name and arguments in FAKE_RAN, prints what it is told, exits with FAKE_<NAME> (default 0).
stub() {
  mkdir -p "$(dirname "$s/$1")"
  cat >"$s/$1" <<FAKE
#!/usr/bin/env bash
echo "$1 \$*" >>"\$FAKE_RAN"
$2
FAKE
  chmod +x "$s/$1"
}

setup() {
  rm -rf "${s:?}"/*
  mkdir -p "$s/.ci" "$s/tools/ci"
  cp "$src/.ci/run" "$s/.ci/run"
  cp "$src/tools/ci/stages.sh" "$s/tools/ci/stages.sh"
  stub tools/deps.sh 'exit 0'
  stub tools/check_format.sh 'echo "format: 3 files clean"; exit ${FAKE_FORMAT:-0}'
  stub tools/cross-build.sh 'exit 0'
  stub test 'echo "100% tests passed, 0 tests failed out of 7"; exit ${FAKE_SUITE:-0}'
  stub tools/build.sh 'exit ${FAKE_BUILT:-0}'
  stub tools/ci/sse2-capped.sh 'echo "figure: 2 of 3 tests ran and passed, 1 skipped"'
  stub tools/check_simd_i686.sh 'exit 0'
  stub tools/test-i686.sh 'echo "figure: emulated (auto)"; echo "100% tests passed, 0 tests failed out of 5"; exit ${FAKE_I686:-0}'
  stub tools/ci/fuzz.sh '[ "$1" = run ] && echo "fuzz: 2 passed, 0 failed" && echo "figure: 2 of 2 targets passed, 900 executions"; exit 0'
  stub tools/ci/sanitizer.sh 'echo "86% tests passed, 1 tests failed out of 7"; exit ${FAKE_SANITIZER:-0}'
  stub tools/ci/tsan.sh 'echo "100% tests passed, 0 tests failed out of 6"; echo "figure: ${FAKE_TSAN_WARNINGS:-0} ThreadSanitizer warnings"; exit ${FAKE_TSAN:-0}'
}

ran() { grep -c "^$1" "$s/ran.txt" || true; }
row() { grep -E "^$1 +" "$s/out.txt" || fail "no row for '$1' in the table: $(cat "$s/out.txt")"; }

# Every stage passes: exit 0, one row each, the figures, the closing count.
setup
bash "$s/.ci/run" >"$s/out.txt" 2>&1 || fail "a run whose stages all passed failed: $(cat "$s/out.txt")"
row 'i686 suite' | grep -q 'passed .*emulated (auto); 5 of 5 tests passed' || fail "the 32-bit row: $(row 'i686 suite')"
row fuzz | grep -q '2 of 2 targets passed, 900 executions' || fail "the fuzz row: $(row fuzz)"
row tsan | grep -q 'passed .*0 ThreadSanitizer warnings; 6 of 6 tests passed' || fail "the tsan row: $(row tsan)"
[ "$(tail -n 1 "$s/out.txt")" = "tests: 24 passed, 1 failed" ] || fail "closing line: $(tail -n 1 "$s/out.txt")"

# The sanitizer suite fails: the fuzzers still run, their summary still prints, the run fails.
setup
rc=0
FAKE_SANITIZER=8 bash "$s/.ci/run" >"$s/out.txt" 2>&1 || rc=$?
[ $rc -ne 0 ] || fail "a failed sanitizer suite left the run green"
[ "$(ran 'tools/ci/fuzz.sh run')" = 1 ] || fail "the fuzzers did not run after the sanitizer suite failed"
grep -q '^fuzz: 2 passed, 0 failed$' "$s/out.txt" || fail "no fuzz summary after the sanitizer suite failed"
row sanitizer | grep -q 'failed (8)' || fail "the sanitizer row: $(row sanitizer)"
row fuzz | grep -q ' passed ' || fail "the fuzz row: $(row fuzz)"
[ "$(ran tools/ci/tsan.sh)" = 1 ] || fail "the ThreadSanitizer suite did not run after the other sanitizer suite failed"
grep -q '^stages: 10 of 11 passed' "$s/out.txt" || fail "the stage count: $(grep '^stages' "$s/out.txt")"

# A ThreadSanitizer report in tests that all passed: the stage says how many and fails the run; the
# fuzzers still print their summary.
setup
rc=0
FAKE_TSAN=1 FAKE_TSAN_WARNINGS=2 bash "$s/.ci/run" >"$s/out.txt" 2>&1 || rc=$?
[ $rc -ne 0 ] || fail "a ThreadSanitizer report left the run green"
row tsan | grep -q 'failed (1) .*2 ThreadSanitizer warnings' || fail "the tsan row: $(row tsan)"
grep -q '^fuzz: 2 passed, 0 failed$' "$s/out.txt" || fail "no fuzz summary after the ThreadSanitizer suite failed"

# The suite fails after its build: every later stage runs, the SSE2 rerun too (it needs only the build).
setup
rc=0
FAKE_SUITE=8 bash "$s/.ci/run" >"$s/out.txt" 2>&1 || rc=$?
[ $rc -ne 0 ] || fail "a failed suite left the run green"
for later in tools/ci/sse2-capped.sh tools/test-i686.sh 'tools/ci/fuzz.sh run' tools/ci/sanitizer.sh tools/ci/tsan.sh; do
  [ "$(ran "$later")" = 1 ] || fail "$later did not run after the suite failed"
done

# The suite's build fails: the SSE2 rerun, which needs it, is reported as not run; the rest still run.
setup
rc=0
FAKE_SUITE=1 FAKE_BUILT=1 bash "$s/.ci/run" >"$s/out.txt" 2>&1 || rc=$?
[ $rc -ne 0 ] || fail "a failed build left the run green"
[ "$(ran tools/ci/sse2-capped.sh)" = 0 ] || fail "the SSE2 rerun ran without a build"
row 'sse2-capped rerun' | grep -q 'not run' || fail "the SSE2 row: $(row 'sse2-capped rerun')"
[ "$(ran tools/test-i686.sh)" = 1 ] || fail "the 32-bit suite did not run after the build failed"

# The 32-bit suite fails (a kernel that runs no 32-bit program, say): the fuzzers and the sanitizer
# suite still run, and the table says which stage failed.
setup
rc=0
FAKE_I686=1 bash "$s/.ci/run" >"$s/out.txt" 2>&1 || rc=$?
[ $rc -ne 0 ] || fail "a failed 32-bit suite left the run green"
for later in 'tools/ci/fuzz.sh build' 'tools/ci/fuzz.sh run' tools/ci/sanitizer.sh tools/ci/tsan.sh; do
  [ "$(ran "$later")" = 1 ] || fail "$later did not run after the 32-bit suite failed"
done
row 'i686 suite' | grep -q 'failed (1)' || fail "the 32-bit row: $(row 'i686 suite')"
grep -q '^fuzz: 2 passed, 0 failed$' "$s/out.txt" || fail "no fuzz summary after the 32-bit suite failed"

# An unformatted file stops the run before anything is built.
setup
rc=0
FAKE_FORMAT=1 bash "$s/.ci/run" >"$s/out.txt" 2>&1 || rc=$?
[ $rc -ne 0 ] || fail "a failed format check left the run green"
[ "$(ran test)" = 0 ] && [ "$(ran tools/test-i686.sh)" = 0 ] || fail "stages ran after the format check failed"
row format | grep -q 'failed (1)' || fail "the format row: $(row format)"
echo "ci stages: every stage runs and is reported"
