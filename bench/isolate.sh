#!/usr/bin/env bash
# Runs one command on cores that nothing else may use while it runs.
#
#   bench/isolate.sh CORES COMMAND [ARG...]      (as root)
#
# Pinning a benchmark with taskset keeps its ranks on their cores, but not
# other processes off them: on a shared host the scheduler puts the shells,
# compilers and daemons that no one pinned on the benchmark's cores too, and
# each such visit stops a rank for up to a time slice (4 ms here).  A fast
# library's rows take a few milliseconds each (osu_bw at 64 KiB: 3.6 ms), so
# one visit halves a row, where a slower library's longer rows lose less:
# the spread of the rounds then measures the host, not the library.
#
# This script moves every task it may move (processes and the kernel
# threads that allow it) into a cpuset of the other cores, turns the
# unbound kernel workqueues off CORES, runs COMMAND in a cpuset of CORES,
# and puts everything back when COMMAND ends (or is interrupted).  Tasks
# pinned by their owners keep their pinning where it lies off CORES.  The
# per-core kernel threads stay: they are the host's, and they are short.
# Killed outright (SIGKILL), it cannot put them back: move the tasks of its
# cpusets (vxmpi-rest.PID, vxmpi-iso.PID) to the root one by hand and write
# the mask of all cores back to /sys/devices/virtual/workqueue/cpumask.
# Only cgroup v1's cpuset hierarchy (/sys/fs/cgroup/cpuset) and cgroup v2
# with the cpuset controller are handled; elsewhere it says so and runs
# COMMAND without isolation.
#
#   bench/isolate.sh 2,3 bench/compare.sh -p -m -r 10 -t "latency bw bibw"
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 CORES COMMAND [ARG...]" >&2
  exit 2
fi
cores=$1
shift

ncpu=$(nproc --all)
# The other cores, as a cpuset list.
rest=$(python3 - "$cores" "$ncpu" <<'EOF'
import sys
want = set()
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    want.update(range(int(a), int(b or a) + 1))
rest = [c for c in range(int(sys.argv[2])) if c not in want]
print(','.join(map(str, rest)))
EOF
)
if [ -z "$rest" ]; then
  echo "$0: CORES leaves no core for the rest of the host" >&2
  exit 2
fi

root=""
if [ -f /sys/fs/cgroup/cpuset/tasks ]; then
  root=/sys/fs/cgroup/cpuset; procs=tasks; v=1
elif grep -qw cpuset /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  root=/sys/fs/cgroup; procs=cgroup.procs; v=2
fi
if [ -z "$root" ] || [ ! -w "$root/$procs" ]; then
  echo "$0: no writable cpuset hierarchy here; running without isolation" >&2
  exec "$@"
fi

rest_cg=$root/vxmpi-rest.$$
iso_cg=$root/vxmpi-iso.$$
wq=/sys/devices/virtual/workqueue/cpumask
wq_saved=$(cat "$wq" 2>/dev/null || true)

hexmask() {   # cpuset list -> the hexadecimal mask the workqueue file takes
  python3 - "$1" <<'EOF'
import sys
m = 0
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    for c in range(int(a), int(b or a) + 1):
        m |= 1 << c
print(format(m, 'x'))
EOF
}

restore() {
  trap - EXIT INT TERM
  for cg in "$iso_cg" "$rest_cg"; do
    # Tasks forked meanwhile land in the cpuset too: empty it until it goes.
    for try in 1 2 3 4 5 6 7 8 9 10; do
      [ -d "$cg" ] || break
      for t in $(cat "$cg/$procs" 2>/dev/null); do echo "$t" > "$root/$procs" 2>/dev/null; done
      rmdir "$cg" 2>/dev/null || sleep 0.1
    done
    [ -d "$cg" ] && echo "$0: could not remove $cg" >&2
  done
  [ -n "$wq_saved" ] && echo "$wq_saved" > "$wq" 2>/dev/null
}
trap restore EXIT
trap 'restore; exit 130' INT TERM

if [ $v = 2 ]; then
  grep -qw cpuset "$root/cgroup.subtree_control" || echo +cpuset > "$root/cgroup.subtree_control"
fi
mkdir "$rest_cg" "$iso_cg" || exit 1
mems=$(cat "$root/cpuset.mems" 2>/dev/null || cat "$root/cpuset.mems.effective")
for cg in "$rest_cg" "$iso_cg"; do echo "$mems" > "$cg/cpuset.mems"; done
echo "$rest" > "$rest_cg/cpuset.cpus"
echo "$cores" > "$iso_cg/cpuset.cpus"

moved=0
for t in $(cat "$root/$procs"); do
  [ "$t" = $$ ] && continue
  echo "$t" > "$rest_cg/$procs" 2>/dev/null && moved=$((moved + 1))
done
[ -n "$wq_saved" ] && hexmask "$rest" > "$wq" 2>/dev/null
echo "isolate: cores $cores for the command; $moved tasks moved to cores $rest" >&2

echo $$ > "$iso_cg/$procs"
"$@"
