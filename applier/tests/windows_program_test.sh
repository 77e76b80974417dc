#!/usr/bin/env bash
# A one-file patch program made on Linux with the Windows applier image
# (mkpatch file --applier applier.exe) rebuilds its file under Wine.
#   windows_program_test.sh APPLIER_EXE MKPATCH SCRATCH_DIR
set -euo pipefail
applier=$1 mkpatch=$2 dir=$3
wine_run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run
rm -rf "$dir"
mkdir -p "$dir/old" "$dir/new" "$dir/run"
# An old file and a new one that keeps most of it, moved about.
seq 1 40000 > "$dir/old/game.dat"
{ seq 20001 40000; echo "new in the middle"; seq 1 20000; } > "$dir/new/game.dat"
"$mkpatch" file "$dir/old/game.dat" "$dir/new/game.dat" --applier "$applier" --title "windows test" \
  -o "$dir/run/update.exe" > /dev/null
cp "$dir/old/game.dat" "$dir/run/"
cd "$dir/run"
# Damaged at its end (a bit of the trailer's data length changed) or cut
# short in its download: refused before anything is written.
size=$(stat -c %s update.exe)
for damage in trailer cut; do
  cp update.exe damaged.exe
  if [ "$damage" = trailer ]; then
    byte=$(od -An -tu1 -j $((size - 2)) -N1 update.exe | tr -d ' ')
    printf "\\$(printf %o $((byte ^ 16)))" | dd of=damaged.exe bs=1 seek=$((size - 2)) conv=notrunc status=none
  else
    truncate -s $((size - 56)) damaged.exe
  fi
  status=0
  output=$("$wine_run" damaged.exe 2>&1) || status=$?
  [ "$status" -eq 255 ] || { echo "$damage: damaged.exe ended with status $status: $output" >&2; exit 1; }
  case "$output" in
    *"patch file damaged: it is cut short or its end is damaged"*) ;;
    *) echo "$damage: unexpected console output: $output" >&2; exit 1 ;;
  esac
  cmp game.dat "$dir/old/game.dat"
  [ ! -e game.\$\$\$ ] || { echo "$damage: temporary file left" >&2; exit 1; }
  rm damaged.exe
done
status=0
output=$("$wine_run" update.exe) || status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || { echo "update.exe ended with status $status" >&2; exit 1; }
case "$output" in
  *"patching game.dat ... completed"*"patch successfully applied"*) ;;
  *) echo "unexpected console output" >&2; exit 1 ;;
esac
cmp game.dat "$dir/new/game.dat"
[ ! -e game.\$\$\$ ] || { echo "temporary file left" >&2; exit 1; }
# Run again: the file is in its new version now.
status=0
output=$("$wine_run" update.exe 2>&1) || status=$?
[ "$status" -eq 255 ] || { echo "second run ended with status $status" >&2; exit 1; }
case "$output" in *"file is already patched"*) ;; *) echo "second run: $output" >&2; exit 1 ;; esac
echo "ok"
