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

# start_openbox: a window manager (openbox) on the display; returns once it has taken it over.
start_openbox() {
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    session_track $!
    wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
    wait_for 10 wm_up || fail "openbox did not start: $(cat "$work/openbox.log")"
}

# start_icewm: IceWM on the display, with its taskbar and the XEmbed tray in it, on its own
# defaults; returns once it has taken the display over and its tray owns the screen's selection.
start_icewm() {
    icewm >"$work/icewm.log" 2>&1 &
    session_track $!
    wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
    wait_for 10 wm_up || fail "IceWM did not start: $(tail -5 "$work/icewm.log")"
    icewm_tray_up() { xwininfo -root -tree 2>/dev/null | grep -q '"SystemTray"'; }
    wait_for 10 icewm_tray_up || fail "IceWM showed no tray: $(tail -5 "$work/icewm.log")"
}

# wait_exit PID: waits for the process and sets `status` to its exit status.
wait_exit() {
    wait "$1"
    status=$?
}

# start_trayer [OPTIONS...]: an XEmbed tray (trayer) at the top right of the display. Started
# again (up to three times) when it gives up at once: under load GTK sometimes fails to open a
# display that has only just come up.
start_trayer() {
    local attempt
    for attempt in 1 2 3; do
        trayer --edge top --align right --widthtype request --height 24 --SetDockType true "$@" \
            >"$work/trayer.log" 2>&1 &
        trayer_pid=$!
        session_track "$trayer_pid"
        trayer_settled() { tray_up || ! kill -0 "$trayer_pid" 2>/dev/null; }
        wait_for 10 trayer_settled
        tray_up && return 0
        kill -0 "$trayer_pid" 2>/dev/null && break
        sleep 0.5
    done
    fail "trayer did not show its panel: $(tail -5 "$work/trayer.log")"
}
tray_up() { xwininfo -root -tree 2>/dev/null | grep -q '("panel" "trayer")'; }

# The application's window embedded in the tray's panel: "ID WIDTH HEIGHT X Y" (absolute).
tray_icon() {
    xwininfo -root -tree 2>/dev/null | awk '
        /^     0x/ { inpanel = ($0 ~ /\("panel" "trayer"\)/); next }
        inpanel && /\("qbr-driver-app"/ {
            split($0, parts, " ")
            id = parts[1]
            for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) size = $i
            abs = $NF
            split(size, wh, /[x+]/)
            split(substr(abs, 2), xy, "+")
            print id, wh[1], wh[2], xy[1], xy[2]
            exit
        }'
}
has_icon() { [[ -n "$(tray_icon)" ]]; }
# The panel (or the window): the application's window titled "QBR Driver" that is wider than the
# tray icon and Qt's helper windows, which carry the application's name too.
panel_window() {
    local id
    for id in $(xdotool search --name '^QBR Driver$' 2>/dev/null); do
        (($(xwininfo -id "$id" 2>/dev/null | awk '/Width:/ { print $2 }') >= 200)) && { echo "$id"; return 0; }
    done
    return 1
}
has_panel() { [[ -n "$(panel_window)" ]]; }
is_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
is_unmapped() { ! is_viewable "$1"; }
# window_geometry ID: "X Y WIDTH HEIGHT" (absolute).
window_geometry() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
        /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
}

# become_ordinary_user ARGS...: when run as root, starts the test again (the calling script with
# ARGS) as an unprivileged user, made once as "qbr-session": root passes checks that an ordinary
# user fails (the desktop portal, for one, inspects its callers through /proc). Exits 77 (skipped)
# when no such user can be had. As any other user it returns at once.
ordinary_user=qbr-session
become_ordinary_user() {
    (($(id -u) == 0)) || return 0
    if ! id -u "$ordinary_user" >/dev/null 2>&1; then
        # Two tests may race to make it; either one's success will do.
        useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
            "$ordinary_user" >/dev/null 2>&1 || true
    fi
    if ! id -u "$ordinary_user" >/dev/null 2>&1 || ! command -v setpriv >/dev/null 2>&1; then
        echo "SKIP: running as root and no unprivileged user \"$ordinary_user\" could be made (useradd, setpriv)"
        exit 77
    fi
    local script path
    script=$(realpath "$0")
    local as_user=(setpriv --reuid="$ordinary_user" --regid="$ordinary_user" --init-groups --inh-caps=-all --)
    # A tree under a private home (root's own, say) is out of that user's reach.
    for path in "$script" "$@"; do
        [[ -e "$path" ]] || continue
        if ! "${as_user[@]}" test -r "$path"; then
            echo "SKIP: $path cannot be read by the unprivileged user \"$ordinary_user\" (build in a folder others may read)"
            exit 77
        fi
    done
    exec "${as_user[@]}" "$script" "$@"
}

