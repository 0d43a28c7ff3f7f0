#!/usr/bin/env bash
# segdrms beside the floor of its job, measured in the same run: what no implementation can
# avoid. The floor is reading the input (cat INPUT > /dev/null, from the page cache), writing
# the table's bytes (dd bs=1M of as many bytes into a new file in the same directory), and
# the kernel's pair terms of one triangle on one thread (bench_kernel's one-thread rate)
# divided by the thread count. Prints segdrms's whole run as a multiple of that floor, and
# beside the literal loop when LITERAL=1 (N at most 1000).
#
#   cmake --workflow --preset bench && bench/floor.sh
#
# Usage: bench/floor.sh [BUILD_DIR] [N] [ca-only]   (default build/bench, N = 1000, full
# atom). RUNS=k (default 7): rounds of cat, dd and segdrms in turn; medians with ranges.
# WORK=DIR puts the files there (default a new directory in /tmp).
set -euo pipefail
. "$(dirname "$0")/timing.sh"
build=${1:-build/bench}
n=${2:-1000}
kind=${3:-full}
runs=${RUNS:-7}
tool=$build/segdrms
gen=$build/bench/make_ensemble
bench=$build/bench/bench_kernel
setup=$build/bench/run_setup
literal=$build/bench/segdrms_literal
for f in "$tool" "$gen" "$bench" "$setup"; do
  [ -x "$f" ] || { echo "missing $f: run 'cmake --workflow --preset bench' first" >&2; exit 1; }
done
work=$(mktemp -d "${WORK:-/tmp}/floor.XXXXXX")
trap 'rm -rf "$work"' EXIT
read -r _ path _ threads _ < <("$setup")
flags=(--models "$n" --residues 214 --seed 1)
[ "$kind" = ca-only ] && flags+=(--ca-only)
"$gen" "${flags[@]}" >"$work/in.pdb"
table_bytes=$((n * n * 25))

echo "machine: $(nproc) cores in the affinity mask; kernel path $path; $threads threads"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "input: $n $kind models, $(stat -c %s "$work/in.pdb") bytes; table: $table_bytes bytes"

new_table() { rm -f "$work/out.tab"; "$tool" "$work/in.pdb" "$work/out.tab" "$n"; }
new_dd() {
  rm -f "$work/dd.out"
  dd if=/dev/zero of="$work/dd.out" bs=1M count="$table_bytes" iflag=count_bytes status=none
}

: >"$work/read"
: >"$work/write"
: >"$work/tool"
for ((r = 0; r < runs; ++r)); do
  seconds cat "$work/in.pdb" >>"$work/read"
  seconds new_dd >>"$work/write"
  seconds new_table >>"$work/tool"
done
rm -f "$work/dd.out"
# One thread's rate over the triangle of 1000 models, in pair terms per nanosecond.
rate=$("$bench" --benchmark_filter="^matrix/$path/1000/" --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i ~ /terms_per_ns/) c = i; next } c { print $c }')
kernel=$(awk -v n="$n" -v r="$rate" -v t="$threads" 'BEGIN { printf "%.4f\n", n * (n + 1) / 2 * 4480 / r / t * 1e-9 }')

read -r rm_ rl rh < <(spread <"$work/read")
read -r wm wl wh < <(spread <"$work/write")
read -r tm tl th < <(spread <"$work/tool")
floor=$(awk -v a="$rm_" -v b="$wm" -v c="$kernel" 'BEGIN { printf "%.4f", a + b + c }')
printf '\n%-34s %8s  [%s-%s]\n' "read the input (cat)" "$rm_" "$rl" "$rh"
printf '%-34s %8s  [%s-%s]\n' "write the table's bytes (dd bs=1M)" "$wm" "$wl" "$wh"
printf '%-34s %8s  (%s terms/ns on one thread, / %s)\n' "kernel terms / threads" "$kernel" "$rate" \
  "$threads"
printf '%-34s %8s\n' "floor" "$floor"
printf '%-34s %8s  [%s-%s]\n' "segdrms, whole run" "$tm" "$tl" "$th"
ratio=$(awk -v t="$tm" -v f="$floor" 'BEGIN { printf "%.2f", t / f }')
echo "segdrms / floor: $ratio ($(awk -v r="$ratio" 'BEGIN { print (r <= 1.0 ? "no slower than the floor" : "slower than the floor") }'))"
if [ "${LITERAL:-0}" = 1 ] && [ "$n" -le 1000 ] && [ -x "$literal" ]; then
  lit=$(seconds "$literal" "$work/in.pdb" "$work/lit.tab" "$n")
  cmp -s "$work/lit.tab" "$work/out.tab" || echo "the literal loop's table differs!"
  echo "literal loop: $lit s; literal / segdrms: $(awk -v l="$lit" -v t="$tm" 'BEGIN { printf "%.0f", l / t }')"
fi
