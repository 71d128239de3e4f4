#!/usr/bin/env bash
# ./run panel without a display, over stand-ins (the X server, the tray, the screenshot and the panel;
# `sleep` returns once the panel has started, so no time passes): a panel that says "qml: run" gets
# its screenshot named; one that never says it within the wait gets one line saying so instead, its
# shot is not named as a good one, and the run ends with exit code 1.
source "$(dirname "$0")/scratch.sh"
mkdir -p "$s/root/tools" "$s/root/build/devpanel" "$s/bin"
cp "$src/tools/run-panel.sh" "$s/root/tools/"
echo 'locked_build() { :; }' >"$s/root/tools/build_lock.sh"
# The panel: the full scenario comes up, the empty one never says it runs.
cat >"$s/root/build/devpanel/devpanel" <<'PANEL'
#!/bin/sh
echo "qml: initUI"
case $DEVPANEL_HID_BACKEND in *full.json) echo "qml: run" ;; esac
touch "$STARTED"
exec cat
PANEL
printf '#!/bin/sh\nwhile [ "$1" != bash ]; do shift; done\nexec "$@"\n' >"$s/bin/xvfb-run"
printf '#!/bin/sh\nexec cat\n' >"$s/bin/trayer"
printf '#!/bin/sh\nfor last; do :; done\necho shot >"$last"\n' >"$s/bin/import"
# The wait polls the log: each poll returns at once, once the panel has written what it writes.
printf '#!/bin/sh\n[ "$1" != 0.1 ] && exit 0\nwhile [ ! -e "$STARTED" ]; do :; done\n' >"$s/bin/sleep"
chmod +x "$s/root/build/devpanel/devpanel" "$s/bin"/*
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$s/bin:$PATH" STARTED="$s/started" "$s/root/tools/run-panel.sh" \
  </dev/null >"$s/out.log" 2>&1 || rc=$?
shots=$s/root/build/panel-shots
[ $rc -eq 1 ] || fail "a panel that never came up ended the run with $rc, not 1"
grep -qx "== full: $shots/full.png" "$s/out.log" || fail "the panel that came up did not get its shot named"
grep -qx "== empty: the panel did not say 'qml: run' within 15 s; $shots/empty.png shows the screen then, not the panel ready" \
  "$s/out.log" || fail "the panel that never came up was not named in one line"
grep -q "== empty: $shots/empty.png$" "$s/out.log" && fail "the shot of the panel that never came up was named as a good one"
[ "$(cat "$shots/empty.png")" = shot ] || fail "no screenshot was taken of the panel that never came up"
echo "a panel that never says it runs is named so, and the run fails"