# start_portal BACKEND INTERFACES: the real xdg-desktop-portal frontend on the session bus, with one
# backend of our own (a program taking the bus name and a record file) for INTERFACES (the impl
# interface names, ";"-separated); the backend writes what it receives to "$work/portal.record".
start_portal() {
    local backend=$1 interfaces=$2 frontend=/usr/libexec/xdg-desktop-portal
    [[ -x "$frontend" ]] || { echo "SKIP: $frontend is not installed (scripts/bootstrap installs xdg-desktop-portal)"; exit 77; }
    mkdir -p "$work/portals"
    printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.qbrtest\nInterfaces=%s\nUseIn=qbrtest\n' \
        "$interfaces" >"$work/portals/qbrtest.portal"
    : >"$work/portal.record"
    "$backend" org.freedesktop.impl.portal.desktop.qbrtest "$work/portal.record" >"$work/backend.log" 2>&1 &
    session_track $!
    wait_for 10 bus_name_owned org.freedesktop.impl.portal.desktop.qbrtest ||
        fail "the portal backend did not come up: $(cat "$work/backend.log")"
    XDG_CURRENT_DESKTOP=qbrtest XDG_DESKTOP_PORTAL_DIR="$work/portals" G_MESSAGES_DEBUG=all "$frontend" --replace \
        >"$work/portal.log" 2>&1 &
    session_track $!
    wait_for 10 bus_name_owned org.freedesktop.portal.Desktop ||
        fail "xdg-desktop-portal did not come up: $(tail -5 "$work/portal.log")"
}
bus_name_owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# A StatusNotifierItem tray as a desktop's panel brings it: start_sni_tray HOST starts Debian's
# status-notifier-watcher and HOST (qbr-sni-host); sni_find_item PID finds the item of the process
# PID in the watcher's list (setting item_service and item_path); sni_item_get PROPERTY reads the
# item; sni_menu_click LABEL clicks the entry of its exported menu (dbusmenu) with that label, and
# sni_menu_shows LABEL tells whether the menu shows that entry.
sni_bus_get() {
    gdbus call --session --dest "$1" --object-path "$2" --method org.freedesktop.DBus.Properties.Get "$3" "$4" 2>/dev/null
}
sni_watcher_get() { sni_bus_get org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher "$1"; }
sni_item_get() { sni_bus_get "$item_service" "$item_path" org.kde.StatusNotifierItem "$1"; }
start_sni_tray() {
    status-notifier-watcher >"$work/watcher.log" 2>&1 &
    session_track $!
    wait_for 10 eval '[[ -n "$(sni_watcher_get IsStatusNotifierHostRegistered)" ]]' ||
        fail "status-notifier-watcher did not take its name: $(cat "$work/watcher.log")"
    "$1" >"$work/host.log" 2>&1 &
    session_track $!
    wait_for 10 eval '[[ "$(sni_watcher_get IsStatusNotifierHostRegistered)" == *true* ]]' ||
        fail "the host did not register with the watcher: $(cat "$work/host.log")"
}
sni_registered_item() {
    local entry pid
    for entry in $(sni_watcher_get RegisteredStatusNotifierItems | grep -o "'[^']*'" | tr -d "'"); do
        pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "${entry%%/*}" 2>/dev/null | grep -o '[0-9]\+' | tail -1)
        [[ "$pid" == "$1" ]] && { echo "$entry"; return 0; }
    done
    return 1
}
sni_find_item() {
    local entry
    wait_for 15 sni_registered_item "$1" >/dev/null || return 1
    entry=$(sni_registered_item "$1")
    item_service=${entry%%/*}
    item_path=/StatusNotifierItem
    [[ "$entry" == */* ]] && item_path=/${entry#*/}
    return 0
}
# The menu entry with this label: "ID<TAB>PROPERTIES".
sni_menu_entry() {
    local menu_path layout
    menu_path=$(sni_item_get Menu | grep -o "'/[^']*'" | tr -d "'")
    layout=$(gdbus call --session --dest "$item_service" --object-path "$menu_path" \
        --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []' 2>/dev/null) || return 1
    grep -oP "\(\K[0-9]+, \{[^}]*'label': <'\Q$1\E'>[^}]*\}" <<<"$layout" | head -1 | sed 's/, /\t/'
}
sni_menu_shows() {
    local entry
    entry=$(sni_menu_entry "$1")
    [[ -n "$entry" && "$entry" != *"'visible': <false>"* && "$entry" != *"'enabled': <false>"* ]]
}
sni_menu_click() {
    local entry menu_path
    sni_menu_shows "$1" || return 1
    entry=$(sni_menu_entry "$1")
    menu_path=$(sni_item_get Menu | grep -o "'/[^']*'" | tr -d "'")
    gdbus call --session --dest "$item_service" --object-path "$menu_path" \
        --method com.canonical.dbusmenu.Event "${entry%%$'\t'*}" clicked '<int32 0>' 0 >/dev/null
}
