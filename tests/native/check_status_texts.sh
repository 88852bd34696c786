#!/usr/bin/env bash
# The integrator's header and guide say the same of every status code. Above
# each VORLIX_STATUS_* value the header says what the code means and, after
# "Host:", what the host should do; the guide's status table has a row for
# each code whose "What the host should do" cell is the header's text word
# for word, and whose "Meaning" cell begins with the header's meaning (the
# guide may go on to explain more). Markdown (backticks, bold, links) and
# line breaks do not count.
#   check_status_texts.sh HEADER GUIDE
set -euo pipefail

header=${1:?vorlix.h}
guide=${2:?integrating.md}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# From the header: "CODE<TAB>meaning<TAB>host" for every value of the status
# enum, from the comment lines right above it.
awk '
  /^enum VorlixStatus/ { inside = 1; next }
  inside && /^};/ { inside = 0 }
  !inside { next }
  /^ *\/\// {
    line = $0
    sub(/^ *\/\/ ?/, "", line)
    if (line ~ /^Host:/) { host_part = 1; sub(/^Host: */, "", line) }
    if (host_part) host = host " " line; else meaning = meaning " " line
    next
  }
  match($0, /VORLIX_STATUS_[A-Z_]+ *= *[0-9]+/) {
    value = substr($0, RSTART, RLENGTH)
    sub(/.*= */, "", value)
    print value "\t" meaning "\t" host
  }
  { meaning = ""; host = ""; host_part = 0 }' "$header" >"$work/header"

# From the guide: "CODE<TAB>meaning<TAB>host" for every row of the table
# under "### Status codes" (other tables have numbers in their first column
# too).
awk '
  /^#/ { inside = ($0 == "### Status codes"); next }
  inside && /^\| *[0-9]+ *\|/ {
    n = split($0, cell, "|")
    code = cell[2]
    gsub(/ /, "", code)
    print code "\t" cell[4] "\t" cell[5]
  }' "$guide" >"$work/guide"

# Markdown and spacing aside.
plain() {
  sed -E 's/\*\*//g; s/`//g; s/\[([^]]*)\]\([^)]*\)/\1/g; s/[[:space:]]+/ /g; s/^ //; s/ $//' <<<"$1"
}

problems=0
report() {
  printf '%s\n' "$@"
  problems=$((problems + 1))
}

[ -s "$work/header" ] || report "no status values found in the VorlixStatus enum of $header"
[ -s "$work/guide" ] || report "no status rows found under \"### Status codes\" in $guide"

while read -r code; do
  header_rows=$(awk -F'\t' -v c="$code" '$1 == c' "$work/header" | wc -l)
  guide_rows=$(awk -F'\t' -v c="$code" '$1 == c' "$work/guide" | wc -l)
  if [ "$header_rows" -eq 0 ]; then
    report "status $code: in the guide's table, but $header has no such status value"
    continue
  fi
  if [ "$guide_rows" -eq 0 ]; then
    report "status $code: in $header, but the guide's status table has no row for it"
    continue
  fi
  [ "$header_rows" -eq 1 ] || report "status $code: $header has $header_rows values for it"
  [ "$guide_rows" -eq 1 ] || report "status $code: the guide's status table has $guide_rows rows for it"

  IFS=$'\t' read -r _ header_meaning header_host < <(awk -F'\t' -v c="$code" '$1 == c' "$work/header") || true
  IFS=$'\t' read -r _ guide_meaning guide_host < <(awk -F'\t' -v c="$code" '$1 == c' "$work/guide") || true
  header_meaning=$(plain "$header_meaning")
  header_host=$(plain "$header_host")
  guide_meaning=$(plain "$guide_meaning")
  guide_host=$(plain "$guide_host")

  [ -n "$header_meaning" ] || report "status $code: $header says nothing of what it means"
  if [ -z "$header_host" ]; then
    report "status $code: $header has no \"Host:\" text for it"
  elif [ "$header_host" != "$guide_host" ]; then
    report "status $code: what the host should do differs" \
      "  header: $header_host" \
      "  guide:  $guide_host"
  fi
  if [ -n "$header_meaning" ] && [ "$guide_meaning" != "$header_meaning" ] &&
    [[ $guide_meaning != "$header_meaning "* ]]; then
    report "status $code: the guide's meaning does not begin with the header's" \
      "  header: $header_meaning" \
      "  guide:  $guide_meaning"
  fi
done < <(cut -f1 "$work/header" "$work/guide" | sort -nu)

if [ "$problems" -ne 0 ]; then
  echo "$problems difference(s) between the header ($header) and the guide ($guide) on status codes"
  exit 1
fi
echo "the header and the guide say the same of status $(cut -f1 "$work/header" | paste -sd, -)"
