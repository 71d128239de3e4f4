#!/usr/bin/env bash
# tools/build.sh [--part host|panel] <build-dir> [cmake options...]: installs what the build needs
# (tools/deps.sh), configures once, then builds. ZELKO_JOBS caps the parallel jobs (default: every
# core); ccache is used when present.
#   without --part: everything. A folder configured while packages were missing (missing.txt, which
#     the configure step writes) is configured again once they are installed, and the build fails
#     with one line while one is still missing: nothing is left out unsaid.
#   --part host: zelko-host and what it links (./run), with the compiler, CMake and Ninja alone.
#   --part panel: devpanel and the configuration library it loads (./run panel), with Qt and hidapi.
# A part builds in the same configuration as everything, so a later full build reuses it.
# tools/build.sh --up-to-date [--part P] <build-dir>: succeeds when the folder is configured and has
# nothing to build for that part (for everything, nothing missing either).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=
if [ "$1" = --up-to-date ]; then
  check=1
  shift
fi
part=
if [ "$1" = --part ]; then
  part=$2
  shift 2
fi
# What a part builds, the tools/deps.sh mode it installs with, and the missing.txt groups it needs.
case $part in
  "") targets=(all) deps=() needs='.*' ;;
  host) targets=(zelko-host) deps=(lean) needs='^$' ;;
  panel) targets=(devpanel) deps=(panel) needs='^qt' ;;
  *)
    echo "build: unknown part '$part' (host or panel)" >&2
    exit 2
    ;;
esac
# The lines of missing.txt the part needs: packages it would be built without.
missing() {
  grep -E "$needs" "$1/missing.txt" 2>/dev/null | grep -v '^$' || true
}
# Lines of missing.txt as one: "packages (parts); ...".
joined() {
  sed 's/^[a-z]*: //' | paste -sd ';' | sed 's/;/; /g'
}

if [ -n "$check" ]; then
  dir=$1
  [ -f "$dir/build.ninja" ] || exit 1
  [ -z "$(missing "$dir")" ] || exit 1
  # A dry run of the build file as it is never gets past its own regeneration, which the check of
  # the globbed folders forces every time. So that check runs for real (on a change it only marks
  # the folder for regeneration), and the dry run reads a copy without the forcing input, which
  # still regenerates when a CMake file or a globbed folder changed.
  globs=$dir/CMakeFiles/VerifyGlobs.cmake
  if [ -f "$globs" ]; then cmake -P "$globs" >/dev/null 2>&1 || exit 1; fi
  copy=$(mktemp "$dir/.up-to-date.XXXXXX")
  trap 'rm -f "$copy"' EXIT
  sed 's#^\(build [^ ]*/CMakeFiles/cmake\.verify_globs: VERIFY_GLOBS\) | .*$#\1#' "$dir/build.ninja" >"$copy"
  ninja -C "$dir" -f "$(basename "$copy")" -n build.ninja "${targets[@]}" 2>/dev/null | tail -n 1 | grep -q 'no work to do'
  exit
fi
dir=$1
shift
"$root/tools/deps.sh" "${deps[@]}"
if [ ! -f "$dir/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
elif [ -n "$(missing "$dir")" ]; then
  # Packages found missing before are searched for again (CMake retries what it cached as not found).
  cmake -S "$root" -B "$dir" >/dev/null
fi
still=$(missing "$dir")
if [ -n "$still" ]; then
  echo "build: packages still missing after tools/deps.sh: $(echo "$still" | joined)" >&2
  exit 1
fi
if [ -n "$part" ] && [ -s "$dir/missing.txt" ]; then
  echo "build: left out until a full build (./test) installs their packages: $(joined <"$dir/missing.txt")" >&2
fi
cmake --build "$dir" -j"${ZELKO_JOBS:-$(nproc)}" --target "${targets[@]}"
