#!/usr/bin/env bash
# The layers of src/ point one way: a folder includes only itself and folders below it, and
# only the run reports failures and ends the process. The run reaches the matrix, the scan and
# the table writer only through the engine, and only the tool's start-up reads the
# environment.
# Fails naming each file and include that reaches up or sideways, and any folder or
# included folder that has no layer yet.
# Usage: tests/layers_check.sh [SRC_DIR]
#        tests/layers_check.sh --self-test SRC_DIR   (plants an upward and a sideways include
#                                                     and a report below run/ in a copy and
#                                                     expects each named)
set -u
if [ "${1:-}" = "--self-test" ]; then
  copy=$(mktemp -d)
  trap 'rm -rf "$copy"' EXIT
  cp -r "$2" "$copy/src"
  printf '#include "run/driver.h"\n' >>"$copy/src/base/cause.cpp"
  printf '#include "matrix/segments.h"\n' >>"$copy/src/input/list_integer.cpp"
  printf 'void planted() { report_failure(); }\n' >>"$copy/src/output/fast_edit.cpp"
  printf '#include "matrix/segments.h"\n' >>"$copy/src/run/usage.cpp"
  printf '#include "input/model_scanner.h"\n' >>"$copy/src/run/command_line.cpp"
  printf '#include "output/table_writer.h"\n' >>"$copy/src/run/ending.cpp"
  printf 'const char* planted() { return std::getenv("SEGDRMS_THREADS"); }\n' >>"$copy/src/base/workers.cpp"
  out=$(bash "$0" "$copy/src") && { echo "the check passed a tree with planted includes"; exit 1; }
  grep -q "^base/cause.cpp: #include \"run/driver.h\"" <<<"$out" &&
    grep -q "^input/list_integer.cpp: #include \"matrix/segments.h\"" <<<"$out" &&
    grep -q "^output/fast_edit.cpp:[0-9]*:.*only run/ may report" <<<"$out" &&
    grep -q "^run/usage.cpp: #include \"matrix/segments.h\"" <<<"$out" &&
    grep -q "^run/command_line.cpp: #include \"input/model_scanner.h\".*through the engine" <<<"$out" &&
    grep -q "^run/ending.cpp: #include \"output/table_writer.h\".*through the engine" <<<"$out" &&
    grep -q "^base/workers.cpp:[0-9]*:.*only the tool's start-up" <<<"$out" ||
    { echo "the check did not name every planted fault:"; echo "$out"; exit 1; }
  echo "the check names every planted include, the planted report and the planted getenv"
  exit 0
fi
src=${1:-$(dirname "$0")/../src}

# Each folder with the folders it may include (besides itself), bottom first. The engine's
# entry points also include their public header, segdrms/engine.h under include/.
declare -A may_use=(
  [base]=""
  [store]="base"
  [input]="base store"
  [matrix]="base store"
  [output]="base store"
  [engine]="base store input matrix output segdrms"
  [run]="base store input output engine"
)
# Headers of the layers the run may use that it reaches only through the engine: the scan and
# the table writer.
engine_only=" input/model_scanner.h input/piece_scan.h input/scan_records.h output/table_writer.h "

status=0
# The table itself must not let two folders use each other.
for a in "${!may_use[@]}"; do
  for b in ${may_use[$a]}; do
    if [[ " ${may_use[$b]:-} " == *" $a "* ]]; then
      echo "layer table: '$a' and '$b' may include each other"
      status=1
    fi
  done
done
checked=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  folder=${rel%%/*}
  if [ "$folder" = "$rel" ]; then continue; fi  # CMakeLists.txt, README.md
  if [ -z "${may_use[$folder]+set}" ]; then
    echo "$rel: folder '$folder' has no layer (add it to the table in $0 and to src/README.md)"
    status=1
    continue
  fi
  while IFS= read -r line; do
    used=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)\/.*/\1/' <<<"$line")
    [ "$used" != "$line" ] || continue  # an include without a folder: same folder or system
    checked=$((checked + 1))
    [ "$used" = "$folder" ] && continue
    if [[ " ${may_use[$folder]} " != *" $used "* ]]; then
      echo "$rel: $line: '$folder' may not include '$used' (it may use: ${may_use[$folder]:-nothing below it})"
      status=1
    fi
    header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
    if [ "$folder" = run ] && [[ "$engine_only" == *" $header "* ]]; then
      echo "$rel: $line: the run reaches the scan and the table writer only through the engine"
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [ "$checked" -eq 0 ]; then
  echo "no include found under $src"
  exit 1
fi

# Only the run turns a failure into a report and ends the process: nothing below it names
# report_failure, report_exhaustion or end_run, or exits on its own account.
while IFS= read -r hit; do
  echo "${hit#"$src"/}: only run/ may report a failure or end the process"
  status=1
done < <(grep -rnE '\b(report_failure|report_exhaustion|end_run)\b|\b(_Exit|exit|abort|quick_exit|terminate)[[:space:]]*\(' \
           "$src" --include='*.h' --include='*.cpp' | grep -v "^$src/run/")
# The environment is read at the tool's start-up alone (the Python module reads its own).
while IFS= read -r hit; do
  echo "${hit#"$src"/}: only the tool's start-up (run/driver.cpp) reads the environment"
  status=1
done < <(grep -rnE '\b(getenv|secure_getenv)[[:space:]]*\(|\benviron\b' "$src" --include='*.h' --include='*.cpp' |
           grep -v "^$src/run/driver.cpp:")
[ "$status" -eq 0 ] && echo "layers: $checked includes under $src, each to its own folder or one below"
exit "$status"
