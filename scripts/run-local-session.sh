#!/usr/bin/env bash
# Runs two machines on this one and a remote session between them: the local test backend on loopback, and
# for the Target and the Master each a private mount namespace (its own /run, /dev/shm, /var/lib/kivanto and
# /var/log/kivanto; the network is shared) with the real kivanto-service as root, its own Xvfb and a desktop
# user created for the run. The programs reach the backend through a build configured with its addresses.
#
#   scripts/run-local-session.sh           the Master driver connects, checks the picture, moves the pointer,
#                                          types, and both screens are saved as PNG files
#   scripts/run-local-session.sh --show    the Master's KivantoClient opens on your own DISPLAY; the Target's
#                                          ID and password are printed for you to type
#   --preset asan                          the sanitizer builds (build-asan, build-local-session-asan)
#
# Needs root (namespaces, users). Ctrl+C or any failure stops what the run started and removes its users.
set -uo pipefail

usage()
{
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
}

show=0
preset=default
while [ $# -gt 0 ]; do
    case "$1" in
    --show) show=1 ;;
    --preset)
        [ $# -ge 2 ] || { usage >&2; exit 2; }
        preset=$2
        shift
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    *)
        echo "run-local-session: unknown option $1" >&2
        usage >&2
        exit 2
        ;;
    esac
    shift
done
case "$preset" in
default | asan) ;;
*)
    echo "run-local-session: --preset is default or asan" >&2
    exit 2
    ;;
esac

repo=$(cd "$(dirname "$0")/.." && pwd)
me=run-local-session

# Fixed loopback addresses the second build is configured with. The relay and STUN ports are the ones the
# programs use with any configured host.
api_port=47443
relay_port=9000
stun_port=19302
group=kivanto
target_user=kivanto-target
master_user=kivanto-master
user_mark="Kivanto local session"
lock_file=/run/kivanto-local-session.lock
screen_size=1280x720
# The Target's desktop: the root window in four known colours (top left, top right, bottom left, bottom right),
# so a picture of it can be recognised, and the window the Master types into, where the pointer goes.
quadrant_colours=(e03030 30c040 3050e0 e0c020)
typing_window=(460 320)

if [ "$preset" = asan ]; then
    build=$repo/build-asan
    session_build=$repo/build-local-session-asan
else
    build=$repo/build
    session_build=$repo/build-local-session
fi
out=$session_build/session
# Under the sanitizers, as the tests run them: GStreamer's one deliberate leak suppressed for the service; the desktop
# programs without leak checks (the GL stack leaves blocks in a driver it has unloaded) and strict string checks
# (libxkbcommon-x11 hands strndup an unterminated name).
service_sanitizer_env=()
desktop_sanitizer_env=()
if [ "$preset" = asan ]; then
    service_sanitizer_env=("LSAN_OPTIONS=suppressions=$repo/tests/lsan-suppressions.txt:fast_unwind_on_malloc=0")
    desktop_sanitizer_env=("ASAN_OPTIONS=detect_leaks=0:strict_string_checks=0")
fi

step()
{
    echo "[$me] $*"
}

fail()
{
    echo "[$me] error: $*" >&2
    exit 1
}

# ---------------------------------------------------------------- before anything is started
if [ "$(id -u)" -ne 0 ]; then
    echo "$me: must run as root: it creates mount namespaces and two users for the run (try: sudo $0)" >&2
    exit 1
fi
for tool in Xvfb xterm xauth; do
    command -v "$tool" >/dev/null 2>&1 \
        || fail "$tool is not installed: run scripts/install-deps.sh first"
done
for tool in cmake ninja openssl unshare nsenter setpriv setsid useradd userdel groupadd groupdel flock ss; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing: run scripts/install-deps.sh first"
done
if [ "$show" = 1 ] && [ -z "${DISPLAY:-}" ]; then
    fail "--show opens the Master's window on your DISPLAY, and none is set"
fi

