#!/usr/bin/env bash
# The editor's export against ffmpeg's libx264 ultrafast on the same 1080p60 selection:
#   bench/export_bench.sh [--seconds N] [--runs R]
# and its memory for 10 s of an M-minute clip of three sound tracks against a 10 s clip:
#   bench/export_bench.sh --long-minutes M
# and the time and memory of 6 s of damaged copies of an 8 s clip (a header of hours, sound stamped hours out):
#   bench/export_bench.sh --damaged
# and how soon a cancel returns while a 30-minute clip opens, quiet and with every core busy:
#   bench/export_bench.sh --cancel
# and the opening of a clip with a million 8-byte boxes in its movie box against ffprobe's, and how soon an
# export of it cancelled 50 ms in returns:
#   bench/export_bench.sh --crowded
# Builds the bench and the export tool first, in $GALVONY_BUILD_DIR (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${GALVONY_BUILD_DIR:-$root/build}"
cmake --build "$build_dir" --target galvony-export-bench galvony-export >/dev/null
"$build_dir/bench/galvony-export-bench" "$@"
