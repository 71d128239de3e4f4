#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
# `tools/deps.sh lean` installs only the compiler, CMake and Ninja (./run: zelko-host needs no more);
# `tools/deps.sh panel` those and what the control panel builds and runs with (./run panel);
# `tools/deps.sh cross` the 32-bit Windows cross compiler instead (tools/cross-build.sh);
# `tools/deps.sh emulator` the user-mode emulator that runs the 32-bit suite where this kernel runs no
# 32-bit program (tools/test-i686.sh); `tools/deps.sh i686` only the 32-bit x86 compiler, whose runtime
# holds the program that script runs first to learn whether this kernel runs 32-bit programs.
set -euo pipefail
recommends=()
lean=(cmake ninja-build g++)
panel=(qtbase5-dev qtdeclarative5-dev qtquickcontrols2-5-dev qml-module-qtquick2 qml-module-qtquick-window2
       qml-module-qtquick-controls2 libhidapi-dev pkgconf fonts-dejavu-core xvfb xauth trayer imagemagick)
case ${1:-} in
  lean) pkgs=("${lean[@]}") ;;
  panel) pkgs=("${lean[@]}" "${panel[@]}") ;;
  cross) pkgs=(cmake ninja-build g++-mingw-w64-i686-posix) ;;
  emulator)
    pkgs=(qemu-user)
    # Its recommended package registers emulators with the kernel for the whole machine.
    recommends=(--no-install-recommends)
    ;;
  i686) pkgs=(g++-i686-linux-gnu) ;;
  *)
    pkgs=("${lean[@]}" "${panel[@]}" clang-format libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
          libfftw3-dev libkissfft-dev libsoxr-dev libsamplerate0-dev python3-mpmath libmpfr-dev python3-numpy
          python3-scipy locales)
    # The 32-bit x86 compiler that checks every SIMD variant source builds without a SIMD baseline.
    pkgs+=(g++-i686-linux-gnu)
    ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  # debconf's note that it delays configuration without apt-utils says nothing to the reader.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${recommends[@]}" "${missing[@]}" >/dev/null \
    2> >(grep -v '^debconf: delaying package configuration' >&2)
fi
# CI's stages report it; ./run's modes say nothing when nothing was missing.
case ${1:-} in cross | emulator | i686) echo "figure: packages: ${#pkgs[@]} present, ${#missing[@]} installed now" ;; esac
# The panel's answer parsing is tested under a German locale (decimal comma).
if [ -z "${1:-}" ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
