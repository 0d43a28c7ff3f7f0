#!/usr/bin/env bash
# Runs the example commands of README.md, as a reader at the top of the repository would,
# and compares what they print with the output the README shows.
# usage: readme_examples.sh SOURCE_DIR SEGDRMS_BINARY
#
# The quick-start line "... && ./build/release/segdrms ARGS" is run with the given binary in
# place of build/release/segdrms; its output must be the plain fenced block that follows.
# Every fenced block whose first line starts with "$ " is a session: each "$ " line is run,
# and the lines up to the next "$ " line are its expected standard output.
set -euo pipefail
src=$(cd "$1" && pwd)
bin=$(realpath "$2")
readme="$src/README.md"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A stand-in for the top of the repository: the built binary where the README says it is.
mkdir -p "$work/build/release" "$work/.blocks"
ln -s "$bin" "$work/build/release/segdrms"
for d in examples tools doc; do
  if [ -e "$src/$d" ]; then ln -s "$src/$d" "$work/$d"; fi
done
export PATH="$work/build/release:$work/tools:$PATH"

# Split the README into its fenced blocks: .blocks/N holds the text, .blocks/N.lang the tag.
awk -v dir="$work/.blocks" '
  /^```/ {
    if (inside) { inside = 0; close(file); next }
    inside = 1; n++; file = dir "/" n
    lang = substr($0, 4); print lang > (file ".lang"); close(file ".lang")
    printf "" > file
    next
  }
  inside { print >> file }
' "$readme"

passed=0
failed=0
report() {  # report WHAT EXPECTED_FILE ACTUAL_FILE STATUS
  if [ "$4" -eq 0 ] && cmp -s "$2" "$3"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1 (status $4)"
    diff "$2" "$3" | head -20 || true
  fi
}

blocks=$(find "$work/.blocks" -maxdepth 1 -type f ! -name '*.lang' -printf '%f\n' | sort -n)

# The quick-start run line and the output block after it.
quick=""
for b in $blocks; do
  f="$work/.blocks/$b"
  if [ -z "$quick" ] && grep -q 'build/release/segdrms ' "$f"; then
    line=$(grep -m1 'build/release/segdrms ' "$f")
    cmd=${line##*&& }
    quick=$b
    continue
  fi
  if [ -n "$quick" ] && [ "$(head -c 2 "$f")" != '$ ' ]; then
    set +e
    (cd "$work" && bash -c "$cmd") >"$work/out" 2>"$work/err"
    status=$?
    set -e
    report "quick start: $cmd" "$f" "$work/out" "$status"
    if [ -s "$work/err" ]; then
      failed=$((failed + 1))
      echo "FAIL: quick start wrote to standard error:"
      cat "$work/err"
    fi
    break
  fi
done
if [ -z "$quick" ]; then
  echo "FAIL: README.md has no quick-start line running build/release/segdrms"
  failed=$((failed + 1))
fi

# Runs one session command and compares what it prints with the lines the README gives.
run_session_command() {  # run_session_command CMD
  set +e
  (cd "$work" && bash -c "$1") >"$work/got" 2>/dev/null
  local status=$?
  set -e
  report "$1" "$work/want" "$work/got" "$status"
}

# The shell sessions, in the order the README gives them, in the same directory.
for b in $blocks; do
  f="$work/.blocks/$b"
  [ "$(head -c 2 "$f")" = '$ ' ] || continue
  cmd=""
  : >"$work/want"
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "${line:0:2}" = '$ ' ]; then
      if [ -n "$cmd" ]; then run_session_command "$cmd"; fi
      cmd=${line:2}
      : >"$work/want"
    else
      printf '%s\n' "$line" >>"$work/want"
    fi
  done <"$f"
  if [ -n "$cmd" ]; then run_session_command "$cmd"; fi
done

echo "readme_examples: $passed passed, $failed failed"
test "$failed" -eq 0 && test "$passed" -gt 0
