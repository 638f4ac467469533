#!/usr/bin/env bash
# A test world whose script is told to stop (TERM, as a logout sends it; INT, as a terminal's Ctrl-C; HUP, as a
# closed terminal sends it) while its command runs ends every process it started, its servers too, then gives
# back what the world made in /tmp and removes its folders.
set -uo pipefail
source_dir="$1"
if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
    echo "skipped: no PID namespace can be made here, so a world's processes cannot be told apart"
    exit 77
fi

out="$(mktemp -d "/tmp/galvony stop ü.XXXXXX")" || exit 1
given="$(mktemp -u "/tmp/galvony stop given ü.XXXXXX")" || exit 1
trap 'rm -rf "$out" "$out.log" "$given"' EXIT
failed=0
fail() {
    echo "$1" >&2
    failed=1
}

# Every process still running in the PID namespace named "pid:[N]". One that has ended and waits for whoever
# took it over to reap it (the machine's init may take its time) runs no more.
in_namespace() {
    local link pid state
    for link in /proc/[0-9]*/ns/pid; do
        if [ "$(readlink "$link" 2>/dev/null)" = "$1" ]; then
            link="${link#/proc/}" && pid="${link%%/*}"
            read -r state 2>/dev/null <"/proc/$pid/stat" && [[ "${state##*) }" != Z* ]] && echo "$pid"
        fi
    done
}

# the signal | the script's status
rows=(
    TERM 143
    INT 130
    HUP 129
)
for ((i = 0; i < ${#rows[@]}; i += 2)); do
    signal="${rows[i]}" expected="${rows[i + 1]}"
    rm -rf "${out:?}"/* "$given"
    # The world tells its namespace and folder, makes a file it was given, and waits (bounded) with a child
    # process of its own beside the servers. Started as from a terminal: a job put in the background here would
    # ignore INT.
    env --default-signal=INT "$source_dir/scripts/test-env" -- bash -c '
        readlink /proc/self/ns/pid >"$1/namespace"
        echo "$GALVONY_TEST_WORLD" >"$1/world"
        echo "made in the world" >"$2"
        sleep 600 &
        : >"$1/ready"
        for _ in $(seq 1 2400); do [ -e "$1/released" ] && break; sleep 0.05; done
    ' bash "$out" "$given" >"$out.log" 2>&1 &
    script=$!
    for _ in $(seq 1 2400); do [ -e "$out/ready" ] || ! kill -0 "$script" 2>/dev/null && break || sleep 0.05; done
    if [ ! -e "$out/ready" ]; then
        fail "a world did not start:"
        cat "$out.log" >&2
        wait "$script"
        continue
    fi
    namespace="$(cat "$out/namespace")" world="$(cat "$out/world")"
    # Held open, the namespace keeps its number once its processes are gone: another world started beside
    # this one (the suite runs tests side by side) cannot take it and be taken for what this one left.
    ns_fd=""
    # (Quiet only while it opens: a bare exec would keep stderr on /dev/null for the rest of the test.)
    for pid in $(in_namespace "$namespace"); do { exec {ns_fd}<"/proc/$pid/ns/pid"; } 2>/dev/null && break; done
    kill "-$signal" "$script"
    # Bounded: a script that does not hear the signal would wait for its command.
    for _ in $(seq 1 2400); do kill -0 "$script" 2>/dev/null || break && sleep 0.05; done
    : >"$out/released"
    status=0
    wait "$script" || status=$?
    left="$(in_namespace "$namespace")"
    if [ -n "$left" ]; then
        fail "$signal to test-env left the world's processes running: $(for pid in $left; do
            cat "/proc/$pid/comm"
        done 2>/dev/null | tr '\n' ' ')"
        kill -KILL $left 2>/dev/null
    fi
    [ -n "$ns_fd" ] && exec {ns_fd}<&-
    if [ "$status" != "$expected" ]; then fail "$signal to test-env ended it with status $status, not $expected"; fi
    if [ -e "$world" ]; then fail "$signal to test-env left its folder $world"; fi
    if [ "$(cat -- "$given" 2>/dev/null)" != "made in the world" ]; then
        fail "$signal to test-env did not give back $given"
    fi
done
exit $failed
