#!/usr/bin/env bash
# Four test worlds started at once each reach only their own X servers and sound server: a value set
# in one world's root window and sound server reads back as that world's own, never another's. Each
# world also starts a server on the same fixed display number, as tests that name a display do.
set -uo pipefail
root="$1"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

for i in 1 2 3 4; do
    "$root/scripts/test-env" -- bash -c '
        Xvfb :150 -screen 0 64x64x24 -nolisten tcp -noreset >/dev/null 2>&1 &
        for display in "$DISPLAY" :150; do
            # A client that stays, so that the server keeps what is set on it: an X server without one resets
            # as the last client leaves. It holds the display once it has printed what the root holds.
            spied="$(mktemp)" spy=""
            for _ in $(seq 1 400); do
                [ -s "$spied" ] && break
                if [ -z "$spy" ] || ! kill -0 "$spy" 2>/dev/null; then
                    DISPLAY=$display xprop -root -spy >"$spied" 2>/dev/null &
                    spy=$!
                fi
                sleep 0.05
            done
            DISPLAY=$display xprop -root -f GALVONY_WORLD 8s -set GALVONY_WORLD "$1"
        done
        pactl load-module module-null-sink sink_name="world_$1" >/dev/null
        # Every world holds its display and sound server while the others set theirs.
        sleep 3
        for display in "$DISPLAY" :150; do
            echo "x $(DISPLAY=$display xprop -root GALVONY_WORLD | sed -n "s/.*= \"\(.*\)\"/\1/p")"
        done
        echo "sinks $(pactl list short sinks | awk "{print \$2}" | grep "^world_" | tr "\n" " ")"
    ' bash "w$i" >"$out/w$i" 2>"$out/w$i.err" &
done
wait

failed=0
for i in 1 2 3 4; do
    expected_x="x w$i"
    expected_sinks="sinks world_w$i "
    if [ "$(grep -cx "$expected_x" "$out/w$i")" != 2 ] || ! grep -qx "$expected_sinks" "$out/w$i"; then
        echo "world w$i saw another world's servers or none:" >&2
        cat "$out/w$i" "$out/w$i.err" >&2
        failed=1
    fi
done
exit $failed
