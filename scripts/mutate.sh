#!/usr/bin/env bash
# Mutation testing of the driver (src/): see scripts/mutate.py --help.
#   bash scripts/mutate.sh [-j WORKERS] [--timeout S] [FILE...]
# Prints killed / survived / equivalent / did-not-compile per file and every
# survivor; exits 1 while any survivor is neither killed nor listed in
# tests/mutation/equivalent.txt. Not part of CI: it takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh native
command -v python3 >/dev/null || apt-get install -y -qq python3 >/dev/null
exec python3 scripts/mutate.py "$@"
