#!/usr/bin/env bash
# big_file_check.sh [DIR]: by hand, a game-size file past 4 GiB updated by a
# real patch program (big_file_patch.cpp) in DIR (default:
# $BUILD/bench/big-file, BUILD being $VELMORA_BUILD or build/), on Linux and,
# where build-windows/bin/applier.exe and Wine are there, under Wine:
#   - the old file is 5 GiB, sparse, with a few bytes at 1 GiB and 4.5 GiB;
#   - each run is on a terminal (script(1)), where the file's line shows its
#     percentage, and the result is compared byte for byte with the expected
#     file;
#   - as root, the Linux program runs once more on a 4 GiB file system that
#     can't hold the new file, and must refuse before writing anything.
# Needs about 11 GiB free in DIR (each run writes the new file whole). Every
# file it makes stays in DIR for a look afterwards; the next run starts anew.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMORA_BUILD:-$root/build}
dir=$(realpath -m "${1:-$build/bench/big-file}")
windows_image=$root/build-windows/bin/applier.exe
gib=$((1 << 30))

fail() { echo "big_file_check: $*" >&2; exit 1; }
step() { echo "== $*"; }

# The console's text of `program` run in `place` on a terminal; its status
# in $status.
run_on_terminal() {
  local place=$1 program=$2
  status=0
  (cd "$place" && script -qec "$program" /dev/null > console.txt) || status=$?
  tr -d '\r' < "$place/console.txt" | tr '\b' '\n' | grep -v '^ *$' || true
}

# The percentages shown, each once, in the order shown.
percentages() { grep -o '[0-9]\+%' "$1/console.txt" | uniq | tr '\n' ' '; }

# Checks a run in `place` that applied: status, percentages, the file.
expect_applied() {
  local place=$1
  [ "$status" = 0 ] || fail "the run in $place ended with status $status"
  local shown
  shown=$(percentages "$place")
  echo "percentages shown: $shown"
  [[ " $shown" == *" 1% "* && "$shown" == *" 100% "* ]] || fail "no percentages from 1% to 100% in $place"
  cmp "$place/big.dat" "$dir/new.dat" || fail "big.dat in $place differs from the expected file"
  [ -z "$(ls "$place" | grep -v -x -e big.dat -e console.txt)" ] || fail "files left in $place: $(ls "$place")"
  echo "big.dat in $place: $(stat -c %s "$place/big.dat") bytes, equal to the expected file"
}

mkdir -p "$dir"
cd "$dir"
rm -rf linux windows small old.dat new.dat update update.exe small.img
step "old file: 5 GiB, sparse"
truncate -s 5G old.dat
printf 'written at 1 GiB' | dd of=old.dat bs=1 seek=$gib conv=notrunc status=none
printf 'written at 4.5 GiB, replaced by the patch' | dd of=old.dat bs=1 seek=$((9 * gib / 2)) conv=notrunc status=none

step "patch programs"
programs=("$build/bin/applier" update)
[ -f "$windows_image" ] && programs+=("$windows_image" update.exe)
"$build/bin/big_file_patch" old.dat new.dat "${programs[@]}"

step "Linux: applied on a terminal"
mkdir linux
cp --sparse=always old.dat linux/big.dat
run_on_terminal linux ../update
expect_applied linux

if [ "$(id -u)" = 0 ] && command -v mkfs.ext4 > /dev/null; then
  step "Linux: a 4 GiB file system, too small for the new file"
  truncate -s 4G small.img
  mkfs.ext4 -q -F small.img
  mkdir small
  mount -o loop small.img small
  trap 'umount "$dir/small" 2> /dev/null || true' EXIT
  cp --sparse=always old.dat small/big.dat
  rmdir small/lost+found
  run_on_terminal small ../update
  [ "$status" != 0 ] || fail "the run on the small file system applied"
  grep -q 'not enough free disk space to apply patch' small/console.txt || fail "no refusal for room"
  cmp small/big.dat old.dat || fail "big.dat changed on the small file system"
  [ "$(ls small)" = "$(printf 'big.dat\nconsole.txt')" ] || fail "files left: $(ls small)"
  echo "refused, big.dat as it was, nothing left"
  umount small
  trap - EXIT
  rm -f small.img
fi

if [ -f update.exe ] && command -v wine > /dev/null; then
  step "Windows (Wine): applied on a terminal"
  mkdir windows
  cp --sparse=always old.dat windows/big.dat
  # The Wine prefix of the windows build's tests, its server kept for the run.
  export WINEPREFIX=$root/build-windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  run_on_terminal windows "$root/scripts/wine-fixed-layout wine ../update.exe"
  expect_applied windows
fi
step "done"
