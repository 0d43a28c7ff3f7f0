#!/usr/bin/env bash
# The state of the core lives in objects the run owns and passes down: at most a handful of
# mutable objects at namespace scope (or function-local statics) remain in its object files,
# each named in src/README.md. Lists them from objdump -t (sections .bss, .data, .data.rel,
# .tbss, .tdata; guard variables do not count) and fails above the limit or on one the
# README does not name.
# Usage: tests/globals_check.sh LIMIT README OBJECT...
#        tests/globals_check.sh --self-test   (a planted object file must fail the check)
set -u
if [ "${1:-}" = "--self-test" ]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  cat >"$dir/planted.cpp" <<'CPP'
int counter = 1;
static double kept[4];
int next() { static int calls = 0; kept[0] += 1.0; return ++calls + counter; }
thread_local int per_thread;
CPP
  c++ -O0 -c "$dir/planted.cpp" -o "$dir/planted.o" || { echo "cannot compile the planted file"; exit 1; }
  printf '`counter`\n' >"$dir/README.md"
  out=$(bash "$0" 1 "$dir/README.md" "$dir/planted.o") && { echo "the check passed 4 planted objects"; exit 1; }
  for name in counter kept "next()::calls" per_thread; do
    grep -q "$name" <<<"$out" || { echo "the check did not list $name:"; echo "$out"; exit 1; }
  done
  echo "the check lists the planted objects and fails above the limit"
  exit 0
fi
limit=$1
readme=$2
shift 2
command -v objdump >/dev/null || { echo "objdump not found (Debian package binutils)"; exit 1; }

names=$(for o in "$@"; do
  # "VALUE FLAGS SECTION<TAB>SIZE NAME"; section symbols are named after their section, and
  # the sanitizers' own objects (__odr_asan..., __asan...) are theirs, not the tool's.
  objdump -t "$o" | awk -F'\t' '{ n = split($1, f, " "); section = f[n]; split($2, r, " ") }
    (section == ".bss" || section == ".data" || section == ".data.rel" || section == ".tbss" ||
     section == ".tdata") && r[2] !~ /^(_ZGV|\.|__odr_asan|_*__asan|__tsan|__sancov)/ { print r[2] }'
done | c++filt | sort -u)
count=0
status=0
while IFS= read -r name; do
  [ -n "$name" ] || continue
  count=$((count + 1))
  short=${name##*::}
  if grep -qF "\`$short\`" "$readme"; then
    echo "  $name"
  else
    echo "  $name: not named in $readme"
    status=1
  fi
done <<<"$names"
echo "$count mutable objects at namespace scope or function-local static (limit $limit)"
[ "$count" -le "$limit" ] || status=1
exit "$status"
