#!/bin/sh
# The module's dynamic symbol table holds the two exports and nothing else.
set -eu
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
want="GetTTSInterface GetTTSInterfaceVersion "
if [ "$got" != "$want" ]; then
  echo "exported: $got"
  echo "expected: $want"
  exit 1
fi
echo "exports: $got"
