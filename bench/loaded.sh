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
#   ROUNDS    default 3; every round runs each library once, in turn, each
#             library starting a round in turn
#   LIBS      subset of: ours mpich openmpi (default: all found)
#   TESTS     app (4 ranks, one per processor of CPUS), is[:N] and cg[:N]
#             (bench/loaded -k is|cg, N ranks, default one per processor of
#             CPUS), and NAME:N[:single]
#             for coll_bench test NAME (barrier, allreduce) on N ranks
#             sharing the processors of CPUS (single: at MPI_THREAD_SINGLE);
#             default "app"
#   CPUS      processors to run on, comma-separated; default 4,5,6,7
#   MODES     quiet (nothing else started), loaded (one busy loop pinned on
#             each processor of CPUS for the run), loaded2 (two on each);
#             default "quiet loaded"
#   ARGS      extra arguments of bench/loaded (e.g. "-s 300 -m 0")
#   -x        more builds of this library to run as ours-2, ours-3, ... (an
#             older build beside the current one, alternated like the rest)
#
# Figures: app, is, cg: wall seconds (and mean CPU seconds per rank); coll:
# average microseconds of one call at 8 bytes (barrier: its one figure).  Each
# table line gives every library's median, maximum and best, and the ratios of
# ours to the better peer's median and maximum (the better peer: the smaller
# of the peers' figures, taken figure by figure).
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
    *) sed -n '2,32p' "$0"; exit 2 ;;
  esac
done

[ -n "$libs" ] || libs=$(default_libs)
add_builds "$extra"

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
  local c k
  for c in ${cpus//,/ }; do
    for ((k = 0; k < $1; k++)); do
      taskset -c "$c" sh -c 'while :; do :; done' &
      busy+=($!)
    done
  done
}
ncpus=$(echo "${cpus//,/ }" | wc -w)
trap stop_load EXIT

# The libraries in the order of round k: each starts a round in turn, so that
# a disturbance at the start of a test or a mode (the busy loops starting, a
# neighbour's job ending) falls on each of them alike.
rotated() {
  local k=$1
  shift
  local n=$#
  local -a l=("$@")
  for ((i = 0; i < n; i++)); do echo "${l[(i + k) % n]}"; done
}

# One run: prints "figure [cpu]".
run_one() {
  local lib=$1 test=$2 run d=$work/$1
  run=$(run_of "$lib")
  case $test in
    app)
      taskset -c "$cpus" timeout 240 $run -np 4 "$d/loaded" -q -c "$cpus" $args 2>&1 | awk 'NF==3 && $1+0>0 {print $1, $2; exit}' ;;
    is|is:*|cg|cg:*)
      local np=${test#*:}
      [ "$np" = "$test" ] && np=$ncpus
      taskset -c "$cpus" timeout 240 $run -np "$np" "$d/loaded" -k "${test%%:*}" -q -c "$cpus" 2>&1 |
        awk 'NF==3 && $1+0>0 {print $1, $2; exit}' ;;
    *:*)
      local name=${test%%:*} np=${test#*:} level=""
      case $np in *:single) np=${np%:single}; level=single ;; esac
      taskset -c "$cpus" timeout 240 $run -np "$np" "$d/coll_bench" "$name" small $level 2>&1 |
        awk -v n="$name" '(n=="barrier" && $1=="-") || (n!="barrier" && $1==8) {print $2; exit}' ;;
  esac
}

echo "host: $(nproc) cores; cpus $cpus; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "libraries: $libs; rounds: $rounds; loaded args: ${args:-(defaults)}"
for test in $tests; do
  for mode in $modes; do
    for lib in $libs; do : >"$work/$lib/$test.$mode"; done
    for ((r = 1; r <= rounds; r++)); do
      for lib in $(rotated $((r - 1)) $libs); do
        case $mode in loaded) start_load 1 ;; loaded2) start_load 2 ;; esac
        out=$(run_one "$lib" "$test")
        stop_load
        echo "${out:-fail}" >>"$work/$lib/$test.$mode"
      done
    done
    printf '\n== %s, %s (%s; load %s)\n' "$test" "$mode" "$(case $test in app | is* | cg*) echo 'wall s' ;; *) echo 'us at 8 B' ;; esac)" "$(cut -d' ' -f1 /proc/loadavg)"
    printf '%-10s %10s %10s %10s   %s\n' lib median max best "all rounds"
    for lib in $libs; do
      # median (the mean of the middle two of an even count), max, best;
      # a failed run counts as the largest figure
      stats=$(awk '{v[NR]=($1+0>0 ? $1+0 : 1e99)} END {n=NR; if (n==0) {print "fail fail fail"; exit}
                   for (i=1;i<=n;i++) for (j=i+1;j<=n;j++) if (v[j]<v[i]) {t=v[i]; v[i]=v[j]; v[j]=t}
                   m=(n%2 ? v[(n+1)/2] : (v[n/2]+v[n/2+1])/2); printf "%g %g %g", m, v[n], v[1]}' "$work/$lib/$test.$mode")
      printf '%-10s %10s %10s %10s   %s\n' "$lib" $stats "$(awk '{printf "%s ", $1}' "$work/$lib/$test.$mode")"
    done | tee "$work/table.tmp"
    awk '{m[$1]=$2; x[$1]=$3} END {pm=""; px="";
         for (l in m) if (l!~/^ours/) { if (pm=="" || m[l]+0<pm+0) pm=m[l]; if (px=="" || x[l]+0<px+0) px=x[l] }
         if (m["ours"]+0>0 && pm!="") printf "ratio ours / better peer: median %.2f, max %.2f\n", m["ours"]/pm, x["ours"]/px
         for (l in m) if (l~/^ours-/ && m[l]+0>0) printf "ratio ours / %s: median %.2f, max %.2f\n", l, m["ours"]/m[l], x["ours"]/x[l]}' "$work/table.tmp"
  done
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
