#!/usr/bin/env bash
# Checks the packages in build/packages/ without installing them: each .deb
# is unpacked into a scratch directory, the unpacked mkpatch makes working
# patch programs from its own applier images, its man page renders, and
# lintian finds no errors. Run by scripts/test after scripts/package.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=build/packages
version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_packages: $*" >&2; exit 1; }

publisher=$packages/velmora_${version}_amd64.deb
player=$packages/velmora-update_${version}_amd64.deb
windows=$packages/velmora-update-${version}-windows.zip
for f in "$publisher" "$player" "$windows"; do [ -f "$f" ] || fail "$f is missing"; done

# The publisher's package: mkpatch finds the images installed beside it.
root=$scratch/root
dpkg-deb -x "$publisher" "$root"
mkpatch=$root/usr/bin/mkpatch
[ "$("$mkpatch" --version)" = "mkpatch $version" ] || fail "mkpatch --version is not $version"
mkdir -p "$scratch/old/data" "$scratch/new/data"
head -c 200000 /dev/urandom > "$scratch/old/data/game.bin"
{ head -c 150000 "$scratch/old/data/game.bin"; echo "new level"; tail -c 50000 "$scratch/old/data/game.bin"; } \
  > "$scratch/new/data/game.bin"
echo "readme 1" > "$scratch/old/readme.txt"
echo "readme 2, longer" > "$scratch/new/readme.txt"
echo "added" > "$scratch/new/added.txt"
(cd "$scratch" && "$mkpatch" dir old new -o update.exe --title "package check" && "$mkpatch" list update.exe --summary >/dev/null)
image_size=$(stat -c %s "$root/usr/lib/velmora/applier")
cmp -s -n "$image_size" "$scratch/update.exe" "$root/usr/lib/velmora/applier" || fail "the program does not start with the installed applier"
cp -r "$scratch/old" "$scratch/run"
(cd "$scratch/run" && ../update.exe >/dev/null) || fail "the program made from the package did not apply"
diff -r "$scratch/run" "$scratch/new" || fail "the applied tree differs from the new one"
(cd "$scratch" && "$mkpatch" dir old new -o update-windows.exe --target windows)
image_size=$(stat -c %s "$root/usr/lib/velmora/applier.exe")
cmp -s -n "$image_size" "$scratch/update-windows.exe" "$root/usr/lib/velmora/applier.exe" ||
  fail "the Windows program does not start with the installed Windows applier"

# The man page renders, with the publisher's example.
man_text=$(MANWIDTH=80 man -P cat -l "$root/usr/share/man/man1/mkpatch.1.gz" 2>&1)
grep -q "mkpatch dir release-1.0/ release-2.0/" <<<"$man_text" || fail "the man page has no example"
grep -q -- "--target" <<<"$man_text" || fail "the man page lacks the subcommands' options"

# The player's packages.
dpkg-deb -x "$player" "$scratch/player"
[ -x "$scratch/player/usr/bin/velmora-update" ] || fail "velmora-update is not in its package"
# Texts are taken whole before they are searched: with pipefail, a grep -q
# that stops reading early would fail the pipe by its writer's SIGPIPE.
player_man=$(MANWIDTH=80 man -P cat -l "$scratch/player/usr/share/man/man1/velmora-update.1.gz" 2>&1)
grep -q "_update.exe" <<<"$player_man" || fail "the player's man page does not render"
zip_listing=$(unzip -l "$windows")
grep -q "velmora-update.exe" <<<"$zip_listing" || fail "the zip lacks velmora-update.exe"
grep -q "README.txt" <<<"$zip_listing" || fail "the zip lacks its read-me"

lint=$(lintian --fail-on error "$publisher" "$player" 2>&1) || fail "lintian reports errors: $lint"
grep -v "running with root privileges" <<<"$lint" || true
echo "check_packages: the packages of $version are whole and work"
