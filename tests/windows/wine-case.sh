#!/bin/sh
# Runs one command under Wine with its standard error in a file, shown once
# the command ends. A Wine server started by the first process of a prefix
# inherits that process's standard error and keeps it open until the server
# exits, seconds after its last process: CTest, which reads the test's
# output to its end, would wait that long after every case. With
# VORLIX_SOUND_SERVERS set (a folder), the command runs with a sound server
# of its own, started in a fresh folder under it and stopped after it
# (sound-server.sh run).
#   wine-case.sh FOLDER COMMAND [ARGUMENT]...
folder=$1
shift
errors=$(mktemp "$folder/wine-case-stderr.XXXXXX") || exit 2
if [ -n "${VORLIX_SOUND_SERVERS:-}" ]; then
  set -- sh "$(dirname "$0")/sound-server.sh" run "$VORLIX_SOUND_SERVERS" "$@"
fi
"$@" 2>"$errors"
status=$?
cat "$errors" >&2
rm -f "$errors"
exit $status
