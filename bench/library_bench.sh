#!/usr/bin/env bash
# The clip library with thousands of clips, under scripts/test-env: the program's memory after start
# and the frames while flicking to the bottom, each against the empty library.
#   bench/library_bench.sh [--clips 0,500,2000]
# Builds the program, the recorder tool and the bench first, in $GALVONY_BUILD_DIR (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${GALVONY_BUILD_DIR:-$root/build}"
cmake --build "$build_dir" --parallel 2 --target galvony-library-bench >/dev/null
GALVONY_BUILD_DIR="$build_dir" "$root/scripts/test-env" -- "$build_dir/bench/galvony-library-bench" "$@"
