#!/usr/bin/env bash
# A large run beside the file system's own write speed: segdrms on a generated CA-only
# ensemble of 10,000 models (about 170 MB in, a 2.5 GB table), and dd writing as many bytes
# in 1 MiB blocks into the same directory, one after the other in each round. Prints the
# machine, the kernel path, both times, their ratio, the peak memory of segdrms, and the
# targets on 12 or more cores: whole run <= 3 x dd (warm), peak <= 700 MB. Removes its files.
#
#   cmake --workflow --preset bench && bench/large_run.sh
#
# Usage: bench/large_run.sh [BUILD_DIR] [N]   (default build/bench, N = 10000)
# RUNS=k (default 3): rounds; medians are reported with the range in brackets (the ratio's
# range from the rounds' own ratios). WORK=DIR: the directory of the input, the table and
# dd's file (default a new directory in /tmp); it needs room for the input and twice the
# table, checked first.
#
# Neither run syncs by default: segdrms does not fsync, so both leave their bytes in the
# page cache, as a user's run does; before each run the file system is synced and the
# earlier files are removed, so no run starts with dirty pages of ours. FSYNC=1 makes both
# end with their file on the disk instead (dd conv=fsync; segdrms, then sync TABLE, inside
# the timing).
#
# Each round measures both in two states of the memory, since on a virtual machine that
# hands freed memory back to its host (free page reporting), pages not touched for a few
# seconds are faulted in again from the host, which can make a page-cache write many times
# slower:
#   cold  after a pause of COLD_PAUSE seconds (default 10) with the memory freed;
#   warm  right after writing and removing a file of the table's size plus 512 MiB, so the
#         run reuses pages just freed, as on a machine whose free memory stays its own.
set -euo pipefail
build=${1:-build/bench}
n=${2:-10000}
runs=${RUNS:-3}
pause=${COLD_PAUSE:-10}
fsync=${FSYNC:-0}
tool=$build/segdrms
gen=$build/bench/make_ensemble
setup=$build/bench/run_setup
for f in "$tool" "$gen" "$setup"; do
  [ -x "$f" ] || { echo "missing $f: run 'cmake --workflow --preset bench' first" >&2; exit 1; }
done
work=$(mktemp -d "${WORK:-/tmp}/large_run.XXXXXX")
trap 'rm -rf "$work"' EXIT

table_bytes=$((n * n * 25))
input_bytes=$((n * 17600 + 1000000)) # about 17.6 kB a CA-only model of 214 residues
mib_blocks=$(((table_bytes + 1048575) / 1048576))
need=$((2 * table_bytes + 536870912 + input_bytes))
avail=$(df --output=avail -B1 "$work" | tail -1)
df -h "$work" | tail -1 | awk '{ print "file system: " $1 " on " $6 ", " $4 " free of " $2 }'
if [ "$avail" -lt "$need" ]; then
  echo "not enough room in $work: $need bytes needed, $avail free" >&2
  exit 1
fi

cores=$(nproc)
read -r _ path _ threads _ < <("$setup")
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: $cores cores in the affinity mask ($(nproc --all) online), $model"
echo "kernel path: $path; threads: $threads"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$fsync" = 1 ]; then
  echo "both runs end with their file synced to the disk (dd conv=fsync; segdrms, then sync TABLE)"
else
  echo "neither run syncs: both end with their bytes in the page cache"
fi

"$gen" --models "$n" --residues 214 --ca-only --seed 1 >"$work/in.pdb"
echo "input: $(stat -c %s "$work/in.pdb") bytes; table: $table_bytes bytes; dd: $mib_blocks x 1 MiB"

# Seconds since the epoch, to the nanosecond.
now() { date +%s.%N; }

clean() {
  rm -f "$work/out.tab" "$work/dd.out" "$work/warm.out"
  sync -f "$work"
}

# Readies the memory for a run in state $1 (cold or warm).
prepare() {
  clean
  if [ "$1" = cold ]; then
    sleep "$pause"
  else
    dd if=/dev/zero of="$work/warm.out" bs=1M count=$((mib_blocks + 512)) status=none
    rm -f "$work/warm.out"
  fi
}

run_dd() {
  if [ "$fsync" = 1 ]; then
    dd if=/dev/zero of="$work/dd.out" bs=1M count="$mib_blocks" conv=fsync status=none
  else
    dd if=/dev/zero of="$work/dd.out" bs=1M count="$mib_blocks" status=none
  fi
}

run_tool() {
  /usr/bin/time -f '%M' -o "$work/time" "$tool" "$work/in.pdb" "$work/out.tab" "$n" \
    >"$work/progress" 2>"$work/stderr"
  if [ "$fsync" = 1 ]; then sync "$work/out.tab"; fi
}

states=(cold warm)
for s in "${states[@]}"; do : >"$work/$s.dd" && : >"$work/$s.tool" && : >"$work/$s.ratio"; done
peak=0
status=0
for ((r = 1; r <= runs; r++)); do
  for s in "${states[@]}"; do
    prepare "$s"
    t0=$(now)
    run_dd
    t1=$(now)
    prepare "$s"
    t2=$(now)
    run_tool
    t3=$(now)
    kib=$(tail -1 "$work/time")
    if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
    if [ "$(stat -c %s "$work/out.tab")" -ne "$table_bytes" ] ||
      [ "$(wc -l <"$work/progress")" -ne "$n" ] || [ -s "$work/stderr" ]; then
      echo "round $r: the table, the progress lines or standard error are not as expected" >&2
      status=1
    fi
    awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v f="$work/$s" -v r="$r" -v s="$s" 'BEGIN {
      printf "%.3f\n", b - a >>(f ".dd"); printf "%.3f\n", d - c >>(f ".tool")
      printf "%.2f\n", (d - c) / (b - a) >>(f ".ratio")
      printf "round %d, %s: dd %.3f s, segdrms %.3f s, ratio %.2f\n", r, s, b - a, d - c, (d - c) / (b - a) }'
  done
done
clean

# "median min max" of the numbers in a file.
spread() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR] }'
}
echo "N = $n, median of $runs rounds [range]:"
for s in "${states[@]}"; do
  read -r d_med d_min d_max < <(spread "$work/$s.dd")
  read -r t_med t_min t_max < <(spread "$work/$s.tool")
  read -r q_med q_min q_max < <(spread "$work/$s.ratio")
  if [ "$cores" -ge 12 ]; then
    verdict=$(awk -v q="$q_med" 'BEGIN { print (q <= 3 ? "holds" : "does not hold") }')
  else
    verdict="no time target below 12 cores"
  fi
  printf '  %s: dd %s s [%s-%s], segdrms %s s [%s-%s], ratio %s [%s-%s]; <= 3 x dd: %s\n' \
    "$s" "$d_med" "$d_min" "$d_max" "$t_med" "$t_min" "$t_max" "$q_med" "$q_min" "$q_max" "$verdict"
done
peak_mb=$(awk -v k="$peak" 'BEGIN { printf "%.0f", k * 1024 / 1e6 }')
verdict=$([ "$peak_mb" -le 700 ] && echo holds || echo "does not hold")
echo "  peak memory of segdrms: $peak_mb MB ($peak KiB); <= 700 MB: $verdict"
exit "$status"
