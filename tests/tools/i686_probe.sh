#!/usr/bin/env bash
# tools/test-i686.sh on a machine whose kernel runs no 32-bit program (the probe stands in for the
# 32-bit loader: a file the kernel cannot execute): with no emulator either, in any mode that needs
# one, it fails with one line saying why, before anything is fetched or built.
source "$(dirname "$0")/scratch.sh"
# An ELF header for a machine no kernel runs: execve says "Exec format error", as for a 32-bit
# program on a kernel without 32-bit support.
printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000\002\000\377\377' >"$s/ld-linux.so.2"
head -c 48 /dev/zero >>"$s/ld-linux.so.2"
chmod +x "$s/ld-linux.so.2"
export ZELKO_I686_PROBE=$s/ld-linux.so.2 ZELKO_I686_QEMU=$s/no-such-qemu ZELKO_I686_BUILD=$s/build \
  ZELKO_I686_PEERS=$s/peers

# mode, then a phrase the one line must hold
check() {
  local rc=0 t=$SECONDS
  ZELKO_I686_MODE=$1 "$src/tools/test-i686.sh" >"$s/out.log" 2>&1 || rc=$?
  [ $rc -eq 1 ] || fail "mode $1: exit $rc, not 1: $(cat "$s/out.log")"
  [ "$(wc -l <"$s/out.log")" = 1 ] || fail "mode $1: not one line: $(cat "$s/out.log")"
  grep -q "^i686: .*$2" "$s/out.log" || fail "mode $1: the line does not say '$2': $(cat "$s/out.log")"
  [ ! -e "$s/build" ] && [ ! -e "$s/peers" ] || fail "mode $1: something was fetched or built"
  [ $((SECONDS - t)) -le 5 ] || fail "mode $1: the line took $((SECONDS - t)) s"
}
check auto "this kernel runs no 32-bit x86 program (ld-linux.so.2: .*Exec format error), and $s/no-such-qemu is not installed"
check native "native mode forced, but this kernel runs no 32-bit x86 program"
check emulated "emulated mode forced, but $s/no-such-qemu is not installed"
check bogus "ZELKO_I686_MODE is 'bogus'; it takes auto, native or emulated"
# An emulator that is there but cannot run the loader is named with what it said.
printf '#!/bin/sh\necho "qemu: could not open it" >&2\nexit 1\n' >"$s/qemu"
chmod +x "$s/qemu"
ZELKO_I686_QEMU=$s/qemu check auto "$s/qemu did not run it: qemu: could not open it"

# Every program a test starts goes through the launcher: run directly where the kernel runs it, or
# under the emulator with the launcher as argv[0], so that a program that starts itself again is
# emulated too.
printf '#!/bin/sh\necho "ran: $*"\n' >"$s/program"
printf '#!/bin/sh\necho "emulator: $*"\n' >"$s/emulator"
chmod +x "$s/program" "$s/emulator"
out=$(ZELKO_I686_EMULATOR='' "$src/tools/i686-run.sh" --as "$s/launcher" "$s/program" 'a b' c)
[ "$out" = "ran: a b c" ] || fail "native launch: $out"
out=$(ZELKO_I686_EMULATOR="$s/emulator -cpu max" "$src/tools/i686-run.sh" --as "$s/launcher" "$s/program" 'a b' c)
[ "$out" = "emulator: -cpu max -0 $s/launcher $s/program a b c" ] || fail "emulated launch: $out"
echo "i686 probe: a machine that cannot run the 32-bit suite is told so at once"
