#!/usr/bin/env bash
# Breaks per minute in a steady tone, ours against parec, quiet and busy, under scripts/test-env:
#   bench/sound_breaks_bench.sh [--seconds N | --two-cores N | --stops | --unprivileged-busy N | --busy N |
#                                --real-case N [--runs R]]
# Builds the bench and the tone player first, in $GALVONY_BUILD_DIR (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${GALVONY_BUILD_DIR:-$root/build}"
cmake --build "$build_dir" --target galvony-sound-breaks-bench galvony-record >/dev/null
GALVONY_BUILD_DIR="$build_dir" "$root/scripts/test-env" -- "$build_dir/bench/galvony-sound-breaks-bench" "$@"
