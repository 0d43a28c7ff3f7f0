#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that the program, the plotting and
# trajectory scripts (launchers of the package's modules, whose Python files go to
# share/segdrms) and the manual page land where a shell and man look for them, and that the
# installed scripts run.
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

# The scripts run from the prefix: the package's Python files come from share/segdrms, and
# without them each launcher says so in one line.
for file in "$src"/python/segdrms/*.py; do
  check "share/segdrms/segdrms/$(basename "$file") is the package's" \
    cmp -s "$prefix/share/segdrms/segdrms/$(basename "$file")" "$file"
done
set +e
"$prefix/bin/segdrms-traj" "$src/examples/ensemble.pdb" -o "$prefix/out.pdb" 2>/dev/null
status=$?
set -e
check "installed segdrms-traj converts the example" test "$status" -eq 0
check "into 10 models" test "$(grep -c '^MODEL' "$prefix/out.pdb" 2>/dev/null)" = 10
"$prefix/bin/segdrms" "$prefix/out.pdb" "$prefix/out.tab" 10 >/dev/null
set +e
order=$("$prefix/bin/segdrms-plot" --cluster -o "$prefix/out.png" "$prefix/out.tab" 2>/dev/null)
status=$?
set -e
check "installed segdrms-plot draws the table and prints its order" \
  test "$status" -eq 0 -a "$order" = "9 6 3 10 5 1 4 8 2 7"
rm -r "$prefix/share/segdrms"
for script in segdrms-traj segdrms-plot; do
  set +e
  err=$("$prefix/bin/$script" "$src/examples/ensemble.pdb" -o "$prefix/none.pdb" 2>&1)
  status=$?
  set -e
  check "without share/segdrms $script ends with status 1" test "$status" -eq 1
  check "and names what it lacks in one line" \
    test "$err" = "$script: cannot find the segdrms package beside it, in $prefix/python or $prefix/share/segdrms: the installation is incomplete"
done
check "no __pycache__ is left in the prefix" test -z "$(find "$prefix" -name __pycache__)"

# man finds the page under the prefix by its name.
found=$(man --manpath="$prefix/share/man" -w segdrms 2>/dev/null || true)
check "man -w finds segdrms(1) under the prefix" test "$found" = "$prefix/share/man/man1/segdrms.1"

echo "install_test: $passed passed, $failed failed"
test "$failed" -eq 0
