#!/usr/bin/env bash
# tools/build.sh's parts over a small project shaped as the system is (zelko-host needs nothing more,
# devpanel a package "Foo", a test program the package "Bar"), on a machine where those packages are
# missing until the stand-in tools/deps.sh installs them (a config file under the prefix CMake
# searches):
# 1. ./run's part installs nothing more, configures without them, builds zelko-host alone and says
#    what was left out; it counts as up to date for itself, not for a full build;
# 2. ./test's full build then installs them, configures again (what CMake cached as not found is
#    searched for again), builds what was left out and keeps zelko-host as it was built; with
#    every package there, the host part still builds zelko-host alone;
# 3. ./run panel's part installs and builds the panel, not the tests;
# 4. a full build whose packages cannot be installed fails with one line naming them.
source "$(dirname "$0")/scratch.sh"
mkdir -p "$s/p/tools" "$s/prefix"
cp "$src/tools/build.sh" "$s/p/tools/"
# The stand-in installs Foo for the panel and everything, Bar for everything, unless told it cannot.
cat >"$s/p/tools/deps.sh" <<'DEPS'
#!/usr/bin/env bash
set -euo pipefail
echo "deps: ${1:-full}" >>"$DEPS_LOG"
install() {
  [ -e "$DEPS_BROKEN" ] && return
  mkdir -p "$CMAKE_PREFIX_PATH/lib/cmake/$1"
  echo "set($1_FOUND TRUE)" >"$CMAKE_PREFIX_PATH/lib/cmake/$1/$1Config.cmake"
}
case ${1:-} in
  lean) ;;
  panel) install Foo ;;
  *) install Foo; install Bar ;;
esac
DEPS
chmod +x "$s/p/tools/deps.sh"
cat >"$s/p/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(p C)
include($src/cmake/zelko.cmake)
add_executable(zelko-host main.c)
find_package(Foo QUIET)
if(Foo_FOUND)
  add_executable(devpanel main.c)
else()
  zelko_missing(qt Foo devpanel)
endif()
find_package(Bar QUIET)
if(Bar_FOUND)
  add_executable(some_tests main.c)
else()
  zelko_missing(tests Bar some_tests)
endif()
zelko_write_missing(\${CMAKE_BINARY_DIR}/missing.txt)
CMAKE
echo 'int main(void) { return 0; }' >"$s/p/main.c"
export CMAKE_PREFIX_PATH=$s/prefix DEPS_LOG=$s/deps.log DEPS_BROKEN=$s/broken ZELKO_JOBS=1
build() { "$s/p/tools/build.sh" "$@"; }
up_to_date() { build --up-to-date "$@"; }
b=$s/b

# 1. ./run
build --part host "$b" >"$s/host.log" 2>&1 || fail "the host part failed"
[ "$(cat "$s/deps.log")" = "deps: lean" ] || fail "the host part installed more than the compiler, CMake and Ninja"
[ -x "$b/zelko-host" ] || fail "the host part did not build zelko-host"
[ ! -e "$b/devpanel" ] && [ ! -e "$b/some_tests" ] || fail "the host part built more than zelko-host"
grep -qx 'build: left out until a full build (./test) installs their packages: Foo (devpanel); Bar (some_tests)' \
  "$s/host.log" || fail "the host part did not say what it left out"
up_to_date --part host "$b" || fail "a built host part does not count as up to date"
up_to_date "$b" && fail "a folder built without packages counts as up to date for a full build"

# 2. ./test
build "$b" >"$s/full.log" 2>&1 || fail "the full build after the host part failed"
[ "$(tail -n 1 "$s/deps.log")" = "deps: full" ] || fail "the full build did not install everything"
[ -x "$b/devpanel" ] && [ -x "$b/some_tests" ] || fail "the full build did not build what the host part left out"
[ ! -s "$b/missing.txt" ] || fail "packages still counted missing once installed: $(cat "$b/missing.txt")"
grep -q 'zelko-host' "$s/full.log" && fail "the full build built zelko-host again"
up_to_date "$b" || fail "the full build does not count as up to date"
# With every package there, too, the host part builds zelko-host alone.
build --part host "$s/b2" >"$s/host2.log" 2>&1 || fail "the host part with every package failed"
[ -x "$s/b2/zelko-host" ] && [ ! -e "$s/b2/devpanel" ] && [ ! -e "$s/b2/some_tests" ] ||
  fail "the host part with every package built more than zelko-host"

# 3. ./run panel
rm -rf "$s/prefix"/* "$s/deps.log"
build --part panel "$s/b3" >"$s/panel.log" 2>&1 || fail "the panel part failed"
[ "$(cat "$s/deps.log")" = "deps: panel" ] || fail "the panel part installed something else"
[ -x "$s/b3/devpanel" ] && [ ! -e "$s/b3/some_tests" ] || fail "the panel part built something else"
grep -qx 'build: left out until a full build (./test) installs their packages: Bar (some_tests)' \
  "$s/panel.log" || fail "the panel part did not say what it left out"

# 4. packages that do not come
rm -rf "$s/prefix"/*
touch "$s/broken"
rc=0
build "$s/b4" >"$s/broken.log" 2>&1 || rc=$?
[ $rc -eq 1 ] || fail "a full build without its packages ended with $rc, not 1"
[ "$(cat "$s/broken.log")" = 'build: packages still missing after tools/deps.sh: Foo (devpanel); Bar (some_tests)' ] ||
  fail "a full build without its packages did not say so in one line"
echo "./run builds zelko-host alone; ./test then installs and builds the rest; a missing package is named"
