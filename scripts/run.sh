#!/usr/bin/env bash
# The main job: build the driver and the host stand-in, then let the host
# stand-in load the driver as the host does and show, in this order, the
# voices the driver finds, what the host sees after Initialize, a few tags,
# and a text with tags spoken twice, through SAPI's default output and
# through the driver's own (the settings file's [Audio] Output=Driver), each
# bookmark printed as the host window receives it, with the time from Speak
# to the first sound. The voices there start like Windows' built-in ones
# (tools/machines/built-in-voices.machine: 100 ms of leading silence, and a
# model of the default output's delay). The speech (espeak-ng behind the
# simulated SAPI voices) is
# heard through the sound server when one answers; when none does, or when
# asked, it is written into build/native/vorlix-say.wav instead. The last
# line says which.
#   bash scripts/run.sh          play it (the WAV file only when nothing plays)
#   bash scripts/run.sh --wav    write the WAV file, play nothing
set -euo pipefail
cd "$(dirname "$0")/.."

wav=build/native/vorlix-say.wav
case "${1:-}" in
  "") audio=(--play --wav "$wav") ;;
  --wav) audio=(--wav "$wav") ;;
  *)
    echo "usage: bash scripts/run.sh [--wav]" >&2
    exit 2
    ;;
esac

bash scripts/setup.sh native
cmake --preset native >/dev/null
cmake --build --preset native --target vorlix vorlix-host -- -j"$(nproc)" >/dev/null

host=build/native/vorlix-host
machine=(--machine tools/machines/default.machine)

echo "== The voices the driver finds (vorlix-host voices)"
"$host" "${machine[@]}" voices
echo
echo "== What the host sees after Initialize (vorlix-host info)"
"$host" "${machine[@]}" info
echo
echo "== Tags the driver makes (vorlix-host tag KIND N)"
speed=$("$host" tag speed 15)
pitch=$("$host" tag pitch 60)
mark1=$("$host" tag bookmark 1)
mark2=$("$host" tag bookmark 2)
mark3=$("$host" tag bookmark 3)
echo "speed 15     $speed"
echo "pitch 60     $pitch"
echo "bookmark 1   $mark1"
echo
text="$speed Hello $mark1 from the driver $pitch $mark2 with tags. $mark3"
slow=(--machine tools/machines/built-in-voices.machine)
echo "== Speaking it through SAPI's default output (vorlix-host say --output sapi)"
echo "text: $text"
"$host" "${slow[@]}" "${audio[@]}" say --output sapi "$text"
echo
echo "== Speaking it through the driver's own output (vorlix-host say --output driver)"
"$host" "${slow[@]}" "${audio[@]}" say --output driver "$text"
