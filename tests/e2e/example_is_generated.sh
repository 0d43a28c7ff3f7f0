#!/bin/sh
# Regenerates the bundled example ensemble and checks that it is byte for byte the committed file.
# Usage: example_is_generated.sh MAKE_ENSEMBLE EXAMPLE_PDB
set -u
if [ "$#" -ne 2 ]; then
  echo "usage: $0 MAKE_ENSEMBLE EXAMPLE_PDB" >&2
  exit 2
fi
generator=$1
example=$2
fresh=$(mktemp "${TMPDIR:-/tmp}/ensemble.XXXXXX") || exit 2
trap 'rm -f "$fresh"' EXIT
if ! "$generator" --models 10 --residues 214 --seed 1 >"$fresh"; then
  echo "make_ensemble failed" >&2
  exit 1
fi
if ! cmp "$fresh" "$example"; then
  echo "$example is not the output of: make_ensemble --models 10 --residues 214 --seed 1" >&2
  exit 1
fi
