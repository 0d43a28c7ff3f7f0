#!/usr/bin/env bash
# The README's test command: installs the Debian packages the test suite (and CI's other
# steps) need and that the machine lacks, then builds the release tree and runs the whole
# suite. As root it installs them with apt-get; otherwise it names them and stops.
# usage: bash tests/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The suite: GoogleTest, the manual page's renderer and man, strace and /usr/bin/time for the
# end-to-end runs, the plotting script's Python packages. CI's other steps: clang-format, the
# fuzz compiler and its runtime, Google Benchmark. tools/segdrms-traj: MDAnalysis. The Python
# package: pybind11 and Python's headers to build it, venv for pip's install test, tqdm for
# its progress bar.
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          groff-base man-db strace time
          python3-numpy python3-matplotlib python3-scipy python3-mdanalysis python3-gemmi
          pybind11-dev python3-dev python3-venv python3-tqdm
          python3-dask python3-distributed python3-zarr
          clang-format clang-14 libclang-rt-14-dev)

if ! command -v dpkg-query >/dev/null; then
  echo "tests/run.sh: dpkg-query not found; this script sets up Debian machines only." >&2
  echo "Install the equivalents of: ${packages[*]}" >&2
  echo "then run: cmake --workflow --preset test" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "tests/run.sh: the test suite needs these Debian packages, which are not installed:" >&2
    echo "  ${missing[*]}" >&2
    echo "Install them as root, then run 'bash tests/run.sh' again:" >&2
    echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "tests/run.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q </dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# Release build and the whole suite.
cmake --workflow --preset test </dev/null
