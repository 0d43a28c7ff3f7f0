#!/usr/bin/env bash
# pip's isolated build of the package, as a user runs it: a fresh clone of the committed
# checkout, a fresh virtual environment, `python3 -m pip install .` (scikit-build-core and
# pybind11 from the package index, the project's own CMake building the module with its
# flags), then the installed package's matrix of the example edited is the tool's table, and
# the environment's segdrms, segdrms-traj and segdrms-plot run the example end to end, as the
# clone's launchers do with no build.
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
# Debian's MDAnalysis, matplotlib and scipy are seen from the environment, as the README's
# install on Debian 12 has it.
"$python" -m venv --system-site-packages "$work/venv"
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
for file in "$src"/python/segdrms/*.py "$src"/python/segdrms/*.pyi "$src"/python/segdrms/py.typed; do
  check "the package holds $(basename "$file")" cmp -s "$where/$(basename "$file")" "$file"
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

# One install for the tool set: the environment's bin/ holds segdrms, segdrms-traj and
# segdrms-plot, which run the bundled example end to end; the launchers of the clone, which has
# no build, give the same bytes.
bin=$work/venv/bin
for name in segdrms segdrms-traj segdrms-plot; do
  check "the environment has the $name command" test -x "$bin/$name"
done
mkdir "$work/pip" "$work/clone"
(cd "$work/pip" && "$bin/segdrms-traj" "$src/examples/ensemble.pdb" -o traj.pdb 2>/dev/null &&
   "$bin/segdrms" traj.pdb traj.tab 10 >/dev/null &&
   "$bin/segdrms-plot" --cluster -o traj.png traj.tab >order.txt) </dev/null
check "segdrms-traj, segdrms and segdrms-plot of the environment ran" test -s "$work/pip/traj.png"
check "segdrms's table of segdrms-traj's file is the tool's of the example" \
  cmp -s "$work/pip/traj.tab" "$work/tool.tab"
check "the clone has no build" test ! -e "$work/repo/build"
(cd "$work/clone" && /usr/bin/python3 "$work/repo/tools/segdrms-traj" \
   "$src/examples/ensemble.pdb" -o traj.pdb 2>/dev/null &&
   /usr/bin/python3 "$work/repo/tools/segdrms-plot" --cluster -o traj.png "$work/pip/traj.tab" \
   >order.txt) </dev/null
for file in traj.pdb order.txt traj.png; do
  check "the clone's launchers write the entry points' $file" \
    cmp -s "$work/clone/$file" "$work/pip/$file"
done
check "python3 -m segdrms.plot runs in the environment" \
  "$work/venv/bin/python" -m segdrms.plot -o "$work/pip/m.png" "$work/pip/traj.tab"

echo "pip_install_test: $passed passed, $failed failed"
test "$failed" -eq 0
