#!/usr/bin/env bash
# The threaded kernel judged against the machine rather than an ideal: as many one-thread
# kernel processes as there are cores, run at once (their summed throughput is what the
# cores, caches and memory give independent work), beside the threaded kernel of one
# process, at 1000 models (the whole triangle) and 10,000 (two bands of 256 rows). Prints
# both throughputs in pair terms per nanosecond, their ratio and the target (>= 0.9).
#
#   cmake --workflow --preset bench && bench/kernel_scaling.sh
#
# Usage: bench/kernel_scaling.sh [BUILD_DIR]   (default build/bench). ROUNDS=k (default 3):
# rounds, each the independent processes and then the threaded kernel; medians with ranges.
# The 10,000-model runs need the distance table of 10,000 models in every process (358 MB
# each); PROCS=k runs k processes at once instead of one per core.
set -euo pipefail
. "$(dirname "$0")/timing.sh"
build=${1:-build/bench}
bench=$build/bench/bench_kernel
setup=$build/bench/run_setup
[ -x "$bench" ] || { echo "missing $bench: run 'cmake --workflow --preset bench' first" >&2; exit 1; }
rounds=${ROUNDS:-3}
cores=$(nproc)
procs=${PROCS:-$cores}
read -r _ path _ threads _ < <("$setup")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "machine: $cores cores in the affinity mask; kernel path $path; $threads threads;" \
  "$procs independent processes"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# The named counter of the one benchmark a filter selects, from the CSV report.
counter() {  # counter FILTER NAME
  "$bench" --benchmark_filter="$1" --benchmark_format=csv 2>/dev/null | awk -F, -v name="$2" '
    NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "\"" name "\"" || $i == name) c = i; next }
    c { print $c; exit }'
}

# Summed terms per ns of $procs one-thread processes of the benchmark, started together.
together() {  # together FILTER
  local k
  for ((k = 0; k < procs; ++k)); do
    counter "$1" terms_per_ns >"$work/p$k" &
  done
  wait
  cat "$work"/p* | awk '{ s += $1 } END { printf "%.2f\n", s }'
  rm -f "$work"/p*
}


printf '\n%7s %30s %30s %18s\n' models "independent terms/ns [range]" "threaded terms/ns [range]" \
  "ratio (>= 0.9)"
for n in 1000 10000; do
  if [ "$n" -eq 1000 ]; then
    one="^matrix/$path/1000/"
    all="^scaling/$path/1000/"
  else
    one="^bands/$path/10000/"
    all="^scaling/$path/10000/"
  fi
  : >"$work/ind"
  : >"$work/thr"
  for ((r = 0; r < rounds; ++r)); do
    together "$one" >>"$work/ind"
    counter "$all" terms_per_ns_all >>"$work/thr"
  done
  read -r im il ih < <(spread 2 <"$work/ind")
  read -r tm tl th < <(spread 2 <"$work/thr")
  ratio=$(awk -v t="$tm" -v i="$im" 'BEGIN { printf "%.2f", t / i }')
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.9 ? "holds" : "does not hold") }')
  printf '%7d %12s [%7s-%7s] %12s [%7s-%7s] %8s %s\n' "$n" "$im" "$il" "$ih" "$tm" "$tl" "$th" \
    "$ratio" "$verdict"
done
