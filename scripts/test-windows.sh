#!/usr/bin/env bash
# Builds the Windows module for x86 and x64 with mingw-w64 and runs its tests:
# the contract check of the PE headers and the test program under Wine (a
# fresh prefix per build), each of its GoogleTest cases a CTest test of its
# own. Each build ends with CTest's summary line.
#   scripts/test-windows.sh [windows-x86|windows-x64]...
set -uo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(windows-x86 windows-x64)

need() {
  local what=$1 package=$2
  if ! command -v "$what" >/dev/null 2>&1 && [ ! -x "$what" ]; then
    echo "test-windows: $what not found; install the Debian package $package" >&2
    missing=1
  fi
}
missing=0
need cmake cmake
need ninja ninja-build
need i686-w64-mingw32-g++-posix mingw-w64
need x86_64-w64-mingw32-g++-posix mingw-w64
need /usr/lib/wine/wine64 wine64
need /usr/lib/wine/wine "wine32:i386 (after dpkg --add-architecture i386)"
need localedef locales
# GoogleTest's sources, which the build compiles for the Wine test program.
if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
  echo "test-windows: /usr/src/googletest not found; install the Debian package googletest" >&2
  missing=1
fi
[ "$missing" -eq 0 ] || exit 2

jobs=$(nproc)
logdir=build/test-logs
mkdir -p "$logdir"

# One build folder, one set of Wine prefixes and one CTest run per preset:
# nothing of one preset's run is shared with the other's, so they run at
# the same time, each into a log of its own, shown in order at the end.
run_preset() {
  local preset=$1
  echo "== $preset"
  if ! cmake --preset "$preset" >"$logdir/$preset-configure.log" 2>&1; then
    tail -n 30 "$logdir/$preset-configure.log"
    echo "$preset: configure failed"
    return 1
  fi
  if ! cmake --build --preset "$preset" -- -j"$jobs" >"$logdir/$preset-build.log" 2>&1; then
    grep -E 'error|FAILED' "$logdir/$preset-build.log" | head -n 20
    echo "$preset: build failed (log: $logdir/$preset-build.log)"
    return 1
  fi
  ctest --preset "$preset"
}

pids=()
for preset in "${presets[@]}"; do
  run_preset "$preset" >"$logdir/$preset-run.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!presets[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$logdir/${presets[$i]}-run.log"
done
exit $status
