#!/usr/bin/env bash
# A Windows patch program signed with Authenticode as a publisher signs it
# (mkpatch --sign-with, a throwaway certificate made here with openssl)
# verifies with osslsigncode, lists, and rebuilds its file under Wine. The
# same program with a damaged certificate table entry is refused, with the
# installation as it was.
#   windows_signed_program_test.sh APPLIER_EXE MKPATCH SCRATCH_DIR
set -euo pipefail
applier=$1 mkpatch=$2 dir=$3
wine_run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run
fail() { echo "$*" >&2; exit 1; }
rm -rf "$dir"
mkdir -p "$dir/old" "$dir/new" "$dir/key" "$dir/run" "$dir/damaged"
seq 1 30000 > "$dir/old/game.dat"
{ seq 15001 30000; echo "new in the middle"; seq 1 15000; } > "$dir/new/game.dat"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmora test publisher" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$dir/key/key.pem" -out "$dir/key/cert.pem" 2> /dev/null

"$mkpatch" file "$dir/old/game.dat" "$dir/new/game.dat" --applier "$applier" -o "$dir/unsigned.exe" > /dev/null
[ $(($(stat -c %s "$dir/unsigned.exe") % 8)) -eq 0 ] || fail "the unsigned program's size is no multiple of 8"
"$mkpatch" file "$dir/old/game.dat" "$dir/new/game.dat" --applier "$applier" --title "signed test" \
  --sign-with "$dir/key/cert.pem" "$dir/key/key.pem" -o "$dir/run/update.exe" > /dev/null
[ -z "$(find "$dir/run" -name '.*')" ] || fail "temporary files left beside the program"
osslsigncode verify -CAfile "$dir/key/cert.pem" -in "$dir/run/update.exe" > "$dir/verify.txt" 2>&1 ||
  { cat "$dir/verify.txt" >&2; fail "osslsigncode verify failed"; }
"$mkpatch" list --summary "$dir/run/update.exe" > /dev/null || fail "mkpatch list refuses the signed program"

# The entry's size one 8-byte step too large: its table would end past the
# file's end.
/usr/bin/python3 - "$dir/run/update.exe" "$dir/damaged/update.exe" << 'PY'
import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
assert entry.VirtualAddress and entry.Size, "no certificate table"
entry.Size += 8
pe.write(sys.argv[2])
PY

cp "$dir/old/game.dat" "$dir/run/"
cp "$dir/old/game.dat" "$dir/damaged/"
cd "$dir/run"
status=0
output=$("$wine_run" update.exe) || status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || fail "the signed update.exe ended with status $status"
case "$output" in
  "signed test"*"patching game.dat ... completed"*"patch successfully applied"*) ;;
  *) fail "unexpected console output" ;;
esac
cmp game.dat "$dir/new/game.dat"

cd "$dir/damaged"
status=0
output=$("$wine_run" update.exe 2>&1) || status=$?
[ "$status" -eq 255 ] || fail "the damaged program ended with status $status"
case "$output" in
  *"patch file damaged: its certificate table does not end at the end of the file"*) ;;
  *) fail "damaged program: $output" ;;
esac
cmp game.dat "$dir/old/game.dat"
[ "$(ls -A)" = "$(printf 'game.dat\nupdate.exe')" ] || fail "files left: $(ls -A)"
echo "ok"
