#!/usr/bin/env bash
# A test world started from a checkout under /tmp reaches, at their own paths, the checkout, the build
# folder, the folder it was started in and the paths on its command line, and what it writes there is
# still there after it ends; the rest of /tmp stays the world's own. A file named right in /tmp that
# the world makes, replaces by a rename or removes is so on the machine once the world has ended. A
# path on its command line that it cannot reach is named in one line, and nothing runs. Every place's
# name holds a space and a letter beyond ASCII. A file the machine changes while the world runs keeps the
# machine's change; where the world's change meets it, that is named in one line.
set -uo pipefail
source_dir="$1"
if ! unshare --mount --net true 2>/dev/null; then
    echo "skipped: no namespaces can be made here, so a test world shares the machine's /tmp"
    exit 77
fi

# Each place in a /tmp entry of its own, so that none is reached only because another one is.
places=()
trap 'rm -rf "${places[@]}"' EXIT
place() {
    local made
    made="$(mktemp -d "/tmp/galvony $1 ü.XXXXXX")" || exit 1
    places+=("$made")
    printf -v "$1" %s "$made"
}
for name in checkout build start command output unshared; do place "$name"; done

mkdir "$checkout/scripts"
cp "$source_dir/scripts/test-env" "$source_dir/scripts/test-env-inner" "$checkout/scripts/"
echo "the build" >"$build/marker"
echo "not for worlds" >"$unshared/marker"
ln -s /tmp "$command/machine-tmp"
cat >"$command/check.sh" <<'EOF'
#!/usr/bin/env bash
# $1: the file to write the findings to; then pairs of what to do and a path (or "--out=<path>").
# $UNSHARED: a file in /tmp that the world was not given; $UNNAMED: one right in /tmp, not named.
set -euo pipefail
{
    echo "build: $(cat "$GALVONY_BUILD_DIR/marker")"
    echo "start: $(pwd)"
    if [ -e "$UNSHARED" ]; then echo "unshared: seen"; else echo "unshared: unseen"; fi
} >"$1"
echo "written where the world started" >from-world
echo "not given" >"$UNNAMED"
shift
while [ $# -gt 0 ]; do
    path="${2#--out=}"
    case "$1" in
    write) mkdir -p -- "$(dirname -- "$path")" && echo written >"$path" ;;
    # As sed -i and editors do: a new file beside it, renamed over it.
    replace) sed -i 's/before/replaced/' -- "$path" ;;
    remove) rm -- "$path" ;;
    esac
    shift 2
done
EOF
chmod +x "$command/check.sh"

failed=0
fail() {
    echo "$1" >&2
    failed=1
}

