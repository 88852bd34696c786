#!/usr/bin/env bash
# Builds the release packages from a clean state: the Windows x86 and x64
# modules with mingw-w64, each in a fresh build folder (build/package-x86,
# build/package-x64), packed by cpack into
#   dist/vorlix-<version>-windows-x86.zip
#   dist/vorlix-<version>-windows-x64.zip
#   dist/SHA256SUMS                       (sha256sum format, the two zips)
# The version is the project version of the top-level CMakeLists.txt.
# Installs what is missing first (scripts/setup.sh windows).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh windows

logdir=build/package-logs
rm -rf "$logdir"
mkdir -p "$logdir" dist
rm -f dist/vorlix-*-windows-*.zip dist/SHA256SUMS

zips=()
for arch in x86 x64; do
  dir=build/package-$arch
  echo "== windows-$arch"
  rm -rf "$dir"
  if ! cmake --preset "windows-$arch" -B "$dir" >"$logdir/$arch-configure.log" 2>&1; then
    tail -n 30 "$logdir/$arch-configure.log"
    echo "package: configure of windows-$arch failed" >&2
    exit 1
  fi
  # Only what the package holds; the tests build in their own folders.
  if ! cmake --build "$dir" --target vorlix vorlix-host -- -j"$(nproc)" >"$logdir/$arch-build.log" 2>&1; then
    grep -E 'error|FAILED' "$logdir/$arch-build.log" | head -n 20
    echo "package: build of windows-$arch failed (log: $logdir/$arch-build.log)" >&2
    exit 1
  fi
  if ! cpack --config "$dir/CPackConfig.cmake" -B "$dir/cpack" >"$logdir/$arch-cpack.log" 2>&1; then
    tail -n 30 "$logdir/$arch-cpack.log"
    echo "package: cpack for windows-$arch failed" >&2
    exit 1
  fi
  made=("$dir"/cpack/vorlix-*-windows-"$arch".zip)
  if [ ${#made[@]} -ne 1 ] || [ ! -f "${made[0]}" ]; then
    echo "package: cpack made no single vorlix-*-windows-$arch.zip in $dir/cpack" >&2
    exit 1
  fi
  cp "${made[0]}" dist/
  zips+=("$(basename "${made[0]}")")
done

# Both zips carry the same version, as both builds read the one project
# version.
v86=${zips[0]#vorlix-}
v64=${zips[1]#vorlix-}
if [ "${v86%-windows-x86.zip}" != "${v64%-windows-x64.zip}" ]; then
  echo "package: the two zips name different versions: ${zips[*]}" >&2
  exit 1
fi

(cd dist && sha256sum "${zips[@]}" >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
echo "package: dist/${zips[0]}, dist/${zips[1]}, dist/SHA256SUMS"
cat dist/SHA256SUMS
