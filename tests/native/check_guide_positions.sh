#!/usr/bin/env bash
# The integrator's guide lists the table positions as the code defines them:
# every position once, in order, under the name of the host-side position
# list and with the declaration of the interface class at that place; and
# the position constants of its examples are the table's.
#   check_guide_positions.sh GUIDE SLOTS_HEADER INTERFACE_HEADER
set -euo pipefail

guide=${1:?integrating.md}
slots=${2:?table_slots.h}
interface=${3:?tts_interface.h}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# From the guide: "| N | `Name` | `declaration` | ..." rows of the positions
# section only (other tables have numbers in their first column too).
awk '
  /^## / { inside = ($0 == "## The 60 positions") ; next }
  inside && /^\| [0-9]+ \| `/ {
    n = split($0, cell, "|")
    pos = cell[2]; name = cell[3]; decl = cell[4]
    gsub(/[ `]/, "", pos); gsub(/[ `]/, "", name)
    gsub(/^ *`|` *$/, "", decl)
    print pos "\t" name "\t" decl
  }' "$guide" >"$work/guide"

# From the position list: "kName = N," (kSlotCount is the count).
sed -nE 's/^ *k([A-Za-z0-9]+) = ([0-9]+),.*/\2\t\1/p' "$slots" | grep -v $'\tSlotCount$' >"$work/slots" || true
count=$(sed -nE 's/^ *kSlotCount = ([0-9]+),.*/\1/p' "$slots")
[ -n "$count" ] || { echo "no kSlotCount in $slots"; exit 1; }

# From the interface class: its virtual functions in declaration order.
sed -nE 's/^ *virtual (.*[^ ]) *(= *0)? *;.*/\1/p' "$interface" | sed -E 's/ *= *0$//' >"$work/decls"

problems=0
report() {
  echo "$*"
  problems=$((problems + 1))
}

[ "$(wc -l <"$work/guide")" -eq "$count" ] ||
  report "the guide lists $(wc -l <"$work/guide") positions; the table has $count"
[ "$(wc -l <"$work/slots")" -eq "$count" ] || report "$slots names $(wc -l <"$work/slots") positions for $count"
[ "$(wc -l <"$work/decls")" -eq "$count" ] || report "$interface declares $(wc -l <"$work/decls") virtual functions for $count"

normal() { tr -s ' ' <<<"$1" | sed -E 's/ *([(),*]) */\1/g'; }

for ((i = 0; i < count; i++)); do
  row=$(sed -n "$((i + 1))p" "$work/guide")
  IFS=$'\t' read -r pos name decl <<<"$row" || true
  slot=$(awk -F'\t' -v p="$i" '$1 == p { print $2 }' "$work/slots")
  want=$(sed -n "$((i + 1))p" "$work/decls")
  [ "$pos" = "$i" ] || report "row $((i + 1)) of the guide is position '$pos', expected $i"
  [ -n "$slot" ] || report "$slots has no name for position $i"
  [ "$name" = "$slot" ] || report "position $i: the guide says '$name', $slots says '$slot'"
  [ "$(normal "$decl")" = "$(normal "$want")" ] ||
    report "position $i: the guide declares '$decl', $interface declares '$want'"
done

# Position names the guide's examples define ("kName = N") are the table's.
while read -r name pos; do
  slot=$(awk -F'\t' -v n="$name" '$2 == n { print $1 }' "$work/slots")
  [ "$slot" = "$pos" ] || report "the guide's example puts k$name at $pos; $slots has ${slot:-no such position}"
done < <(grep -oE '\bk[A-Z][A-Za-z0-9]* = [0-9]+' "$guide" | sed -E 's/^k([A-Za-z0-9]+) = ([0-9]+)$/\1 \2/' | sort -u)

if [ "$problems" -ne 0 ]; then
  echo "$problems difference(s) between the guide and the code"
  exit 1
fi
echo "the guide lists all $count positions as the code defines them"
