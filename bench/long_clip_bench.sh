#!/usr/bin/env bash
# Opening clips of many hours in the built program against a clip of five minutes, with the screen
# reader's bus on and off: the time to the clip's details, the window thread's CPU time and longest busy
# stretch, and how soon a quit signal ends the program during the opening.
#   bench/long_clip_bench.sh [--hours 1,3,10]
# Builds the program first, in $GALVONY_BUILD_DIR (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${GALVONY_BUILD_DIR:-$root/build}"
cmake --build "$build_dir" --parallel 2 --target Galvony >/dev/null
# The system's Python: it has pyatspi.
GALVONY_BUILD_DIR="$build_dir" "$root/scripts/test-env" -- /usr/bin/python3 "$root/bench/long_clip_bench.py" \
    "$build_dir/Galvony" "$@"
