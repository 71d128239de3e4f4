#!/usr/bin/env bash
# INI files the driver cannot take, as a user may save them: settings says in one line why nothing is
# imported (exit 2 for a file the driver cannot read, a folder or a missing [VERSION] section; 0 for
# a file that holds nothing for this headset), and start lists the same line among its settings.
# Usage: <zelko-host> <examples folder>
set -uo pipefail
host=$1
examples=$2
source "$(dirname "$0")/play/scratch.sh"

for name in utf16 utf16bare utf8 random oneline folder noversion nomap nosection nulheader nulvalue nulcomment; do cp -r "$examples" $name; done
python3 - "$examples/ZELKO610.INI" <<'PY'
import random, sys
text = open(sys.argv[1], 'rb').read()
# What an editor writes as "Unicode": UTF-16 with its byte-order mark.
open('utf16/ZELKO610.INI', 'wb').write(text.decode('ascii').encode('utf-16'))
# "UTF-8 with BOM", its first line the [VERSION] header.
open('utf8/ZELKO610.INI', 'wb').write(b'\xef\xbb\xbf' + text[text.index(b'\n[VERSION]') + 1:])
# Random bytes, the same every run; they hold NUL bytes.
noise = random.Random(47).randbytes(4096)
assert b'\0' in noise
open('random/ZELKO610.INI', 'wb').write(noise)
# "Unicode" without its byte-order mark.
open('utf16bare/ZELKO610.INI', 'wb').write(text.decode('ascii').encode('utf-16-le'))
# The driver reads a NUL byte as any other: it harms the line it stands in, or nothing.
open('nulheader/ZELKO610.INI', 'wb').write(text.replace(b'[VERSION]', b'[VER\0SION]'))
open('nulvalue/ZELKO610.INI', 'wb').write(text.replace(b'Bands=10', b'Bands=1\x000'))
open('nulcomment/ZELKO610.INI', 'wb').write(text.replace(b'ten bands', b'ten\0bands') + b'\0')
open('oneline/ZELKO610.INI', 'wb').write(b'[VERSION] Version=4 ' * (10 * 1024 * 1024 // 20))
lines = text.split(b'\n')
open('noversion/ZELKO610.INI', 'wb').write(b'\n'.join(l for l in lines if b'[VERSION]' not in l))
open('nomap/ZELKO610.INI', 'wb').write(b'\n'.join(l for l in lines if b'PID_0610' not in l))
# A typo in the section the headset's [SALVIN] line names: the driver imports only the version.
assert text.count(b'PID_0610&REV_0100 = H610') == 1
open('nosection/ZELKO610.INI', 'wb').write(text.replace(b'PID_0610&REV_0100 = H610', b'PID_0610&REV_0100 = H999'))
PY
rm folder/ZELKO610.INI && mkdir folder/ZELKO610.INI

# check FOLDER CODE TEXT: settings ends with CODE and says TEXT in one line (stderr for a mistake).
check() {
  local folder=$1 code=$2 text=$3
  "$host" --examples $folder settings >stdout.txt 2>stderr.txt
  local rc=$?
  [ $rc = "$code" ] || fail "$folder: exit $rc, not $code: $(cat stderr.txt stdout.txt)"
  if [ "$code" = 2 ]; then
    [ "$(wc -l <stderr.txt)" = 1 ] && grep -qF -- "zelko-host: settings: $folder/ZELKO610.INI $text" stderr.txt ||
      fail "$folder: '$(cat stderr.txt)' does not say '$text'"
  else
    grep -qxF -- "INI check  $folder/ZELKO610.INI $text" stdout.txt || fail "$folder: no line '$text': $(cat stdout.txt)"
  fi
  # The driver's import is not changed: start goes on without the file's values and says why.
  "$host" --examples $folder start >start.txt 2>&1 || fail "$folder: start failed: $(cat start.txt)"
  sed -n '/^Settings/,/^Sub-devices/p' start.txt | grep -qF -- "INI check  $folder/ZELKO610.INI $text" ||
    fail "$folder: start does not say '$text': $(cat start.txt)"
}
check utf16 2 "is not ANSI text: it begins with a UTF-16 byte-order mark"
check utf8 2 "has no [VERSION] section: nothing imported (a UTF-8 byte-order mark hides the header on its first line: save it as ANSI)"
check utf16bare 2 "is not ANSI text: every second byte is NUL, as in UTF-16 (save it as ANSI)"
check random 2 "has no [VERSION] section: nothing imported"
check nulheader 2 "has no [VERSION] section: nothing imported (a NUL byte at offset 416 hides it: not ANSI text, save it as ANSI)"
check nulvalue 0 "has a NUL byte at offset 1414 that cuts a line of this headset's settings, which is not imported as written (not ANSI text: save it as ANSI)"
check oneline 2 "has no [VERSION] section: nothing imported; 1 line longer than 4096 bytes skipped"
check folder 2 "is a folder, not an INI file"
check noversion 2 "has no [VERSION] section: nothing imported"
check nomap 0 "has no [SALVIN] line for this headset's hardware identifier USB\\VID_5A4C&PID_0610&REV_0100: nothing imported"
check nosection 0 "maps this headset's hardware identifier USB\\VID_5A4C&PID_0610&REV_0100 to the section [H999] in [SALVIN], but has no [H999] section below that line: only its version is imported (mend the name and raise the version)"
# ... and the import is what the line says: the version and no value of the file.
"$host" --examples nosection settings >stdout.txt 2>&1 || fail "nosection: $(cat stdout.txt)"
[ "$(sed -n '/^Settings/,$p' stdout.txt | grep -c REG_)" = 1 ] && grep -q 'IniVersion  REG_BINARY' stdout.txt ||
  fail "nosection imports more than its version: $(cat stdout.txt)"
# The example holds this headset's values: no line. NUL bytes in a comment and after the last line
# change nothing the driver imports: no line either, and every value is there.
for folder in "$examples" nulcomment; do
  "$host" --examples "$folder" settings >stdout.txt 2>&1 || fail "$folder: $(cat stdout.txt)"
  ! grep -q '^INI check' stdout.txt && grep -q 'Preset  REG_SZ      "Music"' stdout.txt || fail "$folder: $(cat stdout.txt)"
  "$host" --examples "$folder" start >start.txt 2>&1 || fail "$folder: start failed: $(cat start.txt)"
  ! grep -q 'INI check' start.txt && grep -q 'Preset' start.txt || fail "$folder: start says: $(cat start.txt)"
done
echo "each INI the driver cannot take gets its line and exit code, in settings and in start"
