#!/usr/bin/env bash
# Builds everything, lays out a fresh generated installation in build/demo/
# and starts the update program there. With a display the window opens and
# waits for the user. Without one, the same window runs on Qt's offscreen
# platform: its 3DFX button is pressed, and the payloads' console output and
# every message box's text appear in this terminal. The exit status is
# non-zero if the update did not complete.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build default
rm -rf build/demo
build/bin/gamedata install build/demo
cd build/demo
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec ../bin/velmora-update
fi
export QT_QPA_PLATFORM=offscreen
exec ../bin/velmora-update-offscreen --press 3dfx
