#!/usr/bin/env bash
# The main job: build the driver and the host stand-in, then let the host
# stand-in load the driver, report what it offers, and speak a text with
# tags, printing each bookmark as the host window receives it. The speech is
# rendered for real (espeak-ng) into build/native/vorlix-say.wav.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh native
cmake --preset native >/dev/null
cmake --build --preset native --target vorlix vorlix-host -- -j"$(nproc)" >/dev/null

host=build/native/vorlix-host
echo "== vorlix-host info"
"$host" info
echo
echo "== vorlix-host tag speed 15"
speed=$("$host" tag speed 15)
echo "$speed"
echo
text="$speed Hello $("$host" tag bookmark 1) from the driver $("$host" tag pitch 60) $("$host" tag bookmark 2) with tags. $("$host" tag bookmark 3)"
echo "== vorlix-host say \"$text\""
"$host" --machine tools/machines/default.machine --wav build/native/vorlix-say.wav say "$text"
