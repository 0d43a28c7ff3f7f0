#!/usr/bin/env bash
# pip's isolated build of the package, as a user runs it: a fresh clone of the committed
# checkout, a fresh virtual environment, `python3 -m pip install .` (scikit-build-core and
# pybind11 from the package index, the project's own CMake building the module with its
# flags), then the installed package's matrix of the example edited is the tool's table.
# Skips (status 77), saying so, when the package index cannot be reached.
# usage: pip_install_test.sh SOURCE_DIR PYTHON PATH/TO/segdrms
set -euo pipefail
src=$(cd "$1" && pwd)
python=$2
segdrms=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! timeout 120 "$python" -m pip download --no-deps --disable-pip-version-check -q \
    -d "$work/probe" scikit-build-core </dev/null >"$work/probe.log" 2>&1; then
  echo "skipped: the package index cannot be reached (pip download scikit-build-core failed):"
  tail -3 "$work/probe.log"
  exit 77
fi

git clone -q "$src" "$work/repo"
"$python" -m venv "$work/venv"
start=$(date +%s)
if ! (cd "$work/repo" && "$work/venv/bin/python" -m pip install -v --disable-pip-version-check \
      --config-settings=build.verbose=true \
      . </dev/null >"$work/install.log" 2>&1); then
  tail -40 "$work/install.log"
  echo "FAIL: python3 -m pip install . failed"
  exit 1
fi
echo "pip install . took $(( $(date +%s) - start )) s on $(nproc) CPUs"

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

# The module is compiled by the project's CMake with the engine's flags: contraction off, and
# the wide kernels with their own instruction sets.
compiled() { grep -E -- "$1" "$work/install.log" | grep -q -- "$2"; }
check "the module compiles with -ffp-contract=off" compiled "engine_module\.cpp" "-ffp-contract=off"
check "the AVX2 kernel compiles with -mavx2" compiled "kernel_avx2\.cpp" "-mavx2"
check "no fast math anywhere" test -z "$(grep -e '-ffast-math' "$work/install.log" || true)"

# Outside the clone, the installed package: its version is the project's, its files are there.
cd "$work"
version=$(sed -n 's/^project(segdrms VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
got=$("$work/venv/bin/python" -c "import segdrms; print(segdrms.__version__)" 2>&1 || true)
check "the installed package imports, version $version (got: $got)" test "$got" = "$version"
where=$("$work/venv/bin/python" -c "import segdrms, os; print(os.path.dirname(segdrms.__file__))")
for file in __init__.py __main__.py _whole.py _frames.py _output.py; do
  check "the package holds $file" test -f "$where/$file"
done
check "_whole.py is the source tree's" cmp -s "$where/_whole.py" "$src/python/segdrms/_whole.py"
check "python3 -m segdrms --version" \
  test "$("$work/venv/bin/python" -m segdrms --version)" = "segdrms $version"

"$segdrms" "$src/examples/ensemble.pdb" "$work/tool.tab" 10 >/dev/null
"$work/venv/bin/python" -c "
import sys, segdrms
m = segdrms.matrix(segdrms.read_pdb(sys.argv[1]))
sys.stdout.buffer.write(segdrms._engine.edit_table(m, 2))" "$src/examples/ensemble.pdb" \
  >"$work/pip.tab"
check "the installed package's table of the example is the tool's" \
  cmp -s "$work/pip.tab" "$work/tool.tab"

echo "pip_install_test: $passed passed, $failed failed"
test "$failed" -eq 0
