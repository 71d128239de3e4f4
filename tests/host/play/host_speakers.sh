#!/usr/bin/env bash
# A source's channels are speakers: each reaches the endpoint channel of its own speaker, and the
# verdict says which bus channel carried which. A quad source plays as quad on the Mirk headset, plain
# or extensible; on the 7.1 Plon headset its back pair lands on the back speakers, so the headset's
# fold puts each back channel on its own side. Where the headset folds, the verdict names the fold; a
# speaker the endpoint has not got is refused in one line, however many channels it has.
# Usage: <zelko-host> <examples folder>
set -uo pipefail
host=$1
examples=$2
source "$(dirname "$0")/scratch.sh"

# name, channels, the channel that sounds (every one when empty), extensible mask (plain when empty).
python3 - <<'PY'
import math, struct
def wav(name, channels, only=None, mask=None, frames=4800):
    data = bytearray()
    for n in range(frames):
        for c in range(channels):
            on = only is None or c == only
            # Each channel its own tone, never 0, so a channel on the wrong speaker shows.
            data += struct.pack('<h', int(8000 * math.sin(2 * math.pi * (300 + 100 * c) * n / 48000)) or 1 if on else 0)
    if mask is None:
        fmt = struct.pack('<HHIIHH', 1, channels, 48000, 96000 * channels, 2 * channels, 16)
    else:
        fmt = struct.pack('<HHIIHHHHI', 0xFFFE, channels, 48000, 96000 * channels, 2 * channels, 16, 22, 16, mask)
        fmt += bytes.fromhex('0100000000001000800000aa00389b71')
    body = b'WAVEfmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', len(data)) + bytes(data)
    open(name, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
wav('quad.wav', 4)
wav('quad-33.wav', 4, mask=0x33)
wav('quad-bl.wav', 4, only=2)
wav('quad-br.wav', 4, only=3)
wav('quad-bc.wav', 4, mask=0x107)
wav('eight.wav', 8)
wav('quad-3.wav', 4, mask=0x3)
wav('side.wav', 6, mask=0x60F)
PY

play() {
  "$host" --examples "$examples" "$@" >stdout.txt 2>stderr.txt || fail "$*: $(cat stderr.txt stdout.txt)"
}
quad='front-left source 0 on bus 0, front-right source 1 on bus 1, back-left source 2 on bus 2, back-right source 3 on bus 3'
for file in quad.wav quad-33.wav; do
  play --device mirk --input $file --output bus.wav
  grep -q '^Bus      48000 Hz, 4 ch' stdout.txt || fail "$file on mirk is not quad on the bus: $(cat stdout.txt)"
  grep -q "^bit-exact: yes (after [0-9]* frames of silence, [0-9.]* ms; $quad)\$" stdout.txt ||
    fail "$file on mirk: $(cat stdout.txt)"
done

# On plon each back channel folds into its own side only; the front pair stays silent.
# side: the bus channel that must carry the source's one sounding channel, the other silent.
for case in quad-bl.wav:0 quad-br.wav:1; do
  file=${case%:*} side=${case#*:}
  play --device plon --input $file --output bus.wav
  grep -q '^Source     placed on the endpoint.s 8 channels (mask 0x63F) by speaker' stdout.txt ||
    fail "$file on plon: $(cat stdout.txt)"
  python3 - "$file" bus.wav "$side" <<'PY' || fail "$file on plon: the back channel is not on its own side"
import struct, sys
def samples(name):
    data = open(name, 'rb').read()
    at = data.index(b'data') + 8
    channels = struct.unpack_from('<H', data, 22)[0]
    values = struct.unpack_from('<%dh' % ((len(data) - at) // 2), data, at)
    return [values[c::channels] for c in range(channels)]
source, bus, side = samples(sys.argv[1]), samples(sys.argv[2]), int(sys.argv[3])
assert len(bus) == 2
sounding = source[2 + side]
assert not any(bus[1 - side]), 'the other side carries sound'
carried = [v for v in bus[side] if v]
# The fold adds the silent channels: the back channel arrives as it was sent.
assert carried == [v for v in sounding if v][:len(carried)] and len(carried) > 4000, 'not the back channel'
PY
  grep -q '^bit-exact: not applicable (the headset folds the 8 channels to 2 on the bus: L = FL + 0.707 FC + LFE + BL + SL, R = FR + 0.707 FC + LFE + BR + SR)$' stdout.txt ||
    fail "$file on plon: the verdict names no fold: $(cat stdout.txt)"
done

# Eight channels on plon: the bus carries the fold of all eight, and the verdict says so.
play --device plon --input eight.wav --output bus.wav
grep -q '^bit-exact: not applicable (the headset folds the 8 channels to 2 on the bus: L = FL + 0.707 FC + LFE + BL + SL' stdout.txt ||
  fail "eight.wav on plon: $(cat stdout.txt)"

# A back-centre speaker plon has not got: one line, exit 2, no file.
"$host" --examples "$examples" --device plon --input quad-bc.wav --output refused.wav >stdout.txt 2>stderr.txt
rc=$?
[ $rc = 2 ] && [ "$(wc -l <stderr.txt)" = 1 ] && [ ! -e refused.wav ] ||
  fail "quad-bc.wav on plon: exit $rc: $(cat stderr.txt)"
grep -q 'SPKOut00 has no back-centre speaker for the source.s channel 3: its channels are 0x63F' stderr.txt ||
  fail "quad-bc.wav on plon: $(cat stderr.txt)"
# 5.1 with side speakers on mirk's six channels, whose back pair is no side pair: the speaker is
# named although the counts are equal.
"$host" --examples "$examples" --device mirk --input side.wav --output refused.wav >stdout.txt 2>stderr.txt
rc=$?
[ $rc = 2 ] && [ "$(wc -l <stderr.txt)" = 1 ] && [ ! -e refused.wav ] &&
  grep -q 'SPKOut00 has no side-left speaker for the source.s channel 4: its channels are 0x3F' stderr.txt ||
  fail "side.wav on mirk: exit $rc: $(cat stderr.txt)"
# A mask that names fewer speakers than the file has channels.
"$host" --examples "$examples" --device mirk --input quad-3.wav --output refused.wav >stdout.txt 2>stderr.txt
rc=$?
[ $rc = 2 ] && [ "$(wc -l <stderr.txt)" = 1 ] && [ ! -e refused.wav ] &&
  grep -q 'quad-3.wav: its channel mask 0x3 names 2 speakers for its 4 channels' stderr.txt ||
  fail "quad-3.wav: exit $rc: $(cat stderr.txt)"
echo "quad plays as quad on mirk and folds each back channel to its own side on plon; 8 channels name the fold"