exec 9>>"$lock_file"
if ! flock -n 9; then
    echo "$me: another local session is running (one run at a time); wait for it to end" >&2
    exit 1
fi

# ---------------------------------------------------------------- cleanup, from here on
# Every process of the run carries this, so what outlives a run can be told apart from anyone else's.
export KIVANTO_LOCAL_SESSION_RUN=$$
pids=()        # every process started, in start order
keepers=()     # the namespaces' holders
users_made=()
group_made=0
group_gid=""
work=""
configure_log=""
finished=0

# A process, or with a leading "-" a process group.
stop_pid()
{
    local pid=$1
    kill -0 -- "$pid" 2>/dev/null || return 0
    kill -TERM -- "$pid" 2>/dev/null
    for _ in $(seq 50); do
        kill -0 -- "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL -- "$pid" 2>/dev/null
    for _ in $(seq 20); do
        kill -0 -- "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
}

# Copies what the run's machines logged out of their namespaces and home folders before those go.
collect_logs()
{
    [ -n "$work" ] || return 0
    mkdir -p "$out/logs"
    local machine keeper
    for machine in target master; do
        keeper=$(cat "$work/$machine/keeper" 2>/dev/null) || continue
        cp "/proc/$keeper/root/var/log/kivanto/service.log" "$out/logs/$machine-service.log" 2>/dev/null
    done
    local user
    for user in "$target_user" "$master_user"; do
        local home
        home=$(getent passwd "$user" | cut -d: -f6)
        [ -n "$home" ] && cp "$home/.local/state/kivanto/KivantoClient.log" \
            "$out/logs/${user#kivanto-}-client.log" 2>/dev/null
    done
    return 0
}

