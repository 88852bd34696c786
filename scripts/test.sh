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

# Runs one program that is not a CTest test (the stress sweep, the fuzz
# targets) with a time-out, and counts it as one test.
extra() {
  local name=$1 limit=$2
  shift 2
  echo "-- $name"
  if timeout "$limit" "$@" >"$logdir/$name.log" 2>&1; then
    passed=$((passed + 1))
    tail -n 3 "$logdir/$name.log"
  else
    tail -n 40 "$logdir/$name.log"
    echo "$name: failed"
    failed=$((failed + 1))
    status=1
  fi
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
  # The short stress and fault sweep: whole host sessions through the
  # module; under ThreadSanitizer the host threads calling at once.
  case $preset in
    native) extra stress-native 600 "build/native/vorlix-stress" --short ;;
    native-asan) extra stress-asan 600 "build/native-asan/vorlix-stress" --short ;;
    native-tsan) extra stress-tsan-threads 600 env TSAN_OPTIONS=halt_on_error=1 "build/native-tsan/vorlix-stress" --short threads ;;
  esac
done

# Every fuzz target for a short time (preset native-fuzz: clang, libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer), so that they stay alive.
extra fuzz 900 bash scripts/fuzz.sh 20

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
