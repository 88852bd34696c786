#!/bin/sh
# Runs one command under Wine with its standard error in a file, shown once
# the command ends. A Wine server started by the first process of a prefix
# inherits that process's standard error and keeps it open until the server
# exits, seconds after its last process: CTest, which reads the test's
# output to its end, would wait that long after every case.
#   wine-case.sh FOLDER COMMAND [ARGUMENT]...
folder=$1
shift
errors=$(mktemp "$folder/wine-case-stderr.XXXXXX") || exit 2
"$@" 2>"$errors"
status=$?
cat "$errors" >&2
rm -f "$errors"
exit $status
