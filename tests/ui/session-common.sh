# Shared by the tray application's session tests (sourced, not run): a temporary folder, the
# processes a test starts (each ended on every way out), waiting, and a virtual X display.
#
# A test sets `app` and calls session_begin first; it adds every process it starts with
# session_track PID and may define on_fail to print more when it fails.

work="" tracked=()

stop_process() {
    local pid=$1
    [[ -n "$pid" ]] || return 0
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}
session_cleanup() {
    local i
    for ((i = ${#tracked[@]} - 1; i >= 0; i--)); do stop_process "${tracked[i]}"; done
    [[ -n "$work" ]] && rm -rf -- "$work"
}
session_track() { tracked+=("$1"); }
session_begin() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/qbr-$1.XXXXXX") || exit 1
    trap session_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# require_or_skip TOOL...: exit 77 (skipped) when one is missing.
require_or_skip() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "SKIP: $tool is not installed (scripts/bootstrap installs it)"
            exit 77
        fi
    done
}
# require TOOL...: fail when one is missing.
require() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is missing (scripts/bootstrap installs it)"; exit 1; }
    done
}

fail() {
    echo "FAIL: $*"
    declare -F on_fail >/dev/null && on_fail
    local log
    for log in "$work"/app*.log; do
        [[ -f "$log" ]] || continue
        echo "--- $(basename "$log")"
        tail -40 "$log"
    done
    exit 1
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false when the time is up.
wait_for() {
    local tenths=$(($1 * 10))
    shift
    for _ in $(seq "$tenths"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# start_xvfb: a 1280x800 display of its own; exports DISPLAY.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    session_track $!
    wait_for 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
}

# exit_status_of PID: waits for the process and prints its exit status.
exit_status_of() {
    wait "$1"
    echo $?
}
