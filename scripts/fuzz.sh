#!/usr/bin/env bash
# Builds the preset native-fuzz (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzz target for SECONDS each
# (default 60), all at once, each in a fresh copy of its committed seed corpus
# under the build folder. Fails when a target crashes, a check in it fails or
# it ends without its statistics. Prints the executions of each target.
#
#   scripts/fuzz.sh [SECONDS]              fuzz
#   scripts/fuzz.sh --coverage [SECONDS]   fuzz, then replay each corpus in a
#                                          coverage build and report the
#                                          driver's functions reached
#
# FUZZ_BUILD names another build folder (default build/native-fuzz).
set -uo pipefail
cd "$(dirname "$0")/.."

coverage=0
if [ "${1:-}" = --coverage ]; then
  coverage=1
  shift
fi
seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [--coverage] [SECONDS]" >&2; exit 2 ;;
esac
build=${FUZZ_BUILD:-build/native-fuzz}
targets=(settings tags lookups speak)

# clang's fuzzer and sanitizer run times; llvm-14 for the coverage report.
packages=(clang libclang-rt-14-dev cmake ninja-build pkg-config libespeak-ng-dev)
[ "$coverage" -eq 1 ] && packages+=(llvm-14)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "fuzz: installing ${missing[*]}"
  $SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null ||
    exit 1
fi

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
mkdir -p "$build"
build=$(realpath "$build")
if ! { cmake --preset native-fuzz -B "$build" >"$build/fuzz-configure.log" 2>&1 &&
  cmake --build "$build" -j"$jobs" >"$build/fuzz-build.log" 2>&1; }; then
  tail -n 40 "$build/fuzz-configure.log" "$build/fuzz-build.log"
  echo "fuzz: build failed"
  exit 1
fi

mkdir -p "$build/fuzz-runs"
run=$(mktemp -d "$build/fuzz-runs/run-XXXXXX")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets' temporary folders go under the run's folder too.
export TMPDIR=$run

echo "fuzz: $seconds s per target, in $run"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$run/$t"
  cp -r "tests/fuzz/corpus/$t" "$run/$t/corpus"
  extra=()
  [ -f "tests/fuzz/$t.dict" ] && extra+=(-dict="$PWD/tests/fuzz/$t.dict")
  # Where the driver's worker and the voices run threads of their own,
  # libFuzzer's leak check after single inputs can catch a thread between
  # states and report its blocks; leaks are looked for when the process ends
  # (after Shutdown), and each run checks the platform's counts itself.
  case "$t" in lookups | speak) extra+=(-detect_leaks=0) ;; esac
  # -timeout: one input that takes longer is a hang; the outer timeout
  # catches a target that never ends.
  (cd "$run/$t" && timeout $((seconds + 120)) "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$run/$t/" "${extra[@]}" corpus >log.txt 2>&1
  echo $? >rc) &
  pids+=($!)
done
wait "${pids[@]}"

failed=0
printf '%-10s %12s %8s %10s %8s  %s\n' target executions seconds "exec/s" corpus result
for t in "${targets[@]}"; do
  log="$run/$t/log.txt"
  rc=$(cat "$run/$t/rc")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  files=$(find "$run/$t/corpus" -type f | wc -l)
  result=ok
  if [ "$rc" -ne 0 ] || [ -z "$executions" ] || ls "$run/$t"/crash-* "$run/$t"/timeout-* "$run/$t"/leak-* >/dev/null 2>&1; then
    result="FAILED (exit $rc)"
    failed=$((failed + 1))
  fi
  rate=-
  [ -n "$took" ] && [ "$took" -gt 0 ] && rate=$((executions / took))
  printf '%-10s %12s %8s %10s %8s  %s\n' "$t" "${executions:-?}" "${took:-?}" "$rate" "$files" "$result"
done
for t in "${targets[@]}"; do
  if [ "$(cat "$run/$t/rc")" -ne 0 ] || ls "$run/$t"/crash-* "$run/$t"/timeout-* "$run/$t"/leak-* >/dev/null 2>&1; then
    echo "== $t: $run/$t/log.txt"
    grep -E '==vorlix-fuzz==|ERROR:|SUMMARY:|runtime error|Test unit written' "$run/$t/log.txt" | head -n 20 ||
      tail -n 20 "$run/$t/log.txt"
  fi
done

if [ "$coverage" -eq 1 ] && [ "$failed" -eq 0 ]; then
  # The same targets built with source-based coverage, each replaying the
  # corpus its run left; the report covers the driver's sources only.
  cov="$build/coverage"
  if ! { cmake --preset native-fuzz -B "$cov" -DCMAKE_C_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate \
    >"$cov/configure.log" 2>&1 && cmake --build "$cov" -j"$jobs" >"$cov/build.log" 2>&1; }; then
    tail -n 40 "$cov/configure.log" "$cov/build.log"
    echo "fuzz: coverage build failed"
    exit 1
  fi
  rm -f "$run"/*.profraw
  for t in "${targets[@]}"; do
    (cd "$run/$t" && LLVM_PROFILE_FILE="$run/$t-%p-%m.profraw" "$cov/tests/fuzz/fuzz_$t" -runs=0 corpus \
      >coverage-replay.txt 2>&1) || { echo "fuzz: coverage replay of $t failed"; failed=$((failed + 1)); }
  done
  llvm-profdata-14 merge -sparse "$run"/*.profraw -o "$run/fuzz.profdata"
  module=$(find "$cov" -maxdepth 1 -name 'libvorlix.so' | head -n 1)
  sources=$(realpath src)
  llvm-cov-14 report "$module" -instr-profile="$run/fuzz.profdata" "$sources" | tee "$run/coverage-report.txt"
  echo "Driver functions never reached:"
  llvm-cov-14 export "$module" -instr-profile="$run/fuzz.profdata" -format=text "$sources" |
    python3 -c '
import json, sys, subprocess
sources = sys.argv[1] + "/"
data = json.load(sys.stdin)["data"][0]
# The driver'"'"'s own functions (each template instance once per source file).
functions = [f for f in data["functions"] if any(n.startswith(sources) for n in f["filenames"])]
names = [f["name"] for f in functions if f["count"] == 0]
plain = subprocess.run(["llvm-cxxfilt-14"], input="\n".join(names), capture_output=True, text=True).stdout.split("\n")
for n in sorted(set(p for p in plain if p)):
    print("  " + n)
print("%d of %d driver functions reached" % (len(functions) - len(names), len(functions)))
' "$sources" | tee "$run/coverage-unreached.txt"
fi

echo "fuzz: $((${#targets[@]} - failed)) of ${#targets[@]} targets passed"
[ "$failed" -eq 0 ]
