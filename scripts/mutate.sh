#!/usr/bin/env bash
# Mutation testing of the driver (src/): see scripts/mutate.py --help.
#   bash scripts/mutate.sh [-j WORKERS] [--timeout S] [--work DIR] [FILE...]
#   bash scripts/mutate.sh --at src/voices/lookup.cpp:93 --sanitizers address
#   bash scripts/mutate.sh --check-list      # where each entry of the list stands
#   bash scripts/mutate.sh --retry build/mutate/results.json   # an earlier run's survivors, against today's tests
# Mutates the last commit (--work-tree: the files as they are), in copies under
# build/mutate/ (or DIR); the work tree is never touched. Every survivor is
# tried again under AddressSanitizer (with LeakSanitizer) and, in src/engine/,
# ThreadSanitizer. Prints killed (and by which pass) / survived / listed /
# did-not-compile per file, every survivor with the list line it would need,
# and the stale entries of tests/mutation/equivalent.txt; exits 1 while any
# survivor is neither killed nor listed, or an entry is stale. Not part of CI:
# a whole run takes hours with 6 workers (see docs/reliability.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh native
command -v python3 >/dev/null || apt-get install -y -qq python3 >/dev/null
exec python3 scripts/mutate.py "$@"
