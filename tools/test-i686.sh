#!/usr/bin/env bash
# tools/test-i686.sh [ctest options...]: builds and runs the whole suite as a 32-bit x86 program, as
# the target runs the system (toolchain tools/i686-linux.cmake, build folder build-i686/).
#
# Before anything is fetched or built, a 32-bit program (the cross runtime's own loader) is run: where
# the kernel runs it, the suite runs natively; where it does not, every 32-bit program of the suite
# (test discovery, the tests, the programs tests start themselves) runs under the user-mode emulator
# qemu-i386, installed by tools/deps.sh, through tools/i686-run.sh. Nothing is registered with the
# kernel: the machine stays as it was. ZELKO_I686_MODE=native or emulated forces a mode (default
# auto). Where the suite can be run neither way, the stage fails at once with one line saying why.
#
# The test-only peers come as i386 packages unpacked into a cache folder outside the clone
# (ZELKO_I686_PEERS, default ~/.cache/zelko/i686-peers), fetched once per machine, never installed;
# a test whose peer cannot be fetched is left out. The Qt and hidapi parts are left out. What is
# left out is printed before the tests run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${ZELKO_I686_BUILD:-$root/build-i686}
peers=${ZELKO_I686_PEERS:-${XDG_CACHE_HOME:-$HOME/.cache}/zelko/i686-peers}
mode=${ZELKO_I686_MODE:-auto}
# The emulator's processor model: "max" reports SSE to SSE4.2, so every variant the dispatcher has
# (generic to SSE4.1) runs. "athlon" stops at SSE2: the variant tests rerun there, where an SSE3 or
# later instruction in a lower variant traps, as it would on such a processor.
full_cpu=max
capped_cpu=athlon
# FFTW, MPFR, GMP and libsoxr: the libraries, and the -dev packages for the link names and the
# headers (GMP's differs per architecture).
packages=(libfftw3-double3 libfftw3-single3 libfftw3-dev libmpfr6 libmpfr-dev libgmp10 libgmp-dev libsoxr0 libsoxr-dev)

fail() {
  echo "i686: $*"
  exit 1
}
case $mode in
  auto | native | emulated) ;;
  *) fail "ZELKO_I686_MODE is '$mode'; it takes auto, native or emulated" ;;
esac

runtime=$(sed -n 's/^set(ZELKO_I686_RUNTIME \(.*\))$/\1/p' "$root/tools/i686-linux.cmake")
# ZELKO_I686_PROBE stands for the 32-bit program, so the choice can be tried on any machine.
probe=${ZELKO_I686_PROBE:-$runtime/ld-linux.so.2}
# The probe comes with the cross compiler's runtime: only that is installed before it runs; the rest of
# what the build needs comes once the mode is known.
[ -e "$probe" ] || "$root/tools/deps.sh" i686 || fail "the cross compiler (g++-i686-linux-gnu), whose runtime holds the probe, could not be installed"

# Whether the kernel runs the probe; why not in $why.
runs_natively() {
  local out rc
  out=$("$probe" --version 2>&1 >/dev/null) && return 0
  rc=$?
  # The shell's own prefix (script and line) says nothing of the cause.
  why=$(echo "${out:-exit status $rc}" | tail -n 1 | sed 's/^.*: line [0-9]*: //')
  return 1
}

# Whether the emulator runs the probe; installs it when it is missing and no other was named.
emulator_runs() {
  local qemu=${ZELKO_I686_QEMU:-qemu-i386} out
  if [ -z "${ZELKO_I686_QEMU:-}" ] && ! command -v "$qemu" >/dev/null; then
    "$root/tools/deps.sh" emulator >/dev/null 2>&1 || true
  fi
  if ! command -v "$qemu" >/dev/null; then
    emulator_why="$qemu is not installed (tools/deps.sh emulator installs qemu-user)"
    return 1
  fi
  if ! out=$("$qemu" -cpu "$full_cpu" "$probe" --version 2>&1 >/dev/null); then
    emulator_why="$qemu did not run it: $(echo "$out" | tail -n 1)"
    return 1
  fi
  emulator=$qemu
}

why=
emulator=
emulator_why=
case $mode in
  native)
    runs_natively || fail "native mode forced, but this kernel runs no 32-bit x86 program ($probe: $why)"
    echo "i686: native (forced): this kernel runs 32-bit x86 programs" ;;
  emulated)
    emulator_runs || fail "emulated mode forced, but $emulator_why"
    echo "i686: emulated (forced): every 32-bit program runs under $emulator -cpu $full_cpu" ;;
  auto)
    if runs_natively; then
      echo "i686: native: this kernel runs 32-bit x86 programs ($(basename "$probe") ran)"
    elif emulator_runs; then
      echo "i686: emulated: this kernel runs no 32-bit x86 program ($(basename "$probe"): $why); every 32-bit program runs under $emulator -cpu $full_cpu"
    else
      fail "the 32-bit suite cannot run: this kernel runs no 32-bit x86 program ($(basename "$probe"): $why), and $emulator_why"
    fi ;;
esac
# Under the emulator a test takes 20 to 190 times as long as natively (the floating-point heavy ones
# most), and the slowest, 217 s, took 9 % of its multiplied limit beside a busy loop per core; every
# time limit is multiplied, so that only a hang runs out.
factor=1
if [ -n "$emulator" ]; then
  export ZELKO_I686_EMULATOR="$emulator -cpu $full_cpu"
  factor=8
  echo "figure: emulated ($mode)"
  echo "i686: every test's time limit is ${factor} times its native one under the emulator"
else
  unset ZELKO_I686_EMULATOR
  echo "figure: native ($mode)"
fi
"$root/tools/deps.sh"

