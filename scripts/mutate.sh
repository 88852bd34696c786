#!/usr/bin/env bash
# Mutation testing of the driver (src/): see scripts/mutate.py --help.
#   bash scripts/mutate.sh [-j WORKERS] [--timeout S] [--work DIR] [FILE...]
#   bash scripts/mutate.sh --at src/voices/lookup.cpp:93 --sanitizer address
# Mutates the last commit (--work-tree: the files as they are), in copies under
# build/mutate/ (or DIR); the work tree is never touched. Prints killed /
# survived / equivalent / did-not-compile per file and every survivor; exits 1
# while any survivor is neither killed nor listed in
# tests/mutation/equivalent.txt. Not part of CI: a whole run takes about
# 17 minutes with 5 workers on a 16-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh native
command -v python3 >/dev/null || apt-get install -y -qq python3 >/dev/null
exec python3 scripts/mutate.py "$@"
