#!/usr/bin/env bash
# Builds and runs every test: the native build plain, with AddressSanitizer
# and UndefinedBehaviorSanitizer, and with ThreadSanitizer, each followed by
# the short stress and fault sweep; every fuzz target briefly; then the
# Windows modules (x86 and x64) built with mingw-w64 and tested on Wine.
# Installs what is missing first. Ends with one line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh windows || exit 1

jobs=$(nproc)
passed=0
failed=0
status=0
logdir=build/test-logs
mkdir -p "$logdir"

# Adds one ctest run's counts to the totals.
count() {
  local log=$1 line total bad
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# A program that is not a CTest test (the stress sweep, the fuzz targets),
# run with a time-out and counted as one test: extra_start starts it in the
# background, extra_finish waits for it and reports.
declare -A extra_pids
extra_start() {
  local name=$1 limit=$2
  shift 2
  (
    status=0
    timeout "$limit" "$@" >"$logdir/$name.log" 2>&1 || status=$?
    echo "$status" >"$logdir/$name.status"
  ) &
  extra_pids[$name]=$!
}
extra_finish() {
  local name=$1
  wait "${extra_pids[$name]}"
  echo "-- $name"
  if [ "$(cat "$logdir/$name.status" 2>/dev/null)" = 0 ]; then
    passed=$((passed + 1))
    tail -n 3 "$logdir/$name.log"
  else
    tail -n 40 "$logdir/$name.log"
    echo "$name: failed"
    failed=$((failed + 1))
    status=1
  fi
}
extra() {
  extra_start "$@"
  extra_finish "$1"
}

# The Windows builds and their Wine runs share nothing with the native ones
# and mostly wait (on Wine's start, on the prefixes being made, on cases
# that hold a lock), so they run alongside, at a lower priority than the
# native tests, which keep the processors they had. Their output is shown
# at the end.
windows_pid=
if [ -f scripts/test-windows.sh ]; then
  nice -n 10 bash scripts/test-windows.sh >"$logdir/windows-test.log" 2>&1 &
  windows_pid=$!
fi

# The short stress and fault sweep of each native build: whole host sessions
# through the module; under ThreadSanitizer the host threads calling at
# once. Each runs while the next build is made and tested (it times nothing
# and mostly waits on the voice's threads).
stress_of() {
  case $1 in
    native) echo stress-native "build/native/vorlix-stress" --short ;;
    native-asan) echo stress-asan "build/native-asan/vorlix-stress" --short ;;
    native-tsan) echo stress-tsan-threads env TSAN_OPTIONS=halt_on_error=1 "build/native-tsan/vorlix-stress" --short threads ;;
  esac
}
stressing=

for preset in native native-asan native-tsan; do
  echo "== $preset"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -- -j"$jobs" >"$logdir/$preset-build.log" 2>&1; }; then
    tail -n 40 "$logdir/$preset-build.log"
    echo "$preset: build failed"
    failed=$((failed + 1))
    status=1
    continue
  fi
  ctest --preset "$preset" -j"$jobs" 2>&1 | tee "$logdir/$preset-test.log" | grep -E 'tests passed|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception' || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  count "$logdir/$preset-test.log"
  [ -z "$stressing" ] || extra_finish "$stressing"
  read -r -a stress <<<"$(stress_of "$preset")"
  extra_start "${stress[0]}" 600 "${stress[@]:1}"
  stressing=${stress[0]}
done

# Every fuzz target for a short time (preset native-fuzz: clang, libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer), so that they stay alive.
extra fuzz 900 bash scripts/fuzz.sh 20
[ -z "$stressing" ] || extra_finish "$stressing"

if [ -n "$windows_pid" ]; then
  echo "== windows-x86, windows-x64 (Wine)"
  wait "$windows_pid" || status=1
  grep -E 'tests passed|Failed|\*\*\*|Timeout|failed' "$logdir/windows-test.log" || true
  summaries=0
  while IFS= read -r line; do
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    summaries=$((summaries + 1))
  done < <(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logdir/windows-test.log")
  # A preset that did not get to its tests (configure or build failed).
  if [ "$summaries" -lt 2 ]; then
    tail -n 40 "$logdir/windows-test.log"
    failed=$((failed + 2 - summaries))
  fi
fi

[ "$failed" -eq 0 ] || status=1
echo "$passed passed, $failed failed"
exit $status
