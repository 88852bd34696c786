#!/usr/bin/env bash
# Makes a fresh Wine prefix for the Windows-build tests, once per test run.
#   wine-prefix.sh PREFIX_DIR x86|x64 [SERVER_DLL] [LOCALE_DIR]
# The prefix is 64-bit, as the machines the host runs on are; a 32-bit test
# SAPI server is registered in the 32-bit registry view, a 64-bit one in the
# 64-bit view. Without SERVER_DLL the prefix keeps Wine's own SAPI. Windows
# work headless through the null graphics driver. Per-program settings make
# GetVersionExA report Windows 95 or NT 4 to the copies of the test program
# named for them. With LOCALE_DIR, a ja_JP.UTF-8 locale is compiled there
# (for LOCPATH) unless the system already has one.
set -euo pipefail

prefix=${1:?prefix folder}
arch=${2:?x86 or x64}
server=${3:-}
localedir=${4:-}

wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
for tool in "$wine64" "$wineserver"; do
  if [ ! -x "$tool" ]; then
    echo "wine-prefix: $tool is missing; install the Debian packages wine and wine64" >&2
    exit 2
  fi
done
if [ "$arch" = x86 ] && [ ! -x /usr/lib/wine/wine ]; then
  echo "wine-prefix: /usr/lib/wine/wine is missing; dpkg --add-architecture i386 and install wine32:i386" >&2
  exit 2
fi

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko download dialogs while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [ -d "$prefix" ]; then
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
fi
mkdir -p "$(dirname "$prefix")"
# What a failing step printed, shown with it (the steps are quiet otherwise).
log=$(mktemp "$(dirname "$prefix")/wine-prefix-log.XXXXXX")
trap 'rm -f "$log"' EXIT
step() {
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "wine-prefix: $prefix: failed ($status): $*" >&2
    cat "$log" >&2
    exit 1
  fi
}
step "$wine64" wineboot -i
step "$wineserver" -w

reg() { step "$wine64" reg "$@"; }

reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
for version in win95 nt40; do
  for name in "vorlix-wine-tests-$version.exe"; do
    reg add "HKCU\\Software\\Wine\\AppDefaults\\$name" /v Version /d "$version" /f
  done
done

if [ -n "$server" ]; then
  view=/reg:64
  [ "$arch" = x86 ] && view=/reg:32
  dll="Z:$(echo "$server" | tr / '\\')"
  for clsid in \
    '{96749377-3391-11D2-9EE3-00C04F797396}' \
    '{A910187F-0C7A-45AC-92CC-59EDAFB77B53}' \
    '{EF411752-3736-4CB4-9C8C-8EF4CCB58EFE}'; do
    reg add "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /d "$dll" /f "$view"
    reg add "HKCR\\CLSID\\$clsid\\InprocServer32" /v ThreadingModel /d Both /f "$view"
  done
fi

# The server picks up the null graphics driver when it starts again.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true

if [ -n "$localedir" ]; then
  if locale -a 2>/dev/null | grep -qix 'ja_JP.utf8'; then
    rm -rf "$localedir"
  elif [ ! -d "$localedir/ja_JP.UTF-8" ]; then
    if ! command -v localedef >/dev/null || [ ! -e /usr/share/i18n/locales/ja_JP ]; then
      echo "wine-prefix: no ja_JP.UTF-8 locale and no way to make one; install the Debian package locales" >&2
      exit 2
    fi
    mkdir -p "$localedir"
    # localedef warns about some characters of the charmap; the locale works.
    localedef -i ja_JP -f UTF-8 "$localedir/ja_JP.UTF-8" >/dev/null 2>&1 || [ -d "$localedir/ja_JP.UTF-8" ]
  fi
fi
echo "wine-prefix: $prefix ready ($arch${server:+, test SAPI $server})"
