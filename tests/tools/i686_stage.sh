#!/usr/bin/env bash
# tools/test-i686.sh's time limits, over stand-ins for the build, ctest and the emulator (the probe is
# a file this kernel cannot execute, so the stage emulates):
# 1. emulated, it says its limits are 8 times the native ones, configures with that factor and lists
#    its ten slowest tests, slowest first, each with its time, its limit and the margin;
# 2. run natively in the same folder, it says nothing of a factor, sets the limits back to the native
#    ones and lists them so.
source "$(dirname "$0")/scratch.sh"
r=$s/root
mkdir -p "$r/tools/ci" "$s/bin" "$s/peers"
cp "$src/tools/test-i686.sh" "$src/tools/i686-linux.cmake" "$r/tools/"
cp "$src/tools/ci/slowest_tests.py" "$r/tools/ci/"
printf '#!/bin/sh\n' >"$r/tools/deps.sh"
printf '#!/bin/sh\necho "SSE2-capped rerun: stand-in"\n' >"$r/tools/ci/sse2-capped.sh"
# The build records how it was configured, in a cache as CMake's would hold it.
cat >"$r/tools/build.sh" <<'BUILD'
#!/usr/bin/env bash
dir=$1
shift
echo "build: $*" >>"$STAGE_LOG"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  mkdir -p "$dir/launch"
  for a in "$@"; do
    case $a in -DZELKO_TIMEOUT_FACTOR=* | -DZELKO_I686_PEERS=*) echo "${a#-D}" | sed 's/=/:UNINITIALIZED=/' ;; esac
  done >"$dir/CMakeCache.txt"
  cat >"$dir/launch/dsp_variant_levels" <<'LEVELS'
#!/bin/sh
case $ZELKO_I686_EMULATOR in *athlon) echo "variants 0 to 2 (SSE2) of 0 to 4" ;; *) echo "variants 0 to 4 (SSE4.1) of 0 to 4" ;; esac
LEVELS
  chmod +x "$dir/launch/dsp_variant_levels"
  echo "nothing" >"$dir/left_out.txt"
fi
BUILD
cat >"$s/bin/cmake" <<'CMAKE'
#!/usr/bin/env bash
echo "cmake: $*" >>"$STAGE_LOG"
sed -i "s/^ZELKO_TIMEOUT_FACTOR:.*/ZELKO_TIMEOUT_FACTOR:STRING=${1#-DZELKO_TIMEOUT_FACTOR=}/" "$2/CMakeCache.txt"
CMAKE
# Twelve tests: test_N took N * 10 s, each with a native limit of 300 s (test_12 has none).
cat >"$s/bin/ctest" <<'CTEST'
#!/usr/bin/env bash
factor=$(sed -n 's/^ZELKO_TIMEOUT_FACTOR:[A-Z]*=//p' CMakeCache.txt)
if [ "$1" = --show-only=json-v1 ]; then
  echo '{"tests": ['
  for n in $(seq 11); do echo "{\"name\": \"test_$n\", \"properties\": [{\"name\": \"TIMEOUT\", \"value\": $((300 * factor)).0}]},"; done
  echo '{"name": "test_12"}]}'
  exit
fi
while [ "$1" != --output-junit ]; do shift; done
{
  echo '<testsuite>'
  for n in $(seq 12); do echo "<testcase name=\"test_$n\" time=\"$((n * 10)).0\" status=\"run\"/>"; done
  echo '</testsuite>'
} >"$2"
echo "100% tests passed, 0 tests failed out of 12"
CTEST
printf '#!/bin/sh\n' >"$s/qemu"
printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000\002\000\377\377' >"$s/ld-linux.so.2"
head -c 48 /dev/zero >>"$s/ld-linux.so.2"
chmod +x "$r/tools"/*.sh "$r/tools/ci"/* "$s/bin"/* "$s/qemu" "$s/ld-linux.so.2"
# The peers as a complete earlier fetch left them.
eval "$(grep '^packages=' "$src/tools/test-i686.sh")"
echo "${packages[*]}" >"$s/peers/.packages"
export PATH="$s/bin:$PATH" STAGE_LOG=$s/stage.log ZELKO_I686_QEMU=$s/qemu ZELKO_I686_BUILD=$s/build \
  ZELKO_I686_PEERS=$s/peers ZELKO_JOBS=1
stage() { "$r/tools/test-i686.sh" >"$s/out.log" 2>&1 || fail "the stage failed"; }

# 1. emulated
ZELKO_I686_PROBE=$s/ld-linux.so.2 stage
grep -qx "i686: every test's time limit is 8 times its native one under the emulator" "$s/out.log" ||
  fail "the emulated stage did not say its factor"
grep -q -- "^build: .*-DZELKO_TIMEOUT_FACTOR=8 " "$s/stage.log" || fail "the emulated stage did not configure with its factor"
slowest=$(sed -n '/^i686: the 10 slowest tests: time, time limit, margin (limit \/ time)$/,/^figure: /p' "$s/out.log")
expected=$(
  echo "i686: the 10 slowest tests: time, time limit, margin (limit / time)"
  echo "i686:      120.0 s  no limit          test_12"
  for n in 11 10 9 8 7 6 5 4 3; do
    printf 'i686:   %8.1f s  of %6d s  %6s  test_%d\n' "$((n * 10))" 2400 "$(python3 -c "print(f'{2400 / ($n * 10):.1f}x')")" "$n"
  done
  echo "figure: slowest test 120 s of no limit"
)
[ "$slowest" = "$expected" ] || fail "the emulated stage's slowest tests: $slowest"

# 2. native, in the folder the emulated run configured
: >"$s/stage.log"
ZELKO_I686_PROBE=/bin/true ZELKO_I686_MODE=native stage
grep -q "time limit is" "$s/out.log" && fail "the native stage spoke of a factor"
grep -qx "cmake: -DZELKO_TIMEOUT_FACTOR=1 $s/build" "$s/stage.log" || fail "the native stage kept the emulated limits"
grep -qx "$(printf 'i686:   %8.1f s  of %6d s  %6s  test_11' 110 300 2.7x)" "$s/out.log" ||
  fail "the native stage did not list native limits"
echo "emulated, the stage's limits are 8 times the native ones, and it lists how close its slowest came"
