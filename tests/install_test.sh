#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that the program, the plotting and
# trajectory scripts (with segdrms-traj's whole-chain code) and the manual page land where a
# shell and man look for them, and that the installed segdrms-traj runs.
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $what"
    failed=$((failed + 1))
  fi
}

cmake --install "$build" --prefix "$prefix" >/dev/null

check "bin/segdrms is an executable" test -x "$prefix/bin/segdrms"
check "bin/segdrms-plot is an executable" test -x "$prefix/bin/segdrms-plot"
check "bin/segdrms-traj is an executable" test -x "$prefix/bin/segdrms-traj"
check "bin/segdrms-traj is tools/segdrms-traj" cmp -s "$prefix/bin/segdrms-traj" "$src/tools/segdrms-traj"
check "share/man/man1/segdrms.1 is the manual page" \
  cmp -s "$prefix/share/man/man1/segdrms.1" "$build/segdrms.1"

# The installed program runs: with no arguments it reports the missing input file.
set +e
err=$("$prefix/bin/segdrms" 2>&1 >/dev/null)
status=$?
set -e
check "installed segdrms ends with status 2 without arguments" test "$status" -eq 2
want="At line 36 of file SRC/TOLB (unit = 30, file = '')
Runtime error: File '' does not exist"
check "installed segdrms reports the missing input" test "$err" = "$want"

# segdrms-traj runs from the prefix: its whole-chain code comes from share/segdrms, and without
# it the tool says so in one line.
check "share/segdrms/_whole.py is python/segdrms/_whole.py" \
  cmp -s "$prefix/share/segdrms/_whole.py" "$src/python/segdrms/_whole.py"
set +e
"$prefix/bin/segdrms-traj" "$src/examples/ensemble.pdb" -o "$prefix/out.pdb" 2>/dev/null
status=$?
set -e
check "installed segdrms-traj converts the example" test "$status" -eq 0
check "into 10 models" test "$(grep -c '^MODEL' "$prefix/out.pdb" 2>/dev/null)" = 10
rm "$prefix/share/segdrms/_whole.py"
set +e
err=$("$prefix/bin/segdrms-traj" "$src/examples/ensemble.pdb" -o "$prefix/none.pdb" 2>&1)
status=$?
set -e
check "without share/segdrms/_whole.py it ends with status 1" test "$status" -eq 1
check "and names what it lacks in one line" \
  test "$err" = "segdrms-traj: cannot find _whole.py, its whole-chain code, in $prefix/python/segdrms/_whole.py or $prefix/share/segdrms/_whole.py: the installation is incomplete"
check "no __pycache__ is left in the prefix" test -z "$(find "$prefix" -name __pycache__)"

# man finds the page under the prefix by its name.
found=$(man --manpath="$prefix/share/man" -w segdrms 2>/dev/null || true)
check "man -w finds segdrms(1) under the prefix" test "$found" = "$prefix/share/man/man1/segdrms.1"

echo "install_test: $passed passed, $failed failed"
test "$failed" -eq 0
