#!/usr/bin/env bash
# The release zip of this build, as a user gets it: made by cpack into a fresh
# folder, unpacked into an empty one, and the packaged vorlix-host.exe run
# under Wine against the packaged module; then a small host written against
# the packaged vorlix.h alone (package/header_host.cpp), compiled with this
# build's cross compiler, run against the packaged module too. Fails when the
# zip lacks a file, holds one too many (the test SAPI server must never
# ship), or holds a module or program other than the one just built, or when
# the header does not compile or does not describe the module.
#   package_test.sh CPACK BUILD_DIR SOURCE_DIR PACKAGE_NAME VERSION WINE_LOADER
# WINEPREFIX and the other Wine variables come from the environment.
set -euo pipefail

cpack=${1:?cpack}
build=${2:?build folder}
source=${3:?source folder}
name=${4:?package name}
version=${5:?version}
loader=${6:?wine loader}

fail() {
  echo "package-test: FAILED: $*" >&2
  exit 1
}

command -v unzip >/dev/null || fail "unzip is missing; bash scripts/setup.sh windows installs it"

work=$(mktemp -d "$build/package-test.XXXXXX")

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
zip=$work/out/$name.zip
[ -f "$zip" ] || fail "cpack made no $name.zip; it made: $(ls "$work/out")"

# Exactly these files, in one top folder named as the zip.
expected=$(printf '%s\n' LICENSE README.txt integrating.md vorlix-host.exe vorlix.h vorlix.tvz | sed "s|^|$name/|")
actual=$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort)
if [ "$actual" != "$(LC_ALL=C sort <<<"$expected")" ]; then
  echo "expected:" >&2
  echo "$expected" >&2
  echo "found:" >&2
  echo "$actual" >&2
  fail "the zip does not hold exactly the release files"
fi

mkdir "$work/unpacked"
unzip -q "$zip" -d "$work/unpacked"
dir=$work/unpacked/$name

# The packaged files are the ones just built and the ones in the tree.
cmp "$dir/vorlix.tvz" "$build/vorlix.tvz" || fail "the packaged vorlix.tvz is not the module just built"
cmp "$dir/vorlix-host.exe" "$build/vorlix-host.exe" || fail "the packaged vorlix-host.exe is not the one just built"
cmp "$dir/integrating.md" "$source/docs/integrating.md" || fail "integrating.md differs from docs/integrating.md"
cmp "$dir/vorlix.h" "$source/include/vorlix.h" || fail "vorlix.h differs from include/vorlix.h"
cmp "$dir/LICENSE" "$source/LICENSE" || fail "LICENSE differs from the tree's"
grep -q "^Vorlix $version for Windows" "$dir/README.txt" || fail "README.txt does not name version $version"

# Run from an empty folder, so the only module in reach is the one beside the
# packaged program.
mkdir "$work/run"
cd "$work/run"
run() { timeout 90 "$loader" "$dir/vorlix-host.exe" "$@" 2>&1 | tr -d '\r'; }

shown=$(run --version) || true
[ "$shown" = "vorlix-host $version" ] || fail "--version said '$shown', not 'vorlix-host $version'"

status=0
info=$(run info) || status=$?
echo "$info"
[ "$status" -eq 0 ] || fail "info exited with status $status"
grep -qE '^interface version +0x03200000$' <<<"$info" || fail "info did not report the interface version"
grep -qE '^speed range +0\.\.20 ' <<<"$info" || fail "info did not report the driver's speed range"

status=0
said=$(run say 'One <bookmark mark="1"/> two <bookmark mark="2"/>') || status=$?
echo "$said"
[ "$status" -eq 0 ] || fail "say exited with status $status"
grep -q '^Initialize: 0 ' <<<"$said" || fail "say: Initialize did not return 0"
bookmarks=$(grep '^bookmark ' <<<"$said" | tr '\n' ';')
[ "$bookmarks" = "bookmark 1 (wParam 0);bookmark 2 (wParam 0);" ] || fail "say: bookmarks were '$bookmarks'"

# A host of the integrator's own, built from the packaged header and nothing
# else of ours, with this build's compiler as an integrator would (warnings
# as errors, C++11), and run against the packaged module.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -x "$cxx" ] || fail "no C++ compiler in $build/CMakeCache.txt"
mkdir "$work/header-host"
if ! "$cxx" -std=c++11 -O1 -Wall -Wextra -Wpedantic -Werror -I "$dir" "$source/tests/windows/package/header_host.cpp" \
    -static -o "$work/header-host/vorlix-header-host.exe" >"$work/header-host.log" 2>&1; then
  cat "$work/header-host.log" >&2
  fail "a host does not compile against the packaged vorlix.h"
fi
module_path="Z:${dir//\//\\}\\vorlix.tvz"
status=0
answers=$(timeout 90 "$loader" "$work/header-host/vorlix-header-host.exe" "$module_path" 2>&1 | tr -d '\r') || status=$?
echo "$answers"
[ "$status" -eq 0 ] || fail "the host built on vorlix.h exited with status $status"
grep -q '^header host: every answer as the header says$' <<<"$answers" || fail "the host built on vorlix.h did not finish"

cd "$build"
rm -rf "$work"
echo "package-test: $name.zip holds the release files, its vorlix-host.exe speaks through its vorlix.tvz, and a host built on its vorlix.h gets the module's answers"
