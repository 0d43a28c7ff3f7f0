#!/usr/bin/env bash
# Runs the example commands of README.md as a newcomer would: in a fresh clone of the
# repository, from its top, exactly as written, and compares what they print with the output
# the README shows.
# usage: readme_examples.sh SOURCE_DIR
#
# The clone is made with `git clone SOURCE_DIR`, so it holds the committed HEAD of the
# checkout: uncommitted changes (to the README or anything else) are not seen.
#
# - The quick start's first command (the line of the first fenced block that runs
#   build/release/segdrms) builds the tool in the clone and runs it; nothing is linked or
#   substituted, so a wrong path, a missing step or a stale build fails. Its standard output
#   must end with the plain fenced block that follows (after the build's own messages), and
#   its configure must look for no package: it needs only a compiler, CMake and Ninja.
# - The install command (the fenced line running `cmake --install`) installs into a home
#   folder of the test's own; the sessions below find the installed tools on the PATH.
# - Every fenced block whose first line starts with "$ " is a session: each "$ " line is run
#   in the clone's top folder, and the lines up to the next "$ " line are its expected
#   standard output.
set -euo pipefail
src=$(cd "$1" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
export HOME="$work/home"
mkdir -p "$HOME" "$work/.blocks"

if [ -n "$(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "note: $src has uncommitted changes; this test sees only its committed HEAD"
fi
if ! git -C "$src" rev-parse --verify -q HEAD >/dev/null; then
  echo "FAIL: $src is not a git checkout with a commit; this test clones it"
  exit 1
fi
git clone -q "$src" "$repo"
readme="$repo/README.md"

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
fail() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}

blocks=$(find "$work/.blocks" -maxdepth 1 -type f ! -name '*.lang' -printf '%f\n' | sort -n)

# The quick start's first command and the output block after it.
quick=""
for b in $blocks; do
  f="$work/.blocks/$b"
  if [ -z "$quick" ] && grep -q 'build/release/segdrms ' "$f"; then
    cmd=$(grep -v -e '^#' -e '^[[:space:]]*$' "$f" | head -1)
    quick=$b
    continue
  fi
  if [ -n "$quick" ] && [ "$(head -c 2 "$f")" != '$ ' ]; then
    set +e
    (cd "$repo" && bash -c "$cmd") >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
    tail -n "$(wc -l <"$f")" "$work/out" >"$work/tail"
    report "quick start: $cmd" "$f" "$work/tail" "$status"
    if [ "$status" -ne 0 ]; then tail -20 "$work/out"; fi
    if [ -s "$work/err" ]; then
      fail "quick start wrote to standard error:"
      cat "$work/err"
    fi
    cache="$repo/build/release/CMakeCache.txt"
    if [ -f "$cache" ] && grep -E '^[A-Za-z0-9_]+_DIR:PATH=' "$cache" >"$work/found"; then
      fail "the quick start's build looks for packages beyond a compiler, CMake and Ninja:"
      cat "$work/found"
    fi
    break
  fi
done
if [ -z "$quick" ]; then
  fail "README.md has no quick-start block running build/release/segdrms"
fi

# The install command, into $HOME.
install_cmd=$(for b in $blocks; do cat "$work/.blocks/$b"; done |
  grep -m1 '^cmake .*cmake --install ' || true)
if [ -z "$install_cmd" ]; then
  fail "README.md has no install command"
else
  set +e
  (cd "$repo" && bash -c "$install_cmd") >"$work/out" 2>&1 </dev/null
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    fail "install: $install_cmd (status $status)"
    tail -20 "$work/out"
  else
    passed=$((passed + 1))
  fi
fi
export PATH="$HOME/.local/bin:$PATH"

# Runs one session command and compares what it prints with the lines the README gives.
run_session_command() {  # run_session_command CMD
  set +e
  (cd "$repo" && bash -c "$1") >"$work/got" 2>/dev/null </dev/null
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
