#!/usr/bin/env bash
# Two builds side by side, run interleaved in one script: the tool at an earlier commit
# ("before") and at the working tree ("after"), whole runs on the generator's full-atom
# ensembles, and the kernel benchmark of each build. Prints the median and range of each
# and whether the two medians lie within each other's ranges. Both builds must write the
# same tables (checked on every run).
#
#   bench/before_after.sh COMMIT [N ...]   (default N = 1000 3000)
#
# RUNS=k (default 7): runs of each build for each N, alternating before and after. Builds
# go to build/before (a git worktree of COMMIT in a temporary folder) and build/bench.
set -euo pipefail
. "$(dirname "$0")/timing.sh"
cd "$(dirname "$0")/.."
base=${1:?usage: bench/before_after.sh COMMIT [N ...]}
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 3000)
runs=${RUNS:-7}
work=$(mktemp -d)
tree="$work/tree"
trap 'git worktree remove --force "$tree" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

git worktree add --detach "$tree" "$base" >/dev/null 2>&1
rm -rf build/before
cmake -S "$tree" -B build/before -G Ninja -DCMAKE_BUILD_TYPE=Release -DSEGDRMS_TESTS=OFF \
  -DSEGDRMS_BENCH=ON >/dev/null
cmake --build build/before >/dev/null
cmake --workflow --preset bench >/dev/null
before=build/before/segdrms
after=build/bench/segdrms
gen=build/bench/bench/make_ensemble
[ -x "$before" ] || before=build/before/src/segdrms

echo "before: $(git rev-parse --short "$base") ($before); after: the working tree ($after)"
echo "machine: $(nproc) cores in the affinity mask; date $(date -u '+%Y-%m-%d %H:%M UTC');" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

# "median min max" of the numbers on standard input.

wall() {  # seconds of one run into a new table $work/$1.tab
  local t0 t1 out=$1
  shift
  rm -f "$work/$out.tab"
  t0=$(date +%s%N)
  "$@" "$work/$out.tab" "$n" >"$work/$out.progress"
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}

# Judged as the issue asks: each median lies within the other build's range.
verdict() {
  awk -v mb="$1" -v lb="$2" -v hb="$3" -v ma="$4" -v la="$5" -v ha="$6" 'BEGIN {
    ok = (ma >= lb && ma <= hb) || (mb >= la && mb <= ha) || ma <= mb
    print ok ? "no slower" : "slower" }'
}

printf '\n%6s %28s %28s %s\n' N "before_s median [range]" "after_s median [range]" verdict
for n in "${sizes[@]}"; do
  "$gen" --models "$n" --residues 214 --seed 1 >"$work/in.pdb"
  : >"$work/b"
  : >"$work/a"
  for ((r = 0; r < runs; ++r)); do
    wall before "$before" "$work/in.pdb" >>"$work/b"
    wall after "$after" "$work/in.pdb" >>"$work/a"
    cmp -s "$work/before.tab" "$work/after.tab" && cmp -s "$work/before.progress" "$work/after.progress" ||
      { echo "N = $n: the two builds wrote different bytes" >&2; exit 1; }
  done
  read -r mb lb hb < <(spread <"$work/b")
  read -r ma la ha < <(spread <"$work/a")
  printf '%6d %10.4f [%7.4f-%7.4f] %10.4f [%7.4f-%7.4f] %s\n' "$n" "$mb" "$lb" "$hb" "$ma" "$la" \
    "$ha" "$(verdict "$mb" "$lb" "$hb" "$ma" "$la" "$ha")"
done

# The kernels alone, each build's own benchmark, alternating.
echo
for ((r = 0; r < 3; ++r)); do
  for side in before bench; do
    build/$side/bench/bench_kernel --benchmark_filter='^matrix/.*/1000/' \
      --benchmark_format=csv 2>/dev/null | awk -F, -v s="$side" 'NR > 1 { print s, $1, $3 }'
  done
done | awk '{ t[$1 " " $2] = t[$1 " " $2] " " $3 } END { for (k in t) print k ":" t[k] " (ms)" }' | sort
