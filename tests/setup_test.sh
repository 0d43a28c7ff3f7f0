#!/usr/bin/env bash
# The decisions of tests/run.sh, the README's test command, with the package manager, id and
# cmake replaced by stubs on the PATH: nothing missing; something missing as root; something
# missing as another user; an install that fails. The stubs log how they were called.
# usage: setup_test.sh PATH/TO/tests/run.sh
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stubs="$work/stubs"
mkdir "$stubs"
# dpkg-query -W -f='${Status}' NAME: installed unless NAME is in $STUB_MISSING.
cat >"$stubs/dpkg-query" <<'EOF'
#!/bin/sh
for name; do :; done
case " $STUB_MISSING " in
  *" $name "*) echo "dpkg-query: no packages found matching $name" >&2; exit 1 ;;
esac
printf 'install ok installed'
EOF
cat >"$stubs/id" <<'EOF'
#!/bin/sh
echo "$STUB_UID"
EOF
cat >"$stubs/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$STUB_LOG"
[ "$1" = update ] || exit "$STUB_APT_STATUS"
EOF
cat >"$stubs/cmake" <<'EOF'
#!/bin/sh
echo "cmake $*" >>"$STUB_LOG"
EOF
chmod +x "$stubs"/*

passed=0
failed=0
# case NAME UID MISSING APT_STATUS WANT_STATUS WANT_LOG WANT_STDERR_PATTERN
# The log must be exactly WANT_LOG; standard error must match the extended regex (or be
# empty when the pattern is empty).
case_() {
  local name=$1 uid=$2 missing=$3 apt=$4 want_status=$5 want_log=$6 want_err=$7
  : >"$work/log"
  set +e
  PATH="$stubs:$PATH" STUB_UID=$uid STUB_MISSING=$missing STUB_APT_STATUS=$apt \
    STUB_LOG="$work/log" bash "$script" </dev/null >"$work/out" 2>"$work/err"
  local status=$?
  set -e
  local ok=1
  if [ "$status" -ne "$want_status" ]; then
    echo "FAIL: $name: status $status, want $want_status"
    ok=0
  fi
  if [ "$(cat "$work/log")" != "$want_log" ]; then
    echo "FAIL: $name: the stubs were called as"
    sed 's/^/    /' "$work/log"
    echo "  want"
    printf '%s\n' "$want_log" | sed 's/^/    /'
    ok=0
  fi
  if { [ -z "$want_err" ] && [ -s "$work/err" ]; } ||
    { [ -n "$want_err" ] && ! grep -Eq -- "$want_err" "$work/err"; }; then
    echo "FAIL: $name: standard error does not match '$want_err':"
    sed 's/^/    /' "$work/err"
    ok=0
  fi
  if [ "$ok" -eq 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

suite="cmake --workflow --preset test"
install="apt-get install -y -q --no-install-recommends"

case_ "nothing missing, not root: the suite runs, nothing is installed" \
  1000 "" 0 0 "$suite" ""
case_ "missing as root: exactly the missing packages are installed, then the suite runs" \
  0 "python3-numpy python3-scipy python3-mdanalysis" 0 0 \
  "apt-get update -q
$install python3-numpy python3-scipy python3-mdanalysis
$suite" ""
case_ "missing, not root: the packages and the command are named, nothing runs" \
  1000 "python3-matplotlib libgtest-dev" 0 1 "" \
  "^  sudo apt-get install --no-install-recommends libgtest-dev python3-matplotlib$"
case_ "the install fails as root: the suite does not run" \
  0 "python3-numpy" 100 100 \
  "apt-get update -q
$install python3-numpy" ""

echo "setup_test: $passed passed, $failed failed"
test "$failed" -eq 0
