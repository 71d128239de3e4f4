#!/usr/bin/env bash
# Every time limit of the suite scales with ZELKO_TIMEOUT_FACTOR, as the emulated 32-bit stage sets
# it: over a small project with a GoogleTest program and a script test, the limits ctest holds are
# the native ones times 8, and the native ones again once the factor is back at 1. And no test of
# the system's own sets a limit past the scaling.
source "$(dirname "$0")/scratch.sh"
mkdir -p "$s/p"
cat >"$s/p/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(p CXX)
include($src/cmake/zelko.cmake)
enable_testing()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
add_library(zelko_test_headers INTERFACE)
zelko_test(unit_tests SOURCES unit.cpp)
add_test(NAME script COMMAND true)
zelko_test_timeout(script 120)
CMAKE
printf '#include <gtest/gtest.h>\nTEST(Unit, Holds) { EXPECT_TRUE(true); }\n' >"$s/p/unit.cpp"
# "name=limit" for each test, sorted
limits() {
  (cd "$s/b" && ctest --show-only=json-v1) | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    print(t["name"] + "=" + "".join(str(int(p["value"])) for p in t.get("properties", []) if p["name"] == "TIMEOUT"))' |
    sort | paste -sd ' '
}
cmake -S "$s/p" -B "$s/b" -G Ninja -DZELKO_TIMEOUT_FACTOR=8 >/dev/null
cmake --build "$s/b" >/dev/null
[ "$(limits)" = "Unit.Holds=2400 script=960" ] || fail "limits times 8: $(limits)"
grep -q 'TIMEOUT \[==\[480\]==\]' "$s/b"/unit_tests*include*.cmake ||
  fail "the discovery's limit is not 8 times its own: $(grep -o 'TIMEOUT [^ ]*' "$s/b"/unit_tests*include*.cmake)"
cmake -DZELKO_TIMEOUT_FACTOR=1 "$s/b" >/dev/null
[ "$(limits)" = "Unit.Holds=300 script=120" ] || fail "limits back at 1: $(limits)"
out=$(cmake -DZELKO_TIMEOUT_FACTOR=x8 "$s/b" 2>&1) && fail "a factor that is no whole number was taken"
echo "$out" | grep -q "ZELKO_TIMEOUT_FACTOR is 'x8': a whole number from 1 up" || fail "a bad factor was not named: $out"

# A limit set past zelko_test_timeout would stay at its native value under the emulator.
stray=$(grep -rn 'TIMEOUT' "$src/tests" --include=CMakeLists.txt | grep -v 'zelko_test_timeout(' || true)
[ -z "$stray" ] || fail "time limits that do not scale: $stray"
echo "time limits scale with the factor; every test's goes through the scaling"
