#!/usr/bin/env bash
# Whole-process benchmark: segdrms on all its threads and on one, beside the literal loop
# (segdrms_literal) on generated full-atom ensembles. Checks every table and progress output
# is identical to the literal loop's, and prints the machine, the kernel path, wall times,
# ratios, peak memory, and at N = 1000 the target for this core count and whether it holds.
#
#   cmake --workflow --preset bench && bench/whole_run.sh
#
# Usage: bench/whole_run.sh [BUILD_DIR] [N ...]   (default build/bench, N = 100 300 1000;
# N at most 1000: above it segdrms_literal runs the band kernel, not the literal loop).
# RUNS=k (default 5): runs of each segdrms setting, interleaved; the median is reported with
# the range in brackets. The literal loop runs once per N (about 20 s at N = 1000; it is
# single-threaded by nature). WORK=DIR puts the files there (default a new directory in
# /tmp). The input is read from the page cache (it has just been written), and every table
# is written as a new file. Prefix with taskset -c LIST to measure on fewer cores: the core
# count and the target follow the affinity mask.
set -euo pipefail
. "$(dirname "$0")/timing.sh"
build=${1:-build/bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 300 1000)
runs=${RUNS:-5}
tool=$build/segdrms
literal=$build/bench/segdrms_literal
gen=$build/bench/make_ensemble
setup=$build/bench/run_setup
for f in "$tool" "$literal" "$gen" "$setup"; do
  [ -x "$f" ] || { echo "missing $f: run 'cmake --workflow --preset bench' first" >&2; exit 1; }
done
for n in "${sizes[@]}"; do
  [ "$n" -ge 1 ] && [ "$n" -le 1000 ] || { echo "N must be 1..1000, not $n" >&2; exit 2; }
done
work=$(mktemp -d "${WORK:-/tmp}/whole_run.XXXXXX")
trap 'rm -rf "$work"' EXIT

cores=$(nproc)
read -r _ path _ threads _ < <("$setup")
read -r _ _ _ one_thread _ < <(SEGDRMS_THREADS=1 "$setup")
target=$((cores >= 12 ? 500 : 40 * cores))
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: $cores cores in the affinity mask ($(nproc --all) online), $model"
echo "kernel path: $path; threads: $threads by default, $one_thread with SEGDRMS_THREADS=1"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "segdrms: median of $runs runs [min-max]; literal loop: one run; ratio = literal / segdrms"

# Runs a command under /usr/bin/time into the table $work/out.tab (made anew) and the
# progress file $work/out.progress; prints "wall_seconds peak_kib".
measure() {
  local t0 t1
  rm -f "$work/out.tab"
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/time" "$@" >"$work/out.progress" 2>"$work/stderr" ||
    { echo "failed: $*" >&2; cat "$work/stderr" >&2; }
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" -v m="$(tail -1 "$work/time")" 'BEGIN { printf "%.4f %d\n", (b - a) / 1e9, m }'
}

# Whether the last run's table and progress equal the literal loop's.
same_as_literal() {
  cmp -s "$work/out.tab" "$work/literal.tab" && cmp -s "$work/out.progress" "$work/literal.progress"
}


mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

printf '\n%5s %24s %24s %9s %16s %9s %7s %8s %8s %8s %s\n' N "segdrms_s [range]" \
  "1-thread_s [range]" literal_s "ratio [range]" ratio_1t threads MiB MiB_1t MiB_lit tables
status=0
for n in "${sizes[@]}"; do
  "$gen" --models "$n" --residues 214 --seed 1 >"$work/in.pdb"
  read -r t_lit m_lit < <(measure "$literal" "$work/in.pdb" "$work/out.tab" "$n")
  mv "$work/out.tab" "$work/literal.tab"
  mv "$work/out.progress" "$work/literal.progress"
  same=identical
  : >"$work/fast.times"
  : >"$work/one.times"
  for ((r = 0; r < runs; r++)); do
    read -r t m_fast < <(measure "$tool" "$work/in.pdb" "$work/out.tab" "$n")
    echo "$t" >>"$work/fast.times"
    same_as_literal || same=DIFFERENT
    read -r t m_one < <(measure env SEGDRMS_THREADS=1 "$tool" "$work/in.pdb" "$work/out.tab" "$n")
    echo "$t" >>"$work/one.times"
    same_as_literal || same=DIFFERENT
  done
  read -r f_med f_min f_max < <(spread <"$work/fast.times")
  read -r o_med o_min o_max < <(spread <"$work/one.times")
  ratios=$(awk -v l="$t_lit" -v m="$f_med" -v lo="$f_max" -v hi="$f_min" -v o="$o_med" '
    BEGIN { printf "%.0f [%.0f-%.0f] %.1f %.1f", l / m, l / lo, l / hi, l / o, o / m }')
  read -r ratio ratio_range ratio_one speedup <<<"$ratios"
  printf '%5d %24s %24s %9.2f %16s %9s %7s %8s %8s %8s %s\n' "$n" \
    "$f_med [$f_min-$f_max]" "$o_med [$o_min-$o_max]" "$t_lit" "$ratio $ratio_range" \
    "$ratio_one" "$speedup" "$(mib "$m_fast")" "$(mib "$m_one")" "$(mib "$m_lit")" "$same"
  [ "$same" = identical ] || status=1
  if [ "$n" -eq 1000 ]; then
    rule="500 on 12 or more cores"
    [ "$cores" -ge 12 ] || rule="40 x $cores below 12 cores"
    verdict=holds
    [ "$ratio" -ge "$target" ] || verdict="does not hold"
    target_line="target at N = 1000 on $cores cores: ratio >= $target ($rule): $ratio, $verdict"
  fi
done
[ -z "${target_line:-}" ] || echo "$target_line"
exit "$status"
