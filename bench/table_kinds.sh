#!/usr/bin/env bash
# The table on every kind of file, beside a regular file: the null device, and a FIFO read
# by gzip -1 (beside a run into a file plus gzip -1 of that file), with the write calls that
# carry the table into a regular file (strace). Every table's bytes are checked.
#
#   cmake --workflow --preset bench && bench/table_kinds.sh
#
# Usage: bench/table_kinds.sh [BUILD_DIR] [N]   (default build/bench, N = 1000 full atom).
# RUNS=k (default 7): rounds, each kind in turn; medians with ranges.
set -euo pipefail
. "$(dirname "$0")/timing.sh"
build=${1:-build/bench}
n=${2:-1000}
runs=${RUNS:-7}
tool=$build/segdrms
gen=$build/bench/make_ensemble
for f in "$tool" "$gen"; do
  [ -x "$f" ] || { echo "missing $f: run 'cmake --workflow --preset bench' first" >&2; exit 1; }
done
work=$(mktemp -d "${WORK:-/tmp}/table_kinds.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$gen" --models "$n" --residues 214 --seed 1 >"$work/in.pdb"
"$tool" "$work/in.pdb" "$work/ref.tab" "$n" >/dev/null
mkfifo "$work/t.fifo"

echo "machine: $(nproc) cores in the affinity mask; date $(date -u '+%Y-%m-%d %H:%M UTC');" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
to_file() { rm -f "$work/out.tab"; "$tool" "$work/in.pdb" "$work/out.tab" "$n"; }
to_null() { "$tool" "$work/in.pdb" /dev/null "$n"; }
to_gzip() {
  gzip -1 <"$work/t.fifo" >"$work/out.gz" &
  "$tool" "$work/in.pdb" "$work/t.fifo" "$n"
  wait
}
gzip_alone() { gzip -1 <"$work/ref.tab" >"$work/alone.gz"; }

for k in file null gzip alone; do : >"$work/$k"; done
for ((r = 0; r < runs; ++r)); do
  seconds to_file >>"$work/file"
  cmp -s "$work/out.tab" "$work/ref.tab" || { echo "the file's table differs" >&2; exit 1; }
  seconds to_null >>"$work/null"
  seconds to_gzip >>"$work/gzip"
  gzip -dc "$work/out.gz" | cmp -s - "$work/ref.tab" || { echo "the FIFO's table differs" >&2; exit 1; }
  seconds gzip_alone >>"$work/alone"
done
read -r fm fl fh < <(spread <"$work/file")
read -r nm nl nh < <(spread <"$work/null")
read -r gm gl gh < <(spread <"$work/gzip")
read -r am al ah < <(spread <"$work/alone")
printf '\n%-40s %8s [%s-%s]\n' "table into a new regular file" "$fm" "$fl" "$fh"
printf '%-40s %8s [%s-%s]  %s x the file (target <= 1.2)\n' "table into /dev/null" "$nm" "$nl" \
  "$nh" "$(awk -v a="$nm" -v b="$fm" 'BEGIN { printf "%.2f", a / b }')"
printf '%-40s %8s [%s-%s]\n' "gzip -1 of the table file alone" "$am" "$al" "$ah"
printf '%-40s %8s [%s-%s]  %s x (file + gzip alone) (target <= 1.1)\n' \
  "table into a FIFO read by gzip -1" "$gm" "$gl" "$gh" \
  "$(awk -v a="$gm" -v b="$fm" -v c="$am" 'BEGIN { printf "%.2f", a / (b + c) }')"
if command -v strace >/dev/null; then
  rm -f "$work/out.tab"
  strace -f -qq -e trace=write -o "$work/trace" "$tool" "$work/in.pdb" "$work/out.tab" "$n" >/dev/null
  fd=$(strace -qq -e trace=openat "$tool" "$work/in.pdb" "$work/o2.tab" 0 2>&1 >/dev/null |
    sed -n 's/.*o2\.tab".* = \([0-9]*\)$/\1/p')
  calls=$(grep -c "write($fd," "$work/trace" || true)
  echo "write calls carrying the table into a regular file: $calls (target <= 64)"
fi
