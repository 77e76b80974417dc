#!/usr/bin/env bash
# The Windows update program end to end, as a user runs it: velmora-update.exe
# under Wine on an X server of its own (Xvfb), in a copy of a generated
# installation; the update button of VARIANT is pressed from the keyboard,
# the final message box confirmed, and every file is compared with the new
# versions. Screenshots of the window, the console and the box go to
# SCREENSHOT_DIR.
#   windows_update_test.sh 3dfx|rendition UPDATE_EXE INSTALLATION NEW_DIR SCREENSHOT_DIR
set -euo pipefail
variant=$1
exe=$(realpath "$2") installation=$(realpath "$3") new=$(realpath "$4") shots=$(realpath -m "$5")
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
work=$(dirname "$(dirname "$exe")")/e2e-$variant
rm -rf "$work" && mkdir -p "$shots" && cp -r "$installation" "$work" && cp "$exe" "$work/velmora-update.exe"

display=
for n in $(seq 91 140); do [ -e /tmp/.X$n-lock ] || { display=:$n; break; }; done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp < /dev/null > /dev/null 2>&1 &
xvfb=$!
program=
cleanup() {
  local status=$?
  [ -n "$program" ] && kill "$program" 2> /dev/null || true
  kill "$xvfb" 2> /dev/null || true
  # A failed run shows what Wine said.
  if [ "$status" -ne 0 ] && [ -s "$work.log" ]; then
    echo "--- Wine's output:" >&2
    tail -n 20 "$work.log" >&2
  fi
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdotool getmouselocation > /dev/null 2>&1 && break; sleep 0.1; done

# Windows titled exactly NAME, waiting up to 60 s for at least COUNT.
windows_named() {
  local name=$1 count=$2 found=
  for _ in $(seq 600); do
    found=$(xdotool search --onlyvisible --name "^$name\$" 2> /dev/null || true)
    [ "$(printf '%s\n' "$found" | grep -c .)" -ge "$count" ] && { printf '%s\n' "$found"; return 0; }
    sleep 0.1
  done
  echo "no window \"$name\" (wanted $count)" >&2
  return 1
}
shot() { import -window root "$shots/windows-$variant-$1.png"; }

cd "$work"
wine velmora-update.exe < /dev/null > "$work.log" 2>&1 &
program=$!
main=$(windows_named "Velmora update" 1 | head -n 1)
sleep 1
shot window
# The focus starts on Quit; the update buttons follow in tab order.
xdotool windowfocus --sync "$main" 2> /dev/null || true
tabs=1; [ "$variant" = rendition ] && tabs=2
for _ in $(seq "$tabs"); do xdotool key Tab; done
xdotool key space
windows_named "Velmora update console" 1 > /dev/null
boxes=$(windows_named "Velmora update" 2)
box=$(printf '%s\n' "$boxes" | grep -v -x "$main" | head -n 1)
sleep 1
shot message-box
xdotool windowfocus --sync "$box" 2> /dev/null || true
xdotool key Return
# The box is gone once confirmed; the console stays, readable, until closed.
for _ in $(seq 100); do
  [ "$(xdotool search --onlyvisible --name '^Velmora update$' 2> /dev/null | grep -c .)" -le 1 ] && break
  sleep 0.1
done
[ "$(xdotool search --onlyvisible --name '^Velmora update$' 2> /dev/null | grep -c .)" -le 1 ] || {
  echo "the message box did not go" >&2; exit 1; }
windows_named "Velmora update console" 1 > /dev/null
shot console
# Esc closes the window, and the program ends.
xdotool windowfocus --sync "$main" 2> /dev/null || true
xdotool key Escape
for _ in $(seq 100); do kill -0 "$program" 2> /dev/null || break; sleep 0.1; done
if kill -0 "$program" 2> /dev/null; then echo "the program did not end" >&2; exit 1; fi
wait "$program" || true
program=

# Every file as the base update and then the variant leave it.
failures=0
while IFS= read -r -d '' file; do
  rel=${file#"$new/base/"}
  expected=$new/base/$rel
  [ -e "$new/$variant/$rel" ] && expected=$new/$variant/$rel
  cmp -s "$expected" "$work/$rel" || { echo "differs: $rel" >&2; failures=$((failures + 1)); }
done < <(find "$new/base" -type f -print0)
while IFS= read -r -d '' file; do
  rel=${file#"$new/$variant/"}
  cmp -s "$file" "$work/$rel" || { echo "differs: $rel" >&2; failures=$((failures + 1)); }
done < <(find "$new/$variant" -type f -print0)
for gone in vok1st.dat vx7700.bat _update.exe '_temp.$$$' _patch.jnl; do
  [ ! -e "$work/$gone" ] || { echo "left: $gone" >&2; failures=$((failures + 1)); }
done
leftovers=$(find "$work" -name '*.$$$' | wc -l)
[ "$leftovers" -eq 0 ] || { echo "temporary files left: $leftovers" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] || exit 1
rm -rf "$work"
echo "ok: $variant update under Wine, screenshots in $shots"
