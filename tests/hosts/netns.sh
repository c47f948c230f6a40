#!/bin/sh
# Runs one job across simulated hosts: network namespaces of this machine,
# each with its own address on a private bridge, reached by mpirun through
# "ip netns exec" as it reaches real hosts through ssh.
#
#   netns.sh NHOSTS COMMAND [ARGS...]
#
# In every argument @HOSTS@ becomes the namespaces' names joined by commas,
# @HOST1@, @HOST2@, ... one namespace's name.  The bridge lives in a namespace
# of its own, so no address or interface of the job appears outside them.
# Expectations, from the environment:
#   EXPECT_STATUS  exit status of the command (default 0)
#   EXPECT_OUT     extended regular expression that its stdout must match
#   EXPECT_ERR     same for its stderr
#   SIGNAL_ON      a text; once stdout holds it, the command gets SIGNAL
#   SIGNAL         signal name (default INT)
#   MPIRUN_JOBID   the job id: no /dev/shm segment of it may be left
# Afterwards no process may be left in any namespace.  Exits 77 (skipped)
# where namespaces cannot be made (not root, no ip, no veth support).
set -u
SKIP=77
n=$1
shift
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null 2>&1; then
    echo "SKIP: simulated hosts need root and iproute2 (ip netns)"
    exit $SKIP
fi
tag="vx$$$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
sw="${tag}s"
hosts=""
made=""
work=$(mktemp -d)

cleanup() {
    for ns in $made; do
        pids=$(ip netns pids "$ns" 2>/dev/null)
        [ -n "$pids" ] && kill -9 $pids 2>/dev/null
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

if ! ip netns add "$sw" 2>"$work/err"; then
    echo "SKIP: cannot create a network namespace: $(cat "$work/err")"
    exit $SKIP
fi
made="$sw"
ip -n "$sw" link add br0 type bridge && ip -n "$sw" link set br0 up || {
    echo "SKIP: cannot make a bridge in a network namespace"; exit $SKIP; }
i=1
while [ "$i" -le "$n" ]; do
    h="${tag}h$i"
    ip netns add "$h" || exit 1
    made="$made $h"
    if ! ip -n "$sw" link add "p$i" type veth peer name eth0 netns "$h" 2>"$work/err"; then
        echo "SKIP: cannot make veth pairs: $(cat "$work/err")"
        exit $SKIP
    fi
    ip -n "$sw" link set "p$i" master br0 && ip -n "$sw" link set "p$i" up &&
        ip -n "$h" addr add "10.77.0.$((i + 1))/24" dev eth0 && ip -n "$h" link set eth0 up &&
        ip -n "$h" link set lo up || exit 1
    hosts="${hosts:+$hosts,}$h"
    i=$((i + 1))
done

# The command with the host names put in.
first=1
for a in "$@"; do
    if [ $first = 1 ]; then set --; first=0; fi
    case "$a" in
    *@HOST*) a=$(printf '%s' "$a" | sed "s/@HOSTS@/$hosts/g; s/@HOST\([0-9][0-9]*\)@/${tag}h\1/g") ;;
    esac
    set -- "$@" "$a"
done

if [ -n "${SIGNAL_ON:-}" ]; then
    "$@" >"$work/out" 2>"$work/err" &
    pid=$!
    i=0
    until grep -q "$SIGNAL_ON" "$work/out" 2>/dev/null || ! kill -0 $pid 2>/dev/null || [ $i -gt 600 ]; do
        i=$((i + 1)); sleep 0.1
    done
    kill -"${SIGNAL:-INT}" $pid
    wait $pid
    rc=$?
else
    "$@" >"$work/out" 2>"$work/err"
    rc=$?
fi
echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; echo "---"

fail=0
if [ "$rc" != "${EXPECT_STATUS:-0}" ]; then
    echo "FAIL: exit status $rc, expected ${EXPECT_STATUS:-0}"; fail=1
fi
if [ -n "${EXPECT_OUT:-}" ] && ! grep -Eq -- "$EXPECT_OUT" "$work/out"; then
    echo "FAIL: stdout does not match '$EXPECT_OUT'"; fail=1
fi
if [ -n "${EXPECT_ERR:-}" ] && ! grep -Eq -- "$EXPECT_ERR" "$work/err"; then
    echo "FAIL: stderr does not match '$EXPECT_ERR'"; fail=1
fi
# Nothing of the job may be left on any host (processes end within seconds).
i=0
while :; do
    left=""
    for ns in $made; do left="$left$(ip netns pids "$ns" 2>/dev/null)"; done
    [ -z "$left" ] && break
    if [ $i -gt 50 ]; then
        echo "FAIL: processes left in the namespaces:"; for p in $(for ns in $made; do ip netns pids "$ns"; done); do
            ps -o pid=,args= -p "$p"; done
        fail=1; break
    fi
    i=$((i + 1)); sleep 0.1
done
if [ -n "${MPIRUN_JOBID:-}" ] && ls /dev/shm/"${MPIRUN_JOBID}"_shmkey_* >/dev/null 2>&1; then
    echo "FAIL: segments left:"; ls /dev/shm/"${MPIRUN_JOBID}"_shmkey_*; fail=1
fi
exit $fail
