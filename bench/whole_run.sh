#!/usr/bin/env bash
# Whole-process benchmark: segdrms beside the literal loop on generated full-atom
# ensembles. Checks the tables are identical and prints wall times, ratios and peak memory.
# Usage: bench/whole_run.sh [BUILD_DIR] [N ...]   (default build/bench, N = 100 300 1000)
set -euo pipefail
build=${1:-build/bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 300 1000)
tool=$build/segdrms
literal=$build/bench/segdrms_literal
gen=$build/bench/make_ensemble
for f in "$tool" "$literal" "$gen"; do
  [ -x "$f" ] || { echo "missing $f: run 'cmake --workflow --preset bench' first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command under /usr/bin/time; prints "wall_seconds peak_kib".
measure() {
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/time" "$@" >"$work/progress" 2>"$work/stderr"
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" -v m="$(cat "$work/time")" 'BEGIN { printf "%.3f %d\n", (b - a) / 1e9, m }'
}

printf '%6s %12s %12s %9s %12s %12s %s\n' N segdrms_s literal_s ratio segdrms_MiB literal_MiB tables
for n in "${sizes[@]}"; do
  "$gen" --models "$n" --residues 214 --seed 1 >"$work/in.pdb"
  read -r t_fast m_fast < <(measure "$tool" "$work/in.pdb" "$work/fast.tab" "$n")
  cp "$work/progress" "$work/fast.progress"
  read -r t_lit m_lit < <(measure "$literal" "$work/in.pdb" "$work/literal.tab" "$n")
  same=identical
  cmp -s "$work/fast.tab" "$work/literal.tab" || same=DIFFERENT
  cmp -s "$work/fast.progress" "$work/progress" || same=DIFFERENT
  ratio=$(awk -v a="$t_lit" -v b="$t_fast" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
  printf '%6d %12s %12s %9s %12.1f %12.1f %s\n' "$n" "$t_fast" "$t_lit" "$ratio" \
    "$(awk -v k="$m_fast" 'BEGIN{print k/1024}')" "$(awk -v k="$m_lit" 'BEGIN{print k/1024}')" "$same"
  [ "$same" = identical ] || exit 1
done
