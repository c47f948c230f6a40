#!/usr/bin/env bash
# Start-up cost: back-to-back runs of an empty program (MPI_Init, MPI_Finalize)
# under this library's mpirun and, where installed, Debian's MPICH and Open MPI,
# the libraries alternating run by run.
#
#   bench/startup.sh [-b BUILDDIR] [-w WORKDIR] [-r RUNS] [-n "NP ..."] [-H HOSTS] [-l LIBS] [-c CPUS]
#
#   BUILDDIR  this library's build tree (bin/mpicc, bin/mpirun); default ./build
#   WORKDIR   where the programs are built; default /tmp/vxmpi-startup.$USER
#   RUNS      runs per library and size; default 20
#   NP        the job sizes; default "8 64"
#   HOSTS     also run this library's jobs across that many simulated hosts
#             (network namespaces, tests/hosts/netns.sh: needs root; TCP between
#             them); 0 = not
#   LIBS      subset of: ours mpich openmpi (default: all found)
#   CPUS      taskset list the launchers run on; default: no pinning
#
# Prints per library and size the median and the best wall time of a whole
# run (launcher start to exit) in ms, and the ratio of ours to the better
# peer's (below 1 is faster), with the load average before and after.
# The peers are only run, through their suffixed commands.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/peers.sh"
build=$(pwd)/build
work=/tmp/vxmpi-startup.${USER:-$(id -u)}
runs=20
sizes="8 64"
nhosts=0
libs=""
cpus=""
while getopts "b:w:r:n:H:l:c:h" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    w) work=$OPTARG ;;
    r) runs=$OPTARG ;;
    n) sizes=$OPTARG ;;
    H) nhosts=$OPTARG ;;
    l) libs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    *) sed -n '2,22p' "$0"; exit 2 ;;
  esac
done
[ -x "$build/bin/mpicc" ] || { echo "startup.sh: no $build/bin/mpicc (build the library first)" >&2; exit 1; }
[ -n "$libs" ] || libs=$(default_libs)
mkdir -p "$work"
pin=""
[ -n "$cpus" ] && pin="taskset -c $cpus"

printf '#include <mpi.h>\nint main(int c, char **v) { MPI_Init(&c, &v); MPI_Finalize(); return 0; }\n' >"$work/empty.c"
for lib in $libs; do
  $(cc_of "$lib") -O2 -o "$work/empty.$lib" "$work/empty.c" || { echo "startup.sh: empty did not build for $lib" >&2; exit 1; }
done

# One timed run: prints the wall time in ms, or "fail".
one() {
  local t0 t1
  t0=$(date +%s%N)
  if timeout 300 $pin "$@" >/dev/null 2>&1; then
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
  else
    echo fail
  fi
}

# Median and best of the numbers in a file.
stats() { sort -n "$1" | awk '{v[NR]=$1} END {if (NR==0) {print "- -"; exit} print v[int((NR+1)/2)], v[1]}'; }

echo "host: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "libraries: $libs; runs: $runs"
for np in $sizes; do
  for lib in $libs; do : >"$work/$lib.$np"; done
  for ((k = 1; k <= runs; k++)); do
    for lib in $libs; do
      t=$(one $(run_of "$lib") -np "$np" "$work/empty.$lib")
      [ "$t" = fail ] && echo "startup.sh: $lib -np $np failed" >&2 || echo "$t" >>"$work/$lib.$np"
    done
  done
done

# Across simulated hosts (ours only: the runs go inside one set of namespaces).
if [ "$nhosts" -gt 0 ]; then
  for np in $sizes; do
    script="for k in \$(seq $runs); do t0=\$(date +%s%N); timeout 300 $pin $build/bin/mpirun -np $np -hosts @HOSTS@ --rsh 'ip netns exec' --ic tcp $work/empty.ours >/dev/null 2>&1 && echo \$(( (\$(date +%s%N) - t0) / 1000000 )); done"
    MPI_ROOT=$build "$here/../tests/hosts/netns.sh" "$nhosts" bash -c "$script" >"$work/hosts.$np" 2>/dev/null ||
      echo "startup.sh: the runs across $nhosts simulated hosts failed or were skipped" >&2
    grep -E '^[0-9]+$' "$work/hosts.$np" >"$work/hosts.$np.ms"
  done
fi

echo
echo "== start-up of an empty program (ms, whole run; ratio = ours / better peer, below 1 is faster)"
printf '%-14s %10s %10s %10s %10s %-8s %8s\n' np ours-med ours-best peer-med peer-best peer ratio
for np in $sizes; do
  read -r om ob < <(stats "$work/ours.$np")
  pm=""; pb=""; pn="-"
  for lib in $libs; do
    [ "$lib" = ours ] && continue
    read -r m b < <(stats "$work/$lib.$np")
    [ "$m" = - ] && continue
    if [ -z "$pm" ] || [ "$m" -lt "$pm" ]; then pm=$m; pb=$b; pn=$lib; fi
  done
  ratio=-
  [ -n "$pm" ] && [ "$om" != - ] && ratio=$(awk -v a="$om" -v b="$pm" 'BEGIN {printf "%.2f", a / b}')
  printf '%-14s %10s %10s %10s %10s %-8s %8s\n' "$np" "$om" "$ob" "${pm:--}" "${pb:--}" "$pn" "$ratio"
  if [ "$nhosts" -gt 0 ] && [ -s "$work/hosts.$np.ms" ]; then
    read -r hm hb < <(stats "$work/hosts.$np.ms")
    ratio=-
    [ -n "$pm" ] && ratio=$(awk -v a="$hm" -v b="$pm" 'BEGIN {printf "%.2f", a / b}')
    printf '%-14s %10s %10s %10s %10s %-8s %8s\n' "$np/${nhosts}hosts" "$hm" "$hb" "${pm:--}" "${pb:--}" "$pn" "$ratio"
  fi
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
