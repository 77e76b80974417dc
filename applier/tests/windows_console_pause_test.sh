#!/usr/bin/env bash
# A Windows patch program started as from Explorer, with a console window of
# its own (Wine's `start`, in a virtual desktop on an X server of its own),
# applies its patch and then waits with "press any key to close this window"
# until a key is pressed. A screenshot of the waiting console goes to
# SCREENSHOT_DIR. (Started with a console it shares, or none, it ends at
# once: the other Windows tests run it so.)
#   windows_console_pause_test.sh APPLIER_EXE MKPATCH SCRATCH_DIR SCREENSHOT_DIR
set -euo pipefail
applier=$1 mkpatch=$2 dir=$3 shots=$(realpath -m "$4")
root=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
fail() { echo "$*" >&2; exit 1; }
rm -rf "$dir"
mkdir -p "$dir/old" "$dir/new" "$dir/run" "$shots"
seq 1 20000 > "$dir/old/game.dat"
{ seq 10001 20000; echo "new in the middle"; seq 1 10000; } > "$dir/new/game.dat"
"$mkpatch" file "$dir/old/game.dat" "$dir/new/game.dat" --applier "$applier" --title $'console test\n' \
  -o "$dir/run/update.exe" > /dev/null
cp "$dir/old/game.dat" "$dir/run/"

# shellcheck source=../../scripts/wine-desktop
. "$root/scripts/wine-desktop"
start_xvfb 1024x768
program=
cleanup() {
  [ -n "$program" ] && kill "$program" 2> /dev/null || true
  kill "$xvfb" 2> /dev/null || true
}
trap cleanup EXIT

cd "$dir/run"
"$root/scripts/wine-fixed-layout" wine explorer /desktop=velmora-console,800x600 start /wait update.exe < /dev/null > "$dir/wine.log" 2>&1 &
program=$!
find_wine_desktop || fail "no Wine desktop"
for _ in $(seq 600); do cmp -s game.dat "$dir/new/game.dat" && break; sleep 0.1; done
cmp game.dat "$dir/new/game.dat" || fail "the patch was not applied"
# The console stays once the patch is applied, until a key is pressed.
sleep 2
kill -0 "$program" 2> /dev/null || fail "the program ended without waiting for a key"
import -window "$desktop" "$shots/windows-patch-program-console.png"
xdotool windowfocus --sync "$desktop" 2> /dev/null || true
xdotool key space
for _ in $(seq 200); do kill -0 "$program" 2> /dev/null || break; sleep 0.1; done
if kill -0 "$program" 2> /dev/null; then fail "a key did not close the program"; fi
wait "$program" || true
program=
echo "ok"