# A private package index for i386 alone: the system's apt state and architectures stay as they are.
fetch_peers() {
  local apt=$1/apt into=$1/peers
  local opts=(-q -o APT::Architecture=i386 -o APT::Architectures::=i386 -o Dir::State::Lists="$apt/lists"
              -o Dir::Cache="$apt/cache" -o Dir::State::status=/dev/null -o APT::Sandbox::User=root)
  local missing=0
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs" "$into"
  # An index that cannot be fetched is an error, not a warning over an empty index.
  apt-get "${opts[@]}" -o APT::Update::Error-Mode=any update >/dev/null || return 1
  # All at once; if one is missing, each on its own, so the others still arrive.
  if ! (cd "$apt/debs" && apt-get "${opts[@]}" download "${packages[@]}" >/dev/null 2>&1); then
    for p in "${packages[@]}"; do
      if ! (cd "$apt/debs" && apt-get "${opts[@]}" download "$p" >/dev/null 2>&1); then
        echo "i686: could not fetch $p:i386"
        missing=1
      fi
    done
  fi
  for deb in "$apt/debs"/*.deb; do
    if [ -f "$deb" ] && ! dpkg -x "$deb" "$into"; then
      echo "i686: could not unpack $(basename "$deb")"
      missing=1
    fi
  done
  # Only a complete set is kept: after a failure, the next run fetches again.
  if [ $missing -eq 0 ]; then echo "${packages[*]}" >"$into/.packages"; fi
}

t=$SECONDS
mkdir -p "$(dirname "$peers")"
# Runs from other clones share the cache: each holds a shared lock while it builds and tests against
# it, and one that must fill or replace it waits for the others with an exclusive one.
complete() { [ "$(cat "$peers/.packages" 2>/dev/null)" = "${packages[*]}" ]; }
exec 9>"$peers.lock"
flock -s 9
if ! complete; then
  flock 9
  if ! complete; then
    work=$(mktemp -d "$peers.new.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    fetch_peers "$work" || echo "i686: the i386 package index could not be fetched; the tests that need peers are left out"
    rm -rf "$peers" "$work/apt"
    mv "$work/peers" "$peers"
    rm -rf "$work"
    trap - EXIT
    # Configured afresh: the libraries found in the old peers are cached by path, and tests left out
    # for want of a peer come back once it is there.
    rm -f "$dir/CMakeCache.txt" "$dir/build.ninja"
  fi
  flock -s 9
fi
echo "i686 peers: $((SECONDS - t)) s"
# The configuration names the peers' folder: one from another run's cache is configured afresh.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "ZELKO_I686_PEERS:UNINITIALIZED=$peers" "$dir/CMakeCache.txt"; then
  rm -f "$dir/CMakeCache.txt" "$dir/build.ninja"
fi

# A folder configured for the other mode gets the limits of this one (only the tests' files change).
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "ZELKO_TIMEOUT_FACTOR:[A-Z]*=$factor" "$dir/CMakeCache.txt"; then
  cmake -DZELKO_TIMEOUT_FACTOR="$factor" "$dir" >/dev/null
fi

# Optimised as the 64-bit build is, without debug information: the build is this stage's cost. A
# warning fails it: one only 32 bits show (a shift past the width of size_t) is a fault there.
t=$SECONDS
"$root/tools/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/tools/i686-linux.cmake" -DZELKO_I686_PEERS="$peers" \
  -DZELKO_TIMEOUT_FACTOR="$factor" -DZELKO_QT=OFF -DZELKO_BENCH=OFF -DZELKO_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
echo "i686 build: $((SECONDS - t)) s"
echo "i686: left out of the 32-bit suite:"
sed 's/^/  /' "$dir/left_out.txt"
echo
# "variants 0 to N (...) of 0 to M": the top level this processor runs, and the top there is.
levels=$("$dir/launch/dsp_variant_levels")
echo "i686: processor variants the suite covers: $levels"
echo "figure: ${levels%% (*}"
top=$(echo "$levels" | sed -n 's/^variants 0 to \([0-9]*\) .* of 0 to \([0-9]*\)$/\1 \2/p')
status=0
# The emulated model is chosen so that every variant runs; one that stops short would cover less.
if [ -n "$emulator" ] && [ "${top% *}" != "${top#* }" ]; then
  echo "i686: $emulator -cpu $full_cpu runs only $levels"
  status=1
fi
t=$SECONDS
rm -f "$dir/i686-tests.xml"
(cd "$dir" && ctest --output-on-failure --no-tests=error -j"${ZELKO_JOBS:-$(nproc)}" --output-junit i686-tests.xml "$@") ||
  status=$?
echo "i686 tests: $((SECONDS - t)) s"
# How close the slowest came to their limits: what the factor above leaves to spare.
if [ -f "$dir/i686-tests.xml" ]; then
  "$root/tools/ci/slowest_tests.py" "$dir" "$dir/i686-tests.xml" | sed '/^figure: /!s/^/i686: /'
fi
# On an emulated processor with SSE2 at most, the variant and dispatcher tests again: the levels
# above are skipped, and an instruction past SSE2 in a lower variant stops its test with SIGILL.
if [ -n "$emulator" ] && [ $# -eq 0 ]; then
  t=$SECONDS
  export ZELKO_I686_EMULATOR="$emulator -cpu $capped_cpu"
  capped=$("$dir/launch/dsp_variant_levels")
  echo "i686: SSE2-capped rerun on $emulator -cpu $capped_cpu: $capped"
  case $capped in
    "variants 0 to 2 "*) ;;
    *) echo "i686: $emulator -cpu $capped_cpu is not capped at SSE2"; status=1 ;;
  esac
  "$root/tools/ci/sse2-capped.sh" "$dir" || status=$?
  echo "i686 SSE2-capped tests: $((SECONDS - t)) s"
fi
exit $status
