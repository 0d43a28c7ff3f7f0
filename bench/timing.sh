# Timing helpers shared by the benchmark scripts (sourced, not run).

# seconds COMMAND...: the wall time of the command in seconds, its standard output discarded.
seconds() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}

# spread [DIGITS]: "median min max" of the numbers on standard input (default 4 decimals).
spread() {
  sort -g | awk -v d="${1:-4}" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    f = "%." d "f %." d "f %." d "f\n"
    printf f, m, v[1], v[NR] }'
}