# Files right in /tmp: a new one, one given as an option's value, one in folders the command makes, an
# existing one replaced by a rename and an existing one removed.
new_name() {
    local made
    made="$(mktemp -u "/tmp/galvony $1 ü.XXXXXX")" || exit 1
    places+=("$made")
    printf -v "$1" %s "$made"
}
for name in written option folder unnamed; do new_name "$name"; done
replaced="$(mktemp "/tmp/galvony replaced ü.XXXXXX")" && removed="$(mktemp "/tmp/galvony removed ü.XXXXXX")" || exit 1
places+=("$replaced" "$removed")
echo before >"$replaced"
echo before >"$removed"
# what the command does | the path as given | the path on the machine | what it holds afterwards (- none)
rows=(
    write "$written" "$written" written
    write "--out=$option" "$option" written
    write "$folder/in it/out file" "$folder/in it/out file" written
    replace "$replaced" "$replaced" replaced
    remove "$removed" "$removed" -
)
actions=()
for ((i = 0; i < ${#rows[@]}; i += 4)); do actions+=("${rows[i]}" "${rows[i + 1]}"); done

status=0
(cd "$start" && GALVONY_BUILD_DIR="$build" UNSHARED="$unshared/marker" UNNAMED="$unnamed" \
    "$checkout/scripts/test-env" -- "$command/check.sh" "$output/findings" "${actions[@]}") >"$output/run.log" 2>&1 ||
    status=$?
expected="build: the build
start: $start
unshared: unseen"
if [ "$status" != 0 ] || [ "$(cat "$output/findings" 2>/dev/null)" != "$expected" ] ||
    [ "$(cat "$start/from-world" 2>/dev/null)" != "written where the world started" ]; then
    fail "a world started in /tmp did not reach its places, or reached more (status $status):"
    cat "$output/findings" "$output/run.log" >&2 2>/dev/null
fi
for ((i = 0; i < ${#rows[@]}; i += 4)); do
    what="${rows[i]} ${rows[i + 1]}" path="${rows[i + 2]}" expected="${rows[i + 3]}"
    if [ "$expected" = - ]; then
        if [ -e "$path" ]; then fail "'$what' in a world left $path on the machine"; fi
    elif [ "$(cat -- "$path" 2>/dev/null)" != "$expected" ]; then
        fail "'$what' in a world left on the machine: $(cat -- "$path" 2>&1), not $expected"
    fi
done
if [ -e "$unnamed" ]; then fail "a file right in /tmp that the world was not given reached the machine"; fi

# Files right in /tmp that the machine changes while the world runs: the world acts, the machine takes its
# turn, the world acts again. A change of the machine's that the world's would undo, or that takes the world's
# away, keeps the machine's file and is named in one line; changes that do not meet are all kept.
cat >"$command/turns.sh" <<'EOF'
#!/usr/bin/env bash
# $1: a folder both sides see; then pairs of what to do and a path before the machine's turn, "--", and after.
set -euo pipefail
turn="$1"
shift
act() {
    case "$1" in
    append) echo world >>"$2" ;;
    replace) sed -i 's/before/replaced/' -- "$2" ;;
    esac
}
while [ "$1" != -- ]; do act "$1" "$2" && shift 2; done
shift
: >"$turn/world"
for _ in $(seq 1 2400); do [ -e "$turn/machine" ] && break || sleep 0.05; done
[ -e "$turn/machine" ]
while [ $# -gt 0 ]; do act "$1" "$2" && shift 2; done
EOF
chmod +x "$command/turns.sh"
# the world's first turn | the machine's | the world's second | the file on the machine | named (1) or not (0)
turns=(
    replace append - $'before\nmachine' 1
    - replace append "the machine's" 1
    append - - $'before\nworld' 0
    - replace - "the machine's" 0
)
first=() second=() paths=()
for ((i = 0; i < ${#turns[@]}; i += 5)); do
    path="$(mktemp "/tmp/galvony turns ü.XXXXXX")" || exit 1
    places+=("$path" "$path.new")
    echo before >"$path"
    paths+=("$path")
    [ "${turns[i]}" = - ] || first+=("${turns[i]}" "$path")
    [ "${turns[i + 2]}" = - ] || second+=("${turns[i + 2]}" "$path")
done
turn="$output/turn"
mkdir "$turn"
(cd "$start" && GALVONY_BUILD_DIR="$build" "$checkout/scripts/test-env" -- "$command/turns.sh" "$turn" \
    "${first[@]}" -- "${second[@]}" >"$output/turns.log" 2>&1) &
world=$!
for _ in $(seq 1 2400); do [ -e "$turn/world" ] || ! kill -0 "$world" 2>/dev/null && break || sleep 0.05; done
for ((i = 0; i < ${#turns[@]}; i += 5)); do
    path="${paths[i / 5]}"
    case "${turns[i + 1]}" in
    append) echo machine >>"$path" ;;
    replace) echo "the machine's" >"$path.new" && mv -- "$path.new" "$path" ;;
    esac
done
: >"$turn/machine"
status=0
wait "$world" || status=$?
if [ "$status" != 0 ]; then
    fail "a world that took turns with the machine failed (status $status):"
    cat "$output/turns.log" >&2
fi
named=""
for ((i = 0; i < ${#turns[@]}; i += 5)); do
    path="${paths[i / 5]}" what="${turns[i]}, the machine ${turns[i + 1]}, ${turns[i + 2]}"
    if [ "$(cat -- "$path")" != "${turns[i + 3]}" ]; then
        fail "a world's '$what' left on the machine: $(cat -- "$path"), not ${turns[i + 3]}"
    fi
    if [ "${turns[i + 4]}" = 1 ]; then
        named+="test-env: $path changed outside the test world; what the world left there is dropped"$'\n'
    fi
done
if [ "$(grep '^test-env:' "$output/turns.log" | sort)" != "$(printf %s "$named" | sort)" ]; then
    fail "a world that took turns with the machine named other changes than those that met its own:"
    cat "$output/turns.log" >&2
fi

# start folder | a path given on the command line | the path the world must name
refused=(
    "/tmp" "" "/tmp"
    "$start" "/tmp/.X11-unix" "/tmp/.X11-unix"
    "$start" "/tmp/.X11-unix/X99" "/tmp/.X11-unix/X99"
    "$start" "$command/machine-tmp" "$command/machine-tmp"
)
mkdir -p -m 1777 /tmp/.X11-unix
for ((i = 0; i < ${#refused[@]}; i += 3)); do
    from="${refused[i]}" given="${refused[i + 1]}" named="${refused[i + 2]}"
    rm -f "$output/findings"
    status=0
    (cd "$from" && GALVONY_BUILD_DIR="$build" UNSHARED="$unshared/marker" UNNAMED="$unnamed" \
        "$checkout/scripts/test-env" -- "$command/check.sh" "$output/findings" ${given:+write "$given"}) \
        >"$output/run.log" 2>"$output/run.err" || status=$?
    if [ "$status" = 0 ] || [ -e "$output/findings" ] || [ "$(wc -l <"$output/run.err")" != 1 ] ||
        [[ "$(cat "$output/run.err")" != "test-env: cannot share $named with the test world"* ]]; then
        fail "a world started in $from with '$given' ran, or did not name $named alone (status $status):"
        cat "$output/run.log" "$output/run.err" >&2
    fi
done
exit $failed
