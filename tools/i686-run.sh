#!/bin/sh
# tools/i686-run.sh --as LAUNCHER PROGRAM [ARG...]: runs one of the 32-bit suite's programs the way
# tools/test-i686.sh found this machine can: directly, or under the user-mode emulator that
# ZELKO_I686_EMULATOR names (a command, with its options). The program sees LAUNCHER as argv[0]: a
# program that starts itself again (a death test re-executes argv[0]) then goes through the emulator
# too, since the emulator hands an exec to the kernel, which refuses a 32-bit program here.
if [ "$1" != --as ] || [ $# -lt 3 ]; then
  echo "usage: i686-run.sh --as LAUNCHER PROGRAM [ARG...]" >&2
  exit 2
fi
as=$2
program=$3
shift 3
if [ -z "${ZELKO_I686_EMULATOR:-}" ]; then
  exec "$program" "$@"
fi
# Word splitting is wanted: the variable holds the emulator and its options.
# shellcheck disable=SC2086
exec $ZELKO_I686_EMULATOR -0 "$as" "$program" "$@"
