#!/usr/bin/env bash
# Shared-memory footprint of an idle job: a program that sleeps after
# MPI_Init, run under this library's mpirun and, where installed, Debian's
# MPICH and Open MPI.  While its ranks sleep, the resident pages of every
# shared file mapping of theirs are summed once per file (fincore through
# /proc/PID/map_files), split into /dev/shm segments (and memfds) and other
# shared files.
#
#   bench/shmfoot.sh [-b BUILDDIR] [-w WORKDIR] [-n "NP ..."] [-l LIBS] [-c CPUS] [-s SECONDS]
#
#   BUILDDIR  this library's build tree (bin/mpicc, bin/mpirun); default ./build
#   WORKDIR   where the program is built; default /tmp/vxmpi-shmfoot.$USER
#   NP        the job sizes; default "8 32 64"
#   LIBS      subset of: ours mpich openmpi (default: all found)
#   CPUS      taskset list the jobs run on; default: no pinning
#   SECONDS   how long after the launch the pages are counted; default 9
#             (the ranks sleep that long plus 5 s after MPI_Init)
#
# Needs root, or the same user as the ranks, to open /proc/PID/map_files.
# The peers are only run, through their suffixed commands.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/peers.sh"
build=$(pwd)/build
work=/tmp/vxmpi-shmfoot.${USER:-$(id -u)}
sizes="8 32 64"
libs=""
cpus=""
wait_s=9
while getopts "b:w:n:l:c:s:h" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    w) work=$OPTARG ;;
    n) sizes=$OPTARG ;;
    l) libs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    s) wait_s=$OPTARG ;;
    *) sed -n '2,20p' "$0"; exit 2 ;;
  esac
done
[ -x "$build/bin/mpicc" ] || { echo "shmfoot.sh: no $build/bin/mpicc (build the library first)" >&2; exit 1; }
command -v fincore >/dev/null || { echo "shmfoot.sh: needs fincore (util-linux)" >&2; exit 1; }
[ -n "$libs" ] || libs=$(default_libs)
mkdir -p "$work"
pin=""
[ -n "$cpus" ] && pin="taskset -c $cpus"

printf '#include <mpi.h>\n#include <unistd.h>\nint main(int c, char **v) { MPI_Init(&c, &v); sleep(%d); MPI_Finalize(); return 0; }\n' \
  $((wait_s + 5)) >"$work/sleeper.c"
for lib in $libs; do
  $(cc_of "$lib") -O2 -o "$work/sleeper.$lib" "$work/sleeper.c" || { echo "shmfoot.sh: sleeper did not build for $lib" >&2; exit 1; }
done

# Prints "ranks devshm_KiB other_KiB" of the sleeping ranks running prog.
count() {
  local prog=$1 p range perms off dev inode path rest r shm=0 oth=0 n=0
  declare -A seen=()
  for p in $(pgrep -x "$(basename "$prog")"); do
    n=$((n + 1))
    while read -r range perms off dev inode path rest; do
      case "$perms" in ???s) ;; *) continue ;; esac
      case "$path" in '' | *.so | *.so.* | '['*) continue ;; esac
      [ -n "${seen[$dev:$inode]:-}" ] && continue
      seen[$dev:$inode]=1
      r=$(fincore -b -n -o RES "/proc/$p/map_files/$range" 2>/dev/null)
      case "$path" in
        /dev/shm/* | /memfd:*) shm=$((shm + ${r:-0})) ;;
        *) oth=$((oth + ${r:-0})) ;;
      esac
    done <"/proc/$p/maps"
  done
  echo "$n $((shm / 1024)) $((oth / 1024))"
}

echo "host: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %5s %6s %12s %12s\n' library np ranks devshm_KiB other_KiB
for np in $sizes; do
  for lib in $libs; do
    $pin $(run_of "$lib") -np "$np" "$work/sleeper.$lib" >/dev/null 2>&1 &
    job=$!
    sleep "$wait_s"
    read -r n shm oth < <(count "$work/sleeper.$lib")
    wait "$job" || echo "shmfoot.sh: $lib -np $np failed" >&2
    printf '%-8s %5s %6s %12s %12s\n' "$lib" "$np" "$n" "$shm" "$oth"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
