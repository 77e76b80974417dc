#!/usr/bin/env bash
# The Windows update program end to end, as a user runs it: velmora-update.exe
# under Wine in a virtual desktop (explorer /desktop=...) on an X server of
# its own (Xvfb), in a copy of a generated installation; the update button
# of VARIANT is pressed from the keyboard, the final message box confirmed,
# and every file is compared with the new versions. Screenshots of the
# desktop with the window, the message box and the console go to
# SCREENSHOT_DIR; the desktop shows the frames and captions Wine draws as
# Windows does. With --signed the program is first signed with a throwaway
# certificate (osslsigncode) and verified.
#   windows_update_test.sh 3dfx|rendition UPDATE_EXE INSTALLATION NEW_DIR SCREENSHOT_DIR [--signed]
set -euo pipefail
variant=$1
exe=$(realpath "$2") installation=$(realpath "$3") new=$(realpath "$4") shots=$(realpath -m "$5")
signed=${6:-}
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix}
export WINEDEBUG=-all,err+all WINEDLLOVERRIDES=mscoree,mshtml=  # Wine's errors go to the log shown on failure
work=$(dirname "$(dirname "$exe")")/e2e-$variant
rm -rf "$work" "$work.key" && mkdir -p "$shots" && cp -r "$installation" "$work" && cp "$exe" "$work/velmora-update.exe"
if [ "$signed" = --signed ]; then
  mkdir -p "$work.key"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmora test publisher" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$work.key/key.pem" -out "$work.key/cert.pem" 2> /dev/null
  rm "$work/velmora-update.exe"  # osslsigncode writes only new files
  osslsigncode sign -certs "$work.key/cert.pem" -key "$work.key/key.pem" -in "$exe" \
    -out "$work/velmora-update.exe" > /dev/null
  osslsigncode verify -CAfile "$work.key/cert.pem" -in "$work/velmora-update.exe" > "$work.key/verify.txt" 2>&1 ||
    { cat "$work.key/verify.txt" >&2; echo "the signed program does not verify" >&2; exit 1; }
  rm -rf "$work.key"
fi

# shellcheck source=../scripts/wine-desktop
. "$root/scripts/wine-desktop"
start_xvfb 1024x768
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

# Every file as the base update and then the variant leave it; with
# `quiet`, only the status.
check_files() {
  local failures=0 file rel expected gone
  while IFS= read -r -d '' file; do
    rel=${file#"$new/base/"}
    expected=$new/base/$rel
    [ -e "$new/$variant/$rel" ] && expected=$new/$variant/$rel
    cmp -s "$expected" "$work/$rel" || { [ "${1:-}" = quiet ] || echo "differs: $rel" >&2; failures=$((failures + 1)); }
  done < <(find "$new/base" -type f -print0)
  while IFS= read -r -d '' file; do
    rel=${file#"$new/$variant/"}
    cmp -s "$file" "$work/$rel" || { [ "${1:-}" = quiet ] || echo "differs: $rel" >&2; failures=$((failures + 1)); }
  done < <(find "$new/$variant" -type f -print0)
  for gone in vok1st.dat vx7700.bat _update.exe '_temp.$$$' _patch.jnl; do
    [ ! -e "$work/$gone" ] || { [ "${1:-}" = quiet ] || echo "left: $gone" >&2; failures=$((failures + 1)); }
  done
  [ "$(find "$work" -name '*.$$$' | wc -l)" -eq 0 ] || { [ "${1:-}" = quiet ] || echo "temporary files left" >&2; failures=$((failures + 1)); }
  [ "$failures" -eq 0 ]
}

# The desktop once it settles, as screenshot NAME.
shot() {
  desktop_settled "$work.now.png" || { echo "the desktop did not settle" >&2; return 1; }
  rm -f "$work.now.png"
  import -window "$desktop" "$shots/windows-$variant-$1.png"
}

cd "$work"
"$root/scripts/wine-fixed-layout" wine explorer "/desktop=velmora-$variant,800x600" velmora-update.exe < /dev/null > "$work.log" 2>&1 &
program=$!
find_wine_desktop || { echo "no Wine desktop" >&2; exit 1; }
shot window
# The focus starts on Quit; the update buttons follow in tab order.
xdotool windowfocus --sync "$desktop" 2> /dev/null || true
tabs=1; [ "$variant" = rendition ] && tabs=2
for _ in $(seq "$tabs"); do xdotool key Tab; done
xdotool key space
# The message box comes once both payloads have run.
for _ in $(seq 1200); do check_files quiet && break; sleep 0.1; done
shot message-box
xdotool key Return
shot console
# Esc closes the window, the program ends and the desktop with it.
xdotool key Escape
for _ in $(seq 200); do kill -0 "$program" 2> /dev/null || break; sleep 0.1; done
if kill -0 "$program" 2> /dev/null; then echo "the program did not end" >&2; exit 1; fi
wait "$program" || true
program=

check_files
rm -rf "$work"
echo "ok: $variant update under Wine, screenshots in $shots"
