#!/usr/bin/env bash
# The CHARMM atom-name layout end to end. A copy of the bundled example with every atom name
# left-justified from column 13 (CA in columns 13-14) has no CA record for segdrms: the table
# is all zeros, status 0, and segdrms-plot warns. The conversion that README.md and the
# manual page give turns it back: the example's own table, and no warning.
# usage: ca_layout_test.sh SEGDRMS_BINARY SOURCE_DIR
set -euo pipefail
bin=$(realpath "$1")
src=$(cd "$2" && pwd)
plot="$src/tools/segdrms-plot"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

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
all_zero() { awk '$3 != "0.000000" { exit 1 }' "$1"; }
not_all_zero() { ! all_zero "$1"; }
# run_both NAME: segdrms on NAME.pdb into NAME.tab, then segdrms-plot on that table; their
# statuses in status and plot_status, their standard errors in err and plot_err.
run_both() {
  set +e
  "$bin" "$1.pdb" "$1.tab" 10 >/dev/null 2>err
  status=$?
  "$plot" -o "$1.png" "$1.tab" 2>plot_err
  plot_status=$?
  set -e
}

# The CHARMM layout, made column by column: a name of up to three characters that the format
# puts from column 14 starts at column 13 instead.
awk 'substr($0, 1, 6) == "ATOM  " && substr($0, 13, 1) == " " {
       $0 = substr($0, 1, 12) substr($0, 14, 3) " " substr($0, 17)
     }
     { print }' "$src/examples/ensemble.pdb" >charmm.pdb
check "the CHARMM copy has CA in columns 13-16 as 'CA  '" \
  test "$(grep -cE '^ATOM  .{6}CA  ' charmm.pdb)" -eq 2140

"$bin" "$src/examples/ensemble.pdb" reference.tab 10 >/dev/null
run_both charmm
check "segdrms on the CHARMM layout ends with status 0 and no message" \
  test "$status" -eq 0 -a ! -s err
check "its table is 100 lines, all zeros" test "$(wc -l <charmm.tab)" -eq 100
check "all zeros" all_zero charmm.tab
check "segdrms-plot draws it (status 0)" test "$plot_status" -eq 0 -a -s charmm.png
check "segdrms-plot warns that every entry off the diagonal is 0" \
  grep -q 'warning: every entry off the diagonal is 0' plot_err
check "the warning names the likely cause" grep -q 'no CA atom records' plot_err

# The one-liner, exactly as README.md gives it, and the same line in the manual page.
fix=$(grep -E "^sed .* charmm.pdb > standard.pdb$" "$src/README.md" || true)
check "README.md gives one conversion line" test "$(printf '%s' "$fix" | grep -c .)" -eq 1
groff -man -Tascii -P-cbou -rLL=200n "$src/doc/segdrms.1.in" 2>/dev/null | sed 's/^ *//' >manual.txt
check "the manual page gives the same line" grep -qxF -- "$fix" manual.txt
check "the plot's warning gives the same command" grep -qF -- "${fix% charmm.pdb*}" plot_err

bash -c "$fix"
run_both standard
check "segdrms on the converted file ends with status 0" test "$status" -eq 0 -a ! -s err
check "its table is the example's own" cmp -s standard.tab reference.tab
check "and not all zeros" not_all_zero standard.tab
check "segdrms-plot draws it without a word" test "$plot_status" -eq 0 -a ! -s plot_err

echo "ca_layout_test: $passed passed, $failed failed"
test "$failed" -eq 0
