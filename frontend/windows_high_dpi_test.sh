#!/usr/bin/env bash
# The Windows update program's window at 200 % scale: Wine's DPI set to 192
# in a Wine prefix of this test's own (made once, beside the tests' prefix),
# the program started in a virtual desktop on an X server of its own (Xvfb).
# Takes one screenshot and checks that the window, laid out in dialog units,
# grew with the scale: its frame is at least 1.6 times the width it has at
# 96 DPI in the same test, and still fits the desktop. Esc then closes it.
#   windows_high_dpi_test.sh UPDATE_EXE SCREENSHOT_DIR
set -euo pipefail
exe=$(realpath "$1") shots=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
prefix=$root/build-windows/wineprefix-dpi
work=$(dirname "$(dirname "$exe")")/e2e-dpi
rm -rf "$work" && mkdir -p "$shots" "$work" && cp "$exe" "$work/velmora-update.exe"

# shellcheck source=../scripts/wine-desktop
. "$root/scripts/wine-desktop"
start_xvfb 1600x1000
program=
cleanup() {
  [ -n "$program" ] && kill "$program" 2> /dev/null || true
  # This prefix's server is this test's alone.
  WINEPREFIX=$prefix wineserver -k < /dev/null > /dev/null 2>&1 || true
  kill "$xvfb" 2> /dev/null || true
}
trap cleanup EXIT
export WINEPREFIX=$prefix
if [ ! -f "$prefix/system.reg" ]; then
  "$root/scripts/wine-fixed-layout" wineboot -i < /dev/null > /dev/null 2>&1
  wineserver -w < /dev/null > /dev/null 2>&1
fi

# The width of the window's frame in the desktop: the bounding box of what
# differs from the desktop's background.
window_width() {
  convert "$1" -fuzz 2% -trim -format '%w' info:
}

# One run at `dpi`: starts the program, waits until its window settles,
# saves the desktop to `png`, closes the window with Esc.
run_at() {
  local dpi=$1 png=$2
  "$root/scripts/wine-fixed-layout" wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f < /dev/null > /dev/null 2>&1
  (cd "$work" && exec "$root/scripts/wine-fixed-layout" wine explorer "/desktop=velmora-dpi,1400x900" velmora-update.exe) < /dev/null \
    > "$work.log" 2>&1 &
  program=$!
  find_wine_desktop || { echo "no Wine desktop at $dpi DPI" >&2; return 1; }
  desktop_settled "$png" || true  # the last picture is measured either way
  xdotool windowfocus --sync "$desktop" 2> /dev/null || true
  xdotool key Escape
  for _ in $(seq 200); do kill -0 "$program" 2> /dev/null || break; sleep 0.1; done
  if kill -0 "$program" 2> /dev/null; then echo "the program did not end at $dpi DPI" >&2; return 1; fi
  wait "$program" || true
  program=
  # The next run must get a desktop of its own.
  wineserver -w < /dev/null > /dev/null 2>&1 || true
}

run_at 96 "$work/at-96.png"
run_at 192 "$shots/windows-dpi192-window.png"
narrow=$(window_width "$work/at-96.png") wide=$(window_width "$shots/windows-dpi192-window.png")
echo "window width: $narrow px at 96 DPI, $wide px at 192 DPI"
[ $((wide * 10)) -ge $((narrow * 16)) ] || { echo "the window did not grow with the scale" >&2; exit 1; }
[ "$wide" -lt 1400 ] || { echo "the window does not fit the 1400 px desktop" >&2; exit 1; }
rm -rf "$work" "$work.log"
echo "ok: screenshot at 192 DPI in $shots"
