#!/usr/bin/env bash
# Recording CPU against ffmpeg on a private 1920x1080 Xvfb (scripts/test-env starts it):
#   bench/record_bench.sh [--seconds N] [--fps F]
# Builds the bench and the recorder tool first, in $GALVONY_BUILD_DIR (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${GALVONY_BUILD_DIR:-$root/build}"
cmake --build "$build_dir" --target galvony-record-bench galvony-record >/dev/null
GALVONY_BUILD_DIR="$build_dir" "$root/scripts/test-env" -- "$build_dir/bench/galvony-record-bench" "$@"
