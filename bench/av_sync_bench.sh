#!/usr/bin/env bash
# Flash-to-beep offsets of the saved clip for each kind of sound player, under scripts/test-env:
#   bench/av_sync_bench.sh [--rounds R] [--busy N] [--unprivileged] [--minutes M]
# Builds the bench and the tone player first, in $GALVONY_BUILD_DIR (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${GALVONY_BUILD_DIR:-$root/build}"
cmake --build "$build_dir" --target galvony-av-sync-bench >/dev/null
GALVONY_BUILD_DIR="$build_dir" "$root/scripts/test-env" -- "$build_dir/bench/galvony-av-sync-bench" "$@"
