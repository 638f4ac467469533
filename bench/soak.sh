#!/usr/bin/env bash
# The soak, under scripts/test-env on a 1280 x 720 display of its own:
#   bench/soak.sh [--minutes N] [--report-every M]
# Builds the program, the tone player and the soak first, in $GALVONY_BUILD_DIR (default build/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${GALVONY_BUILD_DIR:-$root/build}"

if [ "${1:-}" = "--inside" ]; then
    shift
    # A smaller screen than the test world's, started as scripts/test-env starts its own.
    Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$GALVONY_TEST_WORLD/soak-display" \
        2>"$GALVONY_TEST_WORLD/soak-xvfb.log" &
    xvfb=$!
    trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT
    for _ in $(seq 1 100); do [ -s "$GALVONY_TEST_WORLD/soak-display" ] && break; sleep 0.05; done
    if [ ! -s "$GALVONY_TEST_WORLD/soak-display" ]; then
        echo "soak: Xvfb did not start" >&2
        exit 1
    fi
    export DISPLAY=":$(head -n1 "$GALVONY_TEST_WORLD/soak-display")"
    status=0
    "$build_dir/bench/galvony-soak" "$@" || status=$?
    exit "$status"
fi

cmake --build "$build_dir" --parallel 2 --target galvony-soak >/dev/null
GALVONY_BUILD_DIR="$build_dir" "$root/scripts/test-env" -- "$root/bench/soak.sh" --inside "$@"
