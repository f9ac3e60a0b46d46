#!/usr/bin/env bash
# kx40-config-sim.exe under Wine on a virtual X screen, driven from the
# keyboard as a user would: the main window, Configure, the warning before a
# flash update, the file dialog, the update's progress window and the box that
# ends it, each waited for by its title and saved as a picture.  The update
# passes when its last box says so (its text taken with Ctrl-C, as Windows'
# message boxes give it).
#
#   screenshots.sh PROGRAM_DIR FIRMWARE.KXU OUT_DIR
# PROGRAM_DIR holds kx40-config-sim.exe, its DLLs and Qt's plugins (Wine
# passes no QT_PLUGIN_PATH).
set -euo pipefail
programs=$(cd "$1" && pwd)
out=$3
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
cp "$2" "$out/demo-firmware.kxu"
for tool in Xvfb xdotool xclip import; do
  command -v "$tool" >/dev/null || { echo "screenshots: needs $tool" >&2; exit 2; }
done
# Debian's wine64 package keeps its programs out of PATH.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$wine64" ] && [ -x "$wineserver" ] || { echo "screenshots: needs wine64 (scripts/install-deps windows)" >&2; exit 2; }

n=90
while [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
# The build's Wine prefix when given one (WINEPREFIX), else one of our own.
export WINEPREFIX="${WINEPREFIX:-$out/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
app=""
finish() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; fi
  "$wineserver" -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null || true
}
trap finish EXIT
for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
[ -f "$WINEPREFIX/system.reg" ] || { "$wine64" wineboot --init >/dev/null 2>&1 || true; "$wineserver" -w; }

# wait_window TITLE SECONDS: the id of the visible window with that title.
wait_window() {
  local id
  for _ in $(seq $(($2 * 5))); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  echo "screenshots: no window \"$1\" after $2 s" >&2
  return 1
}
# wait_gone TITLE SECONDS: until no visible window has that title.
wait_gone() {
  for _ in $(seq $(($2 * 5))); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  echo "screenshots: the window \"$1\" is still there after $2 s" >&2
  return 1
}
shot() {
  sleep 0.5 # the window's first paint
  import -window root "$out/$1.png"
  echo "saved $out/$1.png"
}
# Keys go to Wine's active window, as a user's would.
keys() { xdotool key --delay 80 "$@"; }

# Wine's own desktop, so that windows have Windows' title bars and frames.
cd "$out"
"$wine64" explorer /desktop=kx40,1024x768 "$programs/kx40-config-sim.exe" >"$out/kx40-config-sim.log" 2>&1 &
app=$!
wait_window "Varko KX40 Config" 60 >/dev/null
xdotool windowfocus "$(wait_window "kx40 - Wine desktop" 5)" 2>/dev/null || true
shot main-window

# Configure: the warning, then the unit's configuration in the window.
keys alt+c
wait_window "kx40-config-sim" 20 >/dev/null
shot message-box
keys alt+y
wait_gone "kx40-config-sim" 20
sleep 2
shot configured

# Disconnect, then File > Flash Update: the warning, the file, the
# progress, the last word.
keys alt+d
sleep 1
keys alt+f u
wait_window "kx40-config-sim" 20 >/dev/null
keys alt+y
wait_window "Open" 20 >/dev/null
xdotool type --delay 20 "Z:$out/demo-firmware.kxu"
keys Return
wait_window "KX40 Update" 20 >/dev/null
sleep 1 # some way in: the demo firmware takes a few seconds
shot update-progress
wait_window "kx40-config-sim" 300 >/dev/null
shot update-done
keys ctrl+c
sleep 0.5
said=$(xclip -o -selection clipboard 2>/dev/null | tr -d '\r' || true)
keys Return
wait_gone "kx40-config-sim" 20
sleep 1
shot main-after-update
keys ctrl+e
wait_gone "Varko KX40 Config" 20 || exit 1
if ! grep -q "^Programming KX40 was successful." <<<"$said"; then
  printf 'screenshots: the update did not end well; its box said:\n%s\n' "$said" >&2
  exit 1
fi
echo "kx40-config-sim.exe: window, Configure and Flash Update under Wine: ok"
