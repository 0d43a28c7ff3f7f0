#!/usr/bin/env bash
# Whole-run comparison with the peer a user scripts today: bench/numpy_peer.py (numpy and
# scipy's pdist, Debian's packages, /usr/bin/python3) beside segdrms on generated full-atom
# ensembles. Prints the machine, the kernel path, both wall times, the ratio, peak memory,
# and how many table lines differ (pdist sums in another order, so a value may differ in the
# last digit; the serial columns must agree).
#
#   cmake --workflow --preset bench && bench/peer_run.sh
#
# Usage: bench/peer_run.sh [BUILD_DIR] [N ...]   (default build/bench, N = 1000 3000)
# RUNS=k (default 5) runs of segdrms, PEER_RUNS=k (default 3) of the peer, interleaved;
# medians with the range in brackets. WORK=DIR puts the files there (default a new
# directory in /tmp). OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are removed from the peer's
# environment only, so a current numpy runs its own kernels; pdist itself calls no BLAS
# and runs on one thread.
set -euo pipefail
build=${1:-build/bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 3000)
runs=${RUNS:-5}
peer_runs=${PEER_RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
tool=$build/segdrms
gen=$build/bench/make_ensemble
setup=$build/bench/run_setup
for f in "$tool" "$gen" "$setup"; do
  [ -x "$f" ] || { echo "missing $f: run 'cmake --workflow --preset bench' first" >&2; exit 1; }
done
peer=(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 "$here/numpy_peer.py")
"${peer[@]:0:6}" -c 'import numpy, scipy' ||
  { echo "the peer needs Debian's python3-numpy and python3-scipy" >&2; exit 1; }
work=$(mktemp -d "${WORK:-/tmp}/peer_run.XXXXXX")
trap 'rm -rf "$work"' EXIT

cores=$(nproc)
read -r _ path _ threads _ < <("$setup")
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
versions=$("${peer[@]:0:6}" -c 'import numpy, scipy; print("numpy", numpy.__version__, "scipy", scipy.__version__)')
echo "machine: $cores cores in the affinity mask ($(nproc --all) online), $model"
echo "kernel path: $path; threads: $threads; peer: $versions, one thread (pdist)"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "segdrms: median of $runs runs, peer: median of $peer_runs [min-max]; ratio = peer / segdrms"

# Runs a command under /usr/bin/time into a new table $2; prints "wall_seconds peak_kib".
measure() {
  local t0 t1 table=$1
  shift
  rm -f "$table"
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "failed: $*" >&2; cat "$work/stderr" >&2; }
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" -v m="$(tail -1 "$work/time")" 'BEGIN { printf "%.4f %d\n", (b - a) / 1e9, m }'
}

spread() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

printf '\n%5s %22s %22s %16s %8s %8s %s\n' N "segdrms_s [range]" "peer_s [range]" \
  "ratio [range]" MiB peer_MiB "lines differing (max, in the last digit)"
status=0
for n in "${sizes[@]}"; do
  "$gen" --models "$n" --residues 214 --seed 1 >"$work/in.pdb"
  : >"$work/tool.times"
  : >"$work/peer.times"
  for ((r = 0; r < runs || r < peer_runs; r++)); do
    if ((r < runs)); then
      read -r t m_tool < <(measure "$work/tool.tab" "$tool" "$work/in.pdb" "$work/tool.tab" "$n")
      echo "$t" >>"$work/tool.times"
    fi
    if ((r < peer_runs)); then
      read -r t m_peer < <(measure "$work/peer.tab" "${peer[@]}" "$work/in.pdb" "$work/peer.tab" "$n")
      echo "$t" >>"$work/peer.times"
      phases=$(cat "$work/stderr")
    fi
  done
  read -r s_med s_min s_max < <(spread "$work/tool.times")
  read -r p_med p_min p_max < <(spread "$work/peer.times")
  ratio=$(awk -v p="$p_med" -v s="$s_med" -v a="$p_min" -v b="$s_max" -v c="$p_max" -v d="$s_min" \
    'BEGIN { printf "%.1f [%.1f-%.1f]", p / s, a / b, c / d }')
  differ=$(paste -d' ' "$work/tool.tab" "$work/peer.tab" | awk '
    $1 != $4 || $2 != $5 { wrong++ }
    $3 != $6 { d++; x = ($3 - $6) * 1e6; if (x < 0) x = -x; if (x > m) m = x }
    END { printf "%d of %d (%.0f)%s", d, NR, m, wrong ? ", SERIALS DIFFER" : "" }')
  case $differ in *DIFFER*) status=1 ;; esac
  [ "$(wc -l <"$work/peer.tab")" -eq $((n * n)) ] || status=1
  printf '%5d %22s %22s %16s %8.1f %8.1f %s\n' "$n" "$s_med [$s_min-$s_max]" \
    "$p_med [$p_min-$p_max]" "$ratio" "$(awk -v k="$m_tool" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$m_peer" 'BEGIN { print k / 1024 }')" "$differ"
  echo "      last $phases"
done
exit "$status"
