#!/usr/bin/env bash
# The whole engine with three sound sources against ffmpeg, under scripts/test-env:
#   bench/record_sound_bench.sh [--seconds N]
# Builds the bench, the recorder tool and the tone player first, in $GALVONY_BUILD_DIR (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${GALVONY_BUILD_DIR:-$root/build}"
cmake --build "$build_dir" --target galvony-record-sound-bench >/dev/null
GALVONY_BUILD_DIR="$build_dir" "$root/scripts/test-env" -- "$build_dir/bench/galvony-record-sound-bench" "$@"
