#!/usr/bin/env bash
# Waits on a quiet and on a loaded host: bench/loaded (an application's step
# pattern) and bench/coll_bench (barrier, allreduce 8 B) run for this library
# and Debian's MPICH and Open MPI, the libraries alternating run by run.
#
#   bench/loaded.sh [-b BUILDDIR] [-w WORKDIR] [-r ROUNDS] [-l LIBS] [-t TESTS]
#                   [-c CPUS] [-m MODES] [-a "ARGS"] [-x "BUILDDIR ..."]
#
#   BUILDDIR  this library's build tree (bin/mpicc, bin/mpirun); default ./build
#   WORKDIR   programs and raw outputs; default /tmp/vxmpi-loaded.$USER
#   ROUNDS    default 3; the best figure of all rounds counts
#   LIBS      subset of: ours mpich openmpi (default: all found)
#   TESTS     app (4 ranks, one per processor of CPUS), and NAME:N[:single]
#             for coll_bench test NAME (barrier, allreduce) on N ranks
#             sharing the processors of CPUS (single: at MPI_THREAD_SINGLE);
#             default "app"
#   CPUS      processors to run on, comma-separated; default 4,5,6,7
#   MODES     quiet (nothing else started), loaded (one busy loop pinned on
#             each processor of CPUS for the run); default "quiet loaded"
#   ARGS      extra arguments of bench/loaded (e.g. "-s 300 -m 0")
#   -x        more builds of this library to run as ours-2, ours-3, ... (an
#             older build beside the current one, alternated like the rest)
#
# Figures: app: wall seconds (and mean CPU seconds per rank); coll: average
# microseconds of one call at 8 bytes (barrier: its one figure).  Each table
# line gives every library's best and the ratio of ours to the better peer.
# The load average is printed before and after.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
openmpi_flags="--bind-to none"
. "$here/peers.sh"
build=$(pwd)/build
work=/tmp/vxmpi-loaded.${USER:-$(id -u)}
rounds=3
libs=""
tests="app"
cpus="4,5,6,7"
modes="quiet loaded"
args=""
extra=""
while getopts "b:w:r:l:t:c:m:a:x:h" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    w) work=$OPTARG ;;
    r) rounds=$OPTARG ;;
    l) libs=$OPTARG ;;
    t) tests=$OPTARG ;;
    c) cpus=$OPTARG ;;
    m) modes=$OPTARG ;;
    a) args=$OPTARG ;;
    x) extra=$OPTARG ;;
    *) sed -n '2,26p' "$0"; exit 2 ;;
  esac
done

[ -n "$libs" ] || libs=$(default_libs)
k=2
for b in $extra; do
  b=$(cd "$b" && pwd) || exit 1
  eval "build_ours_$k=\$b"
  libs="$libs ours-$k"
  k=$((k + 1))
done

[ -x "$build/bin/mpicc" ] || { echo "loaded.sh: no $build/bin/mpicc (build the library first)" >&2; exit 1; }
case $(mkdir -p "$work" && cd "$work" && pwd) in "$(cd "$here/.." && pwd)"*) echo "loaded.sh: WORKDIR inside the source tree" >&2; exit 1 ;; esac

for lib in $libs; do
  d=$work/$lib
  mkdir -p "$d"
  cc=$(cc_of "$lib")
  $cc -O2 -o "$d/loaded" "$here/loaded.c" -lblas >"$d/build.log" 2>&1 ||
    $cc -O2 -DNO_BLAS -o "$d/loaded" "$here/loaded.c" >>"$d/build.log" 2>&1 ||
    echo "loaded.sh: loaded.c did not build for $lib" >&2
  $cc -O2 -o "$d/coll_bench" "$here/coll_bench.c" >>"$d/build.log" 2>&1 ||
    echo "loaded.sh: coll_bench.c did not build for $lib" >&2
done

busy=()
stop_load() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${busy[@]}"; do wait "$p" 2>/dev/null; done
  busy=()
}
start_load() {
  local c
  for c in ${cpus//,/ }; do
    taskset -c "$c" sh -c 'while :; do :; done' &
    busy+=($!)
  done
}
trap stop_load EXIT

# One run: prints "figure [cpu]".
run_one() {
  local lib=$1 test=$2 run d=$work/$1
  run=$(run_of "$lib")
  case $test in
    app)
      taskset -c "$cpus" timeout 240 $run -np 4 "$d/loaded" -q -c "$cpus" $args 2>&1 | awk 'NF==3 && $1+0>0 {print $1, $2; exit}' ;;
    *:*)
      local name=${test%%:*} np=${test#*:} level=""
      case $np in *:single) np=${np%:single}; level=single ;; esac
      taskset -c "$cpus" timeout 240 $run -np "$np" "$d/coll_bench" "$name" $level 2>&1 |
        awk -v n="$name" '(n=="barrier" && $1=="-") || (n!="barrier" && $1==8) {print $2; exit}' ;;
  esac
}

echo "host: $(nproc) cores; cpus $cpus; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "libraries: $libs; rounds: $rounds; loaded args: ${args:-(defaults)}"
for test in $tests; do
  for mode in $modes; do
    for lib in $libs; do : >"$work/$lib/$test.$mode"; done
    for ((r = 1; r <= rounds; r++)); do
      for lib in $libs; do
        [ "$mode" = loaded ] && start_load
        out=$(run_one "$lib" "$test")
        stop_load
        echo "${out:-fail}" >>"$work/$lib/$test.$mode"
      done
    done
    printf '\n== %s, %s (%s; load %s)\n' "$test" "$mode" "$([ "$test" = app ] && echo 'wall s [cpu s/rank]' || echo 'us at 8 B')" "$(cut -d' ' -f1 /proc/loadavg)"
    for lib in $libs; do
      best=$(awk '$1+0>0 && (b=="" || $1+0<b+0) {b=$1; c=$2} END {if (b=="") print "fail"; else print b, (c=="" ? "" : "[" c "]")}' "$work/$lib/$test.$mode")
      printf '%-10s %-20s all: %s\n' "$lib" "$best" "$(awk '{printf "%s ", $1}' "$work/$lib/$test.$mode")"
    done | tee "$work/table.tmp"
    awk '{v[$1]=$2} END {o=v["ours"]; p=""; for (l in v) if (l!~/^ours/ && v[l]+0>0 && (p=="" || v[l]+0<p+0)) p=v[l];
         if (o+0>0 && p!="") printf "ratio ours / better peer: %.2f\n", o/p
         for (l in v) if (l~/^ours-/ && v[l]+0>0 && o+0>0) printf "ratio ours / %s: %.2f\n", l, o/v[l]}' "$work/table.tmp"
  done
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
