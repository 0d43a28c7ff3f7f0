#!/usr/bin/env bash
# Builds the fuzz targets with clang 14, replays the seed corpus and the kept regression
# inputs, then fuzzes each target for a bounded time. Exits non-zero on any finding.
#
# Usage: fuzz/run.sh [build-dir]   (default build/fuzz; FUZZ_SECONDS per target, default 60)
# Installs nothing: libFuzzer's runtime comes with Debian's libclang-rt-14-dev.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
targets=(fuzz_line_reader fuzz_model_serial fuzz_fixed_fields fuzz_numeric_edit fuzz_scan fuzz_piece_scan)

fail() { echo "fuzz: $*" >&2; exit 1; }

command -v clang++-14 >/dev/null || fail "clang++-14 not found"
runtime="$(clang++-14 -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a"
[ -f "$runtime" ] || fail "libFuzzer runtime missing ($runtime): install libclang-rt-14-dev"
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || fail "FUZZ_SECONDS must be a positive integer"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++-14 </dev/null >/dev/null ||
  fail "configure failed"
cmake --build "$build" -j "$(nproc)" </dev/null >"$build/build.log" 2>&1 ||
  { tail -n 40 "$build/build.log" >&2; fail "build failed (log: $build/build.log)"; }
build="$(cd "$build" && pwd)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

mkdir -p "$build/logs"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# A report in a log fails the target even when the exit status does not say so.
has_report() {
  grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: (Address|Undefined|Leak)' "$1"
}

# The value of a libFuzzer final statistic from the log.
stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -n 1; }

status=0
for t in "${targets[@]}"; do
  inputs=("$here/corpus/$t")
  [ -d "$here/regressions/$t" ] && inputs+=("$here/regressions/$t")

  replay_log="$build/logs/$t.replay.log"
  replay="ok"
  if ! "$build/replay_$t" "${inputs[@]}" </dev/null >"$replay_log" 2>&1 || has_report "$replay_log"; then
    replay="FAILED"
    status=1
    tail -n 30 "$replay_log" >&2
  fi
  replayed="$(sed -n 's/^replay: \([0-9]*\) inputs ran$/\1/p' "$replay_log")"

  # New inputs go to a fresh directory; the seeds and the kept regressions are only read.
  out="$scratch/$t"
  artifacts="$build/artifacts/$t/"
  mkdir -p "$out" "$artifacts"
  fuzz_log="$build/logs/$t.fuzz.log"
  fuzz="ok"
  if ! "$build/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=9000 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$out" "${inputs[@]}" \
      </dev/null >"$fuzz_log" 2>&1 || has_report "$fuzz_log"; then
    fuzz="FAILED"
    status=1
    tail -n 40 "$fuzz_log" >&2
  fi
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$fuzz_log" | tail -n 1)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")"
  corp="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")"
  line="$(printf '%-18s replay %s (%s inputs)  fuzz %s  runs %s  exec/s %s  cov %s  ft %s  corpus %s' \
    "$t" "$replay" "${replayed:-?}" "$fuzz" "$(stat "$fuzz_log" number_of_executed_units)" \
    "$(stat "$fuzz_log" average_exec_per_sec)" "${cov:-?}" "${ft:-?}" "${corp:-?}")"
  [ "$fuzz" = "FAILED" ] && line+="  artifacts $artifacts"
  echo "$line"
done

if [ "$status" -eq 0 ]; then
  echo "fuzz: ${#targets[@]} targets clean, ${seconds} s each (logs in $build/logs)"
else
  echo "fuzz: FAILED (logs in $build/logs, inputs in $build/artifacts)"
fi
exit "$status"