# The group goes only while it is still the run's alone: users another program added to it meanwhile keep it.
remove_own_group()
{
    local entry gid others=() member user
    entry=$(getent group "$group") || return 0
    gid=$(echo "$entry" | cut -d: -f3)
    [ -z "$group_gid" ] || [ "$gid" = "$group_gid" ] || return 0
    for member in $(echo "$entry" | cut -d: -f4 | tr ',' ' ') \
        $(getent passwd | awk -F: -v gid="$gid" '$4 == gid { print $1 }'); do
        for user in "${users_made[@]}"; do
            [ "$member" = "$user" ] && continue 2
        done
        others+=("$member")
    done
    if [ ${#others[@]} -gt 0 ]; then
        echo "[$me] keeping the group $group: other users joined it during the run (${others[*]})" >&2
        return 0
    fi
    groupdel "$group" >/dev/null 2>&1 || echo "[$me] warning: could not remove group $group" >&2
}

cleanup()
{
    local status=$?
    trap '' INT TERM
    [ "$finished" = 1 ] || echo
    [ "$finished" = 1 ] || step "stopping everything the run started"
    local i pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        # The service and the clients go first, so their last lines reach the logs that are collected.
        stop_pid "${pids[$i]}"
    done
    collect_logs
    for ((i = ${#keepers[@]} - 1; i >= 0; i--)); do
        stop_pid "${keepers[$i]}"
    done
    # A signal that came between a start and its record: the shell still knows the process as its job.
    local jobs_left
    mapfile -t jobs_left < <(jobs -p)
    for pid in "${jobs_left[@]}"; do
        stop_pid "$pid"
    done
    local user
    for user in "${users_made[@]}"; do
        id "$user" >/dev/null 2>&1 || continue
        # Anything a desktop user's program left running (an xterm's shell) ends with the user.
        for pid in $(pgrep -u "$user" 2>/dev/null); do
            stop_pid "$pid"
        done
        userdel -r "$user" >/dev/null 2>&1 || echo "[$me] warning: could not remove user $user" >&2
    done
    if [ "$group_made" = 1 ]; then
        remove_own_group
    fi
    # Mount points the run had to make on this machine.
    if [ -n "$work" ] && [ -f "$work/made-dirs" ]; then
        local dir
        while read -r dir; do
            rmdir "$dir" 2>/dev/null
        done <"$work/made-dirs"
    fi
    [ -n "$work" ] && rm -rf "$work"
    [ -n "$configure_log" ] && rm -f "$configure_log"
    rm -f "$lock_file"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- build
# One compile job per processor; CMake's own CMAKE_BUILD_PARALLEL_LEVEL asks for fewer on a shared machine.
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# On a terminal, one progress line while ninja works; the whole output goes to a log shown on failure.
build_targets()
{
    local dir=$1 label=$2
    shift 2
    local log=$dir/local-session-build.log
    # A process group of its own: stopping cmake alone would leave ninja and its compilers running.
    setsid cmake --build "$dir" -j"$build_jobs" --target "$@" >"$log" 2>&1 &
    local builder=$!
    pids+=("-$builder")
    if [ -t 1 ]; then
        while kill -0 "$builder" 2>/dev/null; do
            local progress
            progress=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" 2>/dev/null | tail -1)
            printf '\r[%s] building %s %s   ' "$me" "$label" "${progress:-...}"
            sleep 0.5
        done
    else
        # A log gets whole lines, not a progress line rewritten in place.
        printf '[%s] building %s\n' "$me" "$label"
    fi
    local rc=0
    wait "$builder" || rc=$?
    if [ -t 1 ]; then
        printf '\r[%s] building %s done          \n' "$me" "$label"
    else
        printf '[%s] building %s done\n' "$me" "$label"
    fi
    if [ "$rc" -ne 0 ]; then
        tail -30 "$log" >&2
        fail "the build of $label failed (whole output: $log)"
    fi
}

configure_log=$(mktemp /tmp/kivanto-local-session-configure.XXXXXX) || fail "no temporary file"
if [ ! -f "$build/build.ninja" ]; then
    step "configuring the $preset build ($build)"
    (cd "$repo" && cmake --preset "$preset") >"$configure_log" 2>&1 \
        || { tail -20 "$configure_log" >&2; rm -f "$configure_log"; fail "cmake --preset $preset failed"; }
fi
driver_target=kivanto_e2e_master
build_targets "$build" "the test backend, the screen grabber and the Master driver" \
    kivanto-test-backend kivanto-screen-grab kivanto_e2e_desktop $([ "$show" = 1 ] || echo "$driver_target")

api_url=https://127.0.0.1:$api_port
sanitize=OFF
[ "$preset" = asan ] && sanitize=ON
if [ ! -f "$session_build/build.ninja" ]; then
    step "configuring the programs for the local backend ($session_build)"
    cmake -S "$repo" -B "$session_build" -G Ninja \
        -DCMAKE_BUILD_TYPE="$([ "$preset" = asan ] && echo Debug || echo RelWithDebInfo)" \
        -DKIVANTO_SANITIZE="$sanitize" -DKIVANTO_WERROR=ON -DKIVANTO_BUILD_TESTS=OFF -DKIVANTO_BUILD_BENCH=OFF \
        -DKIVANTO_PRIMARY_SERVER_URL="$api_url" -DKIVANTO_FALLBACK_SERVER_URL="$api_url" \
        -DKIVANTO_PUBLIC_IP_URL="$api_url/" -DKIVANTO_STUN_SERVER=127.0.0.1 -DKIVANTO_SECOND_STUN_SERVER=127.0.0.2 \
        -DKIVANTO_TURN_SERVER=127.0.0.1 -DKIVANTO_RELAY_HOST=localhost \
        -DKIVANTO_ADMIN_PORTAL_URL="$api_url/admin" -DKIVANTO_UPDATE_SERVER_URL="$api_url" \
        -DKIVANTO_HELPDESK_URL="$api_url" >"$configure_log" 2>&1 \
        || { tail -20 "$configure_log" >&2; rm -f "$configure_log"; fail "configuring $session_build failed"; }
fi
rm -f "$configure_log"
build_targets "$session_build" "kivanto-service and KivantoClient" kivanto-service KivantoClient

service_program=$session_build/src/service/kivanto-service
client_program=$session_build/src/ui/KivantoClient
# The client looks for its translations beside itself; its copies take them along.
client_translations=$session_build/src/ui/translations
backend_program=$build/tests/backend/kivanto-test-backend
grab_program=$build/tests/localsession/kivanto-screen-grab
desktop_program=$build/tests/e2eui/kivanto_e2e_desktop
driver_program=$build/tests/e2eui/master/KivantoClient
for program in "$service_program" "$client_program" "$backend_program" "$grab_program" "$desktop_program"; do
    [ -x "$program" ] || fail "$program was not built"
done
[ -d "$client_translations" ] || fail "$client_translations was not built"
if [ "$show" = 0 ] && [ ! -x "$driver_program" ]; then
    fail "the Master driver program $driver_program was not built"
fi

# Saves the Target's screen; a Qt program, so under the sanitizers it runs with the desktop programs' options.
grab_target()
{
    env DISPLAY="$target_display" "${desktop_sanitizer_env[@]}" "$grab_program" "$out/screenshots/target.png" \
        >>"$out/logs/grab.log" 2>&1
}

# ---------------------------------------------------------------- the backend
# A socket on the address or on every address (ss: 0.0.0.0, or * for both families) holds the port; for TCP only a
# listener: the backend binds with SO_REUSEADDR, beside the TIME-WAIT and closing connections a former run left.
port_taken()
{
    local kind=$1 address=$2 port=$3 sockets=-a
    [ "$kind" = t ] && sockets=-l
    ss -H -n "-$kind" "$sockets" "( sport = :$port )" 2>/dev/null | awk -v address="$address" '
        { local_address = $4; sub(/:[0-9]+$/, "", local_address); sub(/%.*$/, "", local_address) }
        local_address == address || local_address == "0.0.0.0" || local_address == "*" { held = 1 }
        END { exit !held }'
}
if port_taken t 127.0.0.1 "$api_port"; then fail "TCP port $api_port on 127.0.0.1 is taken: the local backend needs it"; fi
if port_taken t 127.0.0.1 "$relay_port"; then fail "TCP port $relay_port on 127.0.0.1 is taken: the local relay needs it"; fi
for address in 127.0.0.1 127.0.0.2; do
    if port_taken u "$address" "$stun_port"; then
        fail "UDP port $stun_port on $address is taken: the local STUN servers need it"
    fi
done

rm -rf "$out"
mkdir -p "$out/logs" "$out/screenshots"
work=$(mktemp -d /tmp/kivanto-local-session.XXXXXX) || fail "no temporary folder"
chmod 0755 "$work"
mkdir -p "$work/pki" "$work/bin/target" "$work/bin/master" "$work/target" "$work/master"

step "starting the backend on $api_url (relay 127.0.0.1:$relay_port, STUN 127.0.0.1/127.0.0.2:$stun_port)"
"$backend_program" --pki-dir "$work/pki" --port "$api_port" --relay-port "$relay_port" --stun-port "$stun_port" \
    >"$work/backend.out" 2>"$out/logs/backend.log" &
backend_pid=$!
pids+=("$backend_pid")
for _ in $(seq 300); do
    grep -q '^ca=' "$work/backend.out" 2>/dev/null && break
    kill -0 "$backend_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^ca=' "$work/backend.out" 2>/dev/null; then
    cat "$out/logs/backend.log" >&2
    fail "the backend did not start (is one of its ports $api_port, $relay_port or $stun_port taken?)"
fi
# The system's trust anchors plus the run's test CA, bound over the system's inside each machine, so the service
# verifies the backend with its normal TLS code: the bundle file for what reads it whole, and the CA under its
# subject hash for OpenSSL's look-up by folder (Qt's sockets use that).
cp -a /etc/ssl/certs "$work/certs" || fail "cannot copy /etc/ssl/certs"
cp "$work/pki/ca.pem" "$work/certs/kivanto-local-session-ca.pem"
cat "$work/pki/ca.pem" >>"$work/certs/ca-certificates.crt"
ca_hash=$(openssl x509 -noout -hash -in "$work/pki/ca.pem") || fail "openssl cannot read the test CA"
ln -s kivanto-local-session-ca.pem "$work/certs/$ca_hash.0"

# ---------------------------------------------------------------- the group and the users
if ! getent group "$group" >/dev/null; then
    # Marked before it is made: an interrupt that lands as groupadd returns still finds it.
    group_made=1
    groupadd --system "$group" || { group_made=0; fail "cannot create the group $group"; }
    group_gid=$(getent group "$group" | cut -d: -f3)
fi
for user in "$target_user" "$master_user"; do
    if id "$user" >/dev/null 2>&1; then
        if [ "$(getent passwd "$user" | cut -d: -f5)" = "$user_mark" ]; then
            step "removing $user, left behind by an earlier run"
            userdel -r "$user" >/dev/null 2>&1 || fail "cannot remove the stale user $user"
        else
            fail "a user named $user exists and was not made by this script; remove or rename it"
        fi
    fi
    users_made+=("$user")
    useradd --create-home --user-group --groups "$group" --comment "$user_mark" --shell /bin/sh "$user" \
        || { unset 'users_made[-1]'; fail "cannot create the user $user"; }
done
step "desktop users $target_user and $master_user created (members of $group)"

# ---------------------------------------------------------------- the machines
start_display()
{
    local machine=$1
    # -noreset: the desktop keeps its picture when a client goes.
    Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${screen_size}x24" 3>"$work/$machine/display" \
        >"$out/logs/$machine-xvfb.log" 2>&1 &
    pids+=("$!")
    local xvfb=$!
    for _ in $(seq 100); do
        [ -s "$work/$machine/display" ] && break
        kill -0 "$xvfb" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$work/$machine/display" ] || fail "Xvfb did not start (see $out/logs/$machine-xvfb.log)"
    display=":$(head -1 "$work/$machine/display")"
}

# A private mount namespace held by a sleeping process; its tmpfs folders are those the unit's tmpfiles
# entries make, with their modes.
start_machine()
{
    local machine=$1
    od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$work/$machine/machine-id"
    echo >>"$work/$machine/machine-id"
    local dir
    for dir in /var/lib/kivanto /var/log/kivanto; do
        if [ ! -d "$dir" ]; then
            mkdir -p "$dir" && echo "$dir" >>"$work/made-dirs"
        fi
    done
    unshare --mount --propagation private /bin/sh -c '
        set -e
        mount -t tmpfs -o mode=0755 tmpfs /run
        mount -t tmpfs -o mode=1777 tmpfs /dev/shm
        mount -t tmpfs -o mode=0700 tmpfs /var/lib/kivanto
        mount -t tmpfs -o mode=0750 tmpfs /var/log/kivanto
        chgrp "$2" /var/log/kivanto
        mkdir -m 0750 /run/kivanto && chgrp "$2" /run/kivanto
        mkdir -m 0755 /run/user
        mount --bind "$1/machine-id" /etc/machine-id
        if [ -e /var/lib/dbus/machine-id ]; then mount --bind "$1/machine-id" /var/lib/dbus/machine-id; fi
        mount --bind "$3" /etc/ssl/certs
        echo $$ >"$1/keeper"
        exec sleep infinity
    ' sh "$work/$machine" "$group" "$work/certs" </dev/null >"$out/logs/$machine-namespace.log" 2>&1 &
    local keeper=$!
    keepers+=("$keeper")
    for _ in $(seq 50); do
        [ -s "$work/$machine/keeper" ] && break
        kill -0 "$keeper" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$work/$machine/keeper" ] || fail "the $machine's namespace was not set up: $(cat "$out/logs/$machine-namespace.log")"
}

# The service as its unit runs it: root, group kivanto, umask 027, in the foreground.
start_service()
{
    local machine=$1 keeper
    keeper=$(cat "$work/$machine/keeper")
    mkdir -p "$work/$machine/root-home" "$work/$machine/root-config"
    nsenter -t "$keeper" -m -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        KIVANTO_LOCAL_SESSION_RUN="$KIVANTO_LOCAL_SESSION_RUN" "${service_sanitizer_env[@]}" \
        HOME="$work/$machine/root-home" XDG_CONFIG_HOME="$work/$machine/root-config" \
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket \
        setpriv --regid="$group" --clear-groups -- /bin/sh -c 'umask 027 && exec "$0"' "$service_program" \
        </dev/null >"$out/logs/$machine-service.out" 2>&1 &
    pids+=("$!")
    echo "$!" >"$work/$machine/service-pid"
}

credential()
{
    local machine=$1 key=$2 keeper
    keeper=$(cat "$work/$machine/keeper")
    sed -n "/^\[auth\]/,/^\[/s/^$key=//p" "/proc/$keeper/root/var/lib/kivanto/credentials.conf" 2>/dev/null | head -1
}

wait_registered()
{
    local machine=$1 keeper pid
    keeper=$(cat "$work/$machine/keeper")
    pid=$(cat "$work/$machine/service-pid")
    for _ in $(seq 300); do
        if [ -S "/proc/$keeper/root/run/kivanto/service.sock" ] && [ -n "$(credential "$machine" clientId)" ]; then
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    collect_logs
    fail "the $machine's service did not register at the backend (see $out/logs/$machine-service.log)"
}

# Runs a program as a desktop user inside a machine, on a display, in the background.
run_as()
{
    local machine=$1 user=$2 display=$3 log=$4
    shift 4
    local keeper uid home
    keeper=$(cat "$work/$machine/keeper")
    uid=$(id -u "$user")
    home=$(getent passwd "$user" | cut -d: -f6)
    nsenter -t "$keeper" -m -- /bin/sh -c 'mkdir -p -m 0700 "$0" && chown "$1:" "$0"' "/run/user/$uid" "$user"
    nsenter -t "$keeper" -m -- setpriv --reuid="$user" --regid="$user" --init-groups -- \
        env -i PATH=/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 \
        KIVANTO_LOCAL_SESSION_RUN="$KIVANTO_LOCAL_SESSION_RUN" "${desktop_sanitizer_env[@]}" \
        DISPLAY="$display" XDG_RUNTIME_DIR="/run/user/$uid" XDG_SESSION_TYPE=x11 QT_QPA_PLATFORM=xcb \
        DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/no-bus" ${XAUTHORITY_FOR_RUN:+XAUTHORITY=$XAUTHORITY_FOR_RUN} \
        "$@" </dev/null >>"$log" 2>&1 &
    pids+=("$!")
    last_pid=$!
}

# The desktop client into a machine's program folder, with its translations.
install_client()
{
    local folder=$1
    cp "$client_program" "$folder/KivantoClient"
    cp -r "$client_translations" "$folder/translations"
    chmod 0755 "$folder/KivantoClient"
    chmod -R a+rX "$folder/translations"
}

start_machine target
start_machine master
step "two machines ready: each with its own /run, /dev/shm, /var/lib/kivanto and /var/log/kivanto"

# A session password of the Target's own choosing, as its user would have set it: kept where the service keeps it.
target_password="Kv$(od -An -tx1 -N4 /dev/urandom | tr -d ' \n')9Q"
target_keeper=$(cat "$work/target/keeper")
printf '[auth]\nsessionPassword=%s\n' "$target_password" \
    >"/proc/$target_keeper/root/var/lib/kivanto/credentials.conf"
chmod 0600 "/proc/$target_keeper/root/var/lib/kivanto/credentials.conf"

start_service target
start_service master
wait_registered target
wait_registered master
target_id=$(credential target clientId)
master_id=$(credential master clientId)
step "both services registered: Target $target_id, Master $master_id"

start_display target
target_display=$display
step "Target desktop on $target_display ($screen_size)"
install_client "$work/bin/target"
cp "$desktop_program" "$work/bin/target/"
chmod 0755 "$work/bin/target/kivanto_e2e_desktop"
run_as target "$target_user" "$target_display" "$out/logs/target-desktop.log" \
    "$work/bin/target/kivanto_e2e_desktop" "${typing_window[@]}"
# Content that moves: a clock in a terminal.
run_as target "$target_user" "$target_display" "$out/logs/target-xterm.log" \
    xterm -geometry 48x10+900+20 -bg "#263238" -fg "#b2ff59" -T "Target clock" \
    -e /bin/sh -c 'while :; do clear; date "+%H:%M:%S"; echo; uptime; echo; ls /run/kivanto; sleep 1; done'
run_as target "$target_user" "$target_display" "$out/logs/target-client.out" "$work/bin/target/KivantoClient"
target_client_pid=$last_pid
target_keeper_log=/proc/$target_keeper/root/var/log/kivanto/service.log
for _ in $(seq 200); do
    grep -q "ServiceIpcServer: agent connected" "$target_keeper_log" 2>/dev/null && break
    kill -0 "$target_client_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q "ServiceIpcServer: agent connected" "$target_keeper_log" 2>/dev/null \
    || { collect_logs; fail "the Target's KivantoClient was not admitted by its service (see $out/logs)"; }
step "Target's KivantoClient runs as $target_user and is admitted by its service"

master_keeper=$(cat "$work/master/keeper")
connect_ms=""
latency_p50=""
latency_p99=""
if [ "$show" = 1 ]; then
    # The Master's window on the caller's display, with the caller's X cookie copied for the Master's user.
    cookie_source=${XAUTHORITY:-}
    if [ -z "$cookie_source" ] && [ -n "${SUDO_USER:-}" ]; then
        cookie_source=$(getent passwd "$SUDO_USER" | cut -d: -f6)/.Xauthority
    fi
    if [ -n "$cookie_source" ] && [ -r "$cookie_source" ]; then
        touch "$work/master/Xauthority"
        xauth -f "$cookie_source" extract - "$DISPLAY" 2>/dev/null | xauth -f "$work/master/Xauthority" merge - 2>/dev/null
        chown "$master_user:" "$work/master/Xauthority"
        chmod 0600 "$work/master/Xauthority"
        export XAUTHORITY_FOR_RUN=$work/master/Xauthority
    fi
    install_client "$work/bin/master"
    run_as master "$master_user" "$DISPLAY" "$out/logs/master-client.out" "$work/bin/master/KivantoClient"
    master_client_pid=$last_pid
    unset XAUTHORITY_FOR_RUN
    echo
    echo "  The Master's KivantoClient is open on $DISPLAY. Enter:"
    echo "      Partner ID:  $target_id"
    echo "      Password:    $target_password"
    echo "  and press Connect. Close the Master's window (or press Ctrl+C) to end the run."
    echo
    while kill -0 "$master_client_pid" 2>/dev/null; do
        sleep 1
    done
    grab_target
else
    cp "$driver_program" "$work/bin/master/KivantoClient"
    chmod 0755 "$work/bin/master/KivantoClient"
    mkdir -m 0777 "$work/master/screenshots"
    step "the Master driver connects to $target_id"
    start_display master
    master_display=$display
    run_as master "$master_user" "$master_display" "$out/logs/master-driver.out" \
        "$work/bin/master/KivantoClient" --partner-id "$target_id" --password "$target_password" \
        --screenshot-dir "$work/master/screenshots" --type kivanto --report "$work/master/screenshots/report.json" \
        --timeout-s 90 --expect-colour "0.45,0.1,${quadrant_colours[0]}" --expect-colour "0.8,0.4,${quadrant_colours[1]}" \
        --expect-colour "0.2,0.9,${quadrant_colours[2]}" --expect-colour "0.8,0.8,${quadrant_colours[3]}"
    driver_pid=$last_pid
    # The Target's screen is saved while the session runs, once the typed text has arrived there.
    while kill -0 "$driver_pid" 2>/dev/null; do
        if [ ! -f "$out/screenshots/target.png" ] && grep -q '^text:kivanto$' "$out/logs/target-desktop.log"; then
            grab_target
        fi
        sleep 0.2
    done
    wait "$driver_pid"
    driver_rc=$?
    if [ ! -f "$out/screenshots/target.png" ]; then
        grab_target
    fi
    cp "$work/master/screenshots/master.png" "$out/screenshots/master.png" 2>/dev/null
    cp "$work/master/screenshots/report.json" "$out/report.json" 2>/dev/null
    if [ "$driver_rc" -ne 0 ]; then
        tail -3 "$out/logs/master-driver.out" >&2
        collect_logs
        fail "the Master driver failed (exit $driver_rc; see $out/logs/master-driver.out)"
    fi
    if [ -f "$out/report.json" ]; then
        report_value()
        {
            sed -n "s/.*\"$1\": *\([0-9.]*\|null\|\"[a-z]*\"\).*/\1/p" "$out/report.json" | tr -d '"' | head -1
        }
        connect_ms=$(report_value connect_to_first_picture_ms)
        latency_p50=$(report_value latency_p50_ms)
        latency_p99=$(report_value latency_p99_ms)
    fi
fi
if [ ! -f "$out/screenshots/target.png" ]; then
    collect_logs
    fail "the Target's screen could not be saved (see $out/logs/grab.log)"
fi

# ---------------------------------------------------------------- the summary
stop_pid "$(cat "$work/target/service-pid")"
stop_pid "$(cat "$work/master/service-pid")"
collect_logs
transport=$(grep -o 'Transport established via [a-z0-9-]*' "$out/logs/target-service.log" 2>/dev/null | tail -1)
transport=${transport#Transport established via }
case "$transport" in
"") transport_text="none seen in the Target's service log" ;;
relay*)
    transport_text="relay (the local relay node at 127.0.0.1:$relay_port)"
    if grep -q "P2P connection timed out" "$out/logs/target-service.log" 2>/dev/null; then
        transport_text="$transport_text, after peer to peer timed out"
    fi
    ;;
*) transport_text="peer to peer ($transport, on this machine's own addresses)" ;;
esac
typed=$(sed -n 's/^text://p' "$out/logs/target-desktop.log" 2>/dev/null | tail -1)
# Sanitizer builds: a report from any program of the run fails it.
sanitizer_reports=$(grep -lE "ERROR: (Address|Leak)Sanitizer|runtime error:" "$out"/logs/*.out "$out"/logs/grab.log \
    2>/dev/null | tr '\n' ' ')
finished=1
echo
echo "Local session summary"
echo "  Target:  client $target_id, user $target_user, display $target_display"
echo "  Master:  client $master_id, user $master_user"
[ -f "$out/screenshots/target.png" ] && echo "  Target's screen:          $out/screenshots/target.png"
[ -f "$out/screenshots/master.png" ] && echo "  Master's view:            $out/screenshots/master.png"
[ -n "$connect_ms" ] && echo "  Connect to first picture: $connect_ms ms"
[ "$show" = 1 ] || echo "  Typed at the Target:      ${typed:-nothing arrived}"
if [ -n "$latency_p50" ] && [ "$latency_p50" != null ]; then
    echo "  Latency p50 / p99:        $latency_p50 / $latency_p99 ms"
fi
echo "  Transport:                $transport_text"
echo "  Logs:"
for log in "$out"/logs/*; do
    [ -s "$log" ] && echo "    $log"
done
if [ -n "$sanitizer_reports" ]; then
    echo "[$me] error: sanitizer reports in $sanitizer_reports" >&2
    exit 1
fi
exit 0
