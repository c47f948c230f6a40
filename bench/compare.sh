#!/usr/bin/env bash
# Side-by-side run of the OSU micro-benchmarks and bench/pingpong against this
# library and, where installed, against Debian's MPICH and Open MPI.
#
#   bench/compare.sh [-b BUILDDIR] [-o OSUDIR] [-w WORKDIR] [-r ROUNDS] [-t TESTS] [-l LIBS] [-p] [-m]
#                    [-B CORES] [-x "BUILDDIR ..."]
#
#   BUILDDIR  this library's build tree (bin/mpicc, bin/mpirun); default ./build
#   OSUDIR    the OSU micro-benchmarks 5.3.2 source (with build.sh);
#             default ../shared/osu-5.3.2 beside the project root
#   WORKDIR   where the programs are built and the raw outputs kept;
#             default /tmp/vxmpi-compare.$USER  (never inside the source tree)
#   ROUNDS    rounds; in each round every library runs every test once, the
#             libraries alternating test by test.  The best figure of all rounds
#             counts (lowest time, highest rate).  Default 3.
#   TESTS     space-separated subset of: latency bw bibw mbw_mr multi_lat
#             barrier allreduce reduce bcast alltoall startup pingpong (default: all)
#   LIBS      space-separated subset of: ours mpich openmpi (default: all found)
#   -n        run nothing: print the tables again from the raw outputs of an
#             earlier run in WORKDIR
#   -p        pin each rank to a core of its own, rank i to the i-th core the
#             script may use (taskset -c ... bench/compare.sh -p: those
#             cores), the same for every library; unpinned, which cores back
#             which ranks changes from run to run and moves the figures more
#             than most differences between the libraries
#             Each round of each test first times a cache line's crossing
#             between the first two of those cores (bench/lineprobe.c): on a
#             virtual machine it changes as the hypervisor moves the
#             processors, and every copy between the two cores with it; the
#             figures of the rounds follow under each table, with those of
#             a stream of 64 KiB messages between the same cores with no MPI
#             library in it (bench/copystream.c; two copies through shared
#             fragments, then single copy)
#   -m        print each library's median of the rounds instead of its best
#             figure: with many rounds, less at the mercy of one lucky round;
#             two more columns give the spread of the rounds (slowest over
#             fastest) of this library and of the better peer, and two more
#             this library's worst round and the ratio of it to the better
#             of the peers' worst rounds
#   -B CORES  a busy loop pinned on each of CORES (comma-separated) during
#             every run, for every library alike: ranks that share a
#             processor with a program that does not wait, or (unpinned,
#             taskset -c 6,7 bench/compare.sh -B 6) with each other
#   -x        more builds of this library to run as ours-2, ours-3, ... (the
#             build before a change, alternated with the rest); BUILDDIR:VAR=VALUE
#             runs a build with a setting (build:MPI_P2PCNTL=8192)
#
# The startup test here is one run of 8 ranks per round; bench/startup.sh
# times many back-to-back runs at several sizes, across simulated hosts too.
#
# It prints one table per test: size, this library's figure, the better
# peer's figure and name, and the ratio ours/peer for times (below 1 is
# faster) or peer/ours for rates (below 1 is faster too), so every ratio
# reads "how much of the peer's cost we pay".  Also printed: the load
# average before and after, since the figures mean little on a busy host.
#
# The peers are only run, through their suffixed commands (mpicc.mpich,
# mpirun.mpich, mpicc.openmpi, mpirun.openmpi); nothing of theirs is read.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/peers.sh"
build=$(pwd)/build
osu=$(cd "$here/.." && pwd)/../shared/osu-5.3.2
work=/tmp/vxmpi-compare.${USER:-$(id -u)}
rounds=3
tests="latency bw bibw mbw_mr multi_lat barrier allreduce reduce bcast alltoall startup pingpong"
libs=""
report_only=0
pin=0
median=0
busy=""
extra=""
while getopts "b:o:w:r:t:l:npmB:x:h" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    o) osu=$OPTARG ;;
    w) work=$OPTARG ;;
    r) rounds=$OPTARG ;;
    t) tests=$OPTARG ;;
    l) libs=$OPTARG ;;
    n) report_only=1 ;;
    p) pin=1 ;;
    m) median=1 ;;
    B) busy=$OPTARG ;;
    x) extra=$OPTARG ;;
    *) sed -n '2,44p' "$0"; exit 2 ;;
  esac
done


[ -n "$libs" ] || libs=$(default_libs)
add_builds "$extra"
[ -x "$build/bin/mpicc" ] || { echo "compare.sh: no $build/bin/mpicc (build the library first)" >&2; exit 1; }
case $(cd "$work" 2>/dev/null && pwd) in "$(cd "$here/.." && pwd)"*) echo "compare.sh: WORKDIR inside the source tree" >&2; exit 1 ;; esac
mkdir -p "$work"

case " $tests " in
  *" latency "*|*" bw "*|*" mbw_mr "*|*" multi_lat "*|*" barrier "*|*" allreduce "*|*" reduce "*|*" bcast "*)
    [ $report_only = 1 ] || [ -x "$osu/build.sh" ] ||
      echo "compare.sh: no OSU micro-benchmarks at $osu (give their directory with -o)" >&2 ;;
esac

# ---- build
for lib in $libs; do
  [ $report_only = 1 ] && break
  d=$work/$lib
  mkdir -p "$d"
  cc=$(cc_of "$lib")
  if [ ! -x "$d/osu_latency" ] || [ "$d/osu_latency" -ot "$osu/build.sh" ]; then
    "$osu/build.sh" "$cc" "$d" >"$d/build.log" 2>&1 || { echo "compare.sh: OSU build failed for $lib (see $d/build.log)" >&2; }
  fi
  $cc -O2 -o "$d/pingpong" "$here/pingpong.c" >>"$d/build.log" 2>&1 || echo "compare.sh: pingpong did not build for $lib" >&2
  printf '#include <mpi.h>\nint main(int c, char **v) { MPI_Init(&c, &v); MPI_Finalize(); return 0; }\n' >"$d/empty.c"
  $cc -O2 -o "$d/empty" "$d/empty.c" >>"$d/build.log" 2>&1 || echo "compare.sh: empty did not build for $lib" >&2
done

# ---- the cache line probe under -p, between the first two cores allowed
probe=()
stream=()
if [ $pin = 1 ] && [ $report_only = 0 ]; then
  allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  pair=$(for part in ${allowed//,/ }; do
           if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
         done | head -2 | tr '\n' ' ')
  set -- $pair
  if [ $# = 2 ] && cc -O2 -pthread -o "$work/lineprobe" "$here/lineprobe.c" 2>>"$work/lineprobe.log"; then
    probe=("$work/lineprobe" "$1" "$2")
    cc -O2 -o "$work/copystream" "$here/copystream.c" 2>>"$work/lineprobe.log" &&
      stream=("$work/copystream" "$1" "$2")
  fi
fi

# ---- the pinning wrapper each rank runs under -p: each library names a
# rank's number in its own variable.
# Open MPI binds each rank to a core of its own choosing unless told not to,
# outside the cores the script was given (taskset) as readily as inside: its
# ranks then ran alone on cores of their own, away from the busy loops, while
# the other libraries' ranks shared the given ones.  Pinned, the wrapper
# would read that one core as all it may use.  So never bound by Open MPI.
openmpi_flags="$openmpi_flags --bind-to none"
pinner=""
if [ $pin = 1 ]; then
  pinner=$work/pin.sh
  cat >"$pinner" <<'EOF'
#!/usr/bin/env bash
r=${PMI_RANK:-${OMPI_COMM_WORLD_RANK:-}}
[ -n "$r" ] || { r=${MPI_PROC#*,}; r=${r%%,*}; }
cores=()
for part in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr , ' '); do
  if [[ $part == *-* ]]; then cores+=($(seq "${part%-*}" "${part#*-}")); else cores+=("$part"); fi
done
exec taskset -c "${cores[r % ${#cores[@]}]}" "$@"
EOF
  chmod +x "$pinner"
fi

# ---- one run: prints "key value" lines (key = message size, or 0)
# column: which number of a data line is the figure (2 = first after the size).
run_one() {
  local lib=$1 test=$2 run
  run=$(run_of "$lib")
  local d=$work/$lib
  case $test in
    latency)   timeout 300 $run -np 2 $pinner "$d/osu_latency" 2>&1 | awk '/^[0-9]/ && NF>=2 {print $1, $2}' ;;
    bw)        timeout 300 $run -np 2 $pinner "$d/osu_bw" 2>&1 | awk '/^[0-9]/ && NF>=2 {print $1, $2}' ;;
    bibw)      timeout 300 $run -np 2 $pinner "$d/osu_bibw" 2>&1 | awk '/^[0-9]/ && NF>=2 {print $1, $2}' ;;
    mbw_mr)    timeout 300 $run -np 8 $pinner "$d/osu_mbw_mr" 2>&1 | awk '/^[0-9]/ && NF>=3 {print $1, $3}' ;;
    multi_lat) timeout 300 $run -np 8 $pinner "$d/osu_multi_lat" 2>&1 | awk '/^[0-9]/ && NF>=2 {print $1, $2}' ;;
    barrier)   timeout 300 $run -np 8 $pinner "$d/osu_barrier" 2>&1 | awk '/^ *[0-9.]+ *$/ {print 0, $1} /^[0-9]/ && NF>=2 {print $1, $2}' ;;
    allreduce) timeout 300 $run -np 8 $pinner "$d/osu_allreduce" -m 1048576 2>&1 | awk '/^[0-9]/ && NF>=2 && ($1==8 || $1==1024 || $1==1048576) {print $1, $2}' ;;
    reduce)    timeout 300 $run -np 8 $pinner "$d/osu_reduce" -m 1048576 2>&1 | awk '/^[0-9]/ && NF>=2 && ($1==8 || $1==1024 || $1==65536 || $1==1048576) {print $1, $2}' ;;
    bcast)     timeout 300 $run -np 8 $pinner "$d/osu_bcast" -m 1048576 2>&1 | awk '/^[0-9]/ && NF>=2 && ($1==8 || $1==1024 || $1==65536 || $1==1048576) {print $1, $2}' ;;
    alltoall)  timeout 300 $run -np 8 $pinner "$d/osu_alltoall" -m 1048576 2>&1 | awk '/^[0-9]/ && NF>=2 && ($1==1024 || $1==65536 || $1==1048576) {print $1, $2}' ;;
    startup)
      local t0 t1
      t0=$(date +%s.%N)
      timeout 120 $run -np 8 $pinner "$d/empty" >/dev/null 2>&1
      t1=$(date +%s.%N)
      echo "0 $(echo "($t1 - $t0) * 1000000" | bc)" ;;
    pingpong)  timeout 300 $run -np 2 $pinner "$d/pingpong" 2>&1 | awk '/^ *[0-9]/ && NF>=3 {print $1, $2; print "s" $1, $3}' ;;
  esac
}

# -B: one busy loop pinned on each core of the list while a run lasts.
busy_pids=()
busy_start() {
  local c
  for c in ${busy//,/ }; do
    taskset -c "$c" sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}
busy_stop() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  busy_pids=()
}
trap 'busy_stop' EXIT
trap 'busy_stop; exit 130' INT TERM

# Rates: higher is better.
is_rate() { case $1 in bw|bibw|mbw_mr) return 0 ;; *) return 1 ;; esac; }

echo "host: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "libraries: $libs; rounds: $rounds"
for test in $tests; do
  for lib in $libs; do : >"$work/$lib/$test.best"; done
  [ $report_only = 1 ] || rm -f "$work/$test.line"
  for ((k = 1; k <= rounds; k++)); do
    if [ ${#probe[@]} -gt 0 ]; then
      echo "$k $("${probe[@]}" 2>/dev/null) ${stream[*]:+$("${stream[@]}" 2>/dev/null)}" >>"$work/$test.line"
    fi
    for lib in $libs; do
      if [ $report_only = 0 ]; then
        busy_start
        run_one "$lib" "$test" >"$work/$lib/$test.$k"
        busy_stop
      fi
      [ -f "$work/$lib/$test.$k" ] || continue
      # keep the best figure per key
      rate=0; is_rate "$test" && rate=1
      [ "$test" = pingpong ] && rate=2
      awk -v rate=$rate 'FILENAME==ARGV[1] {b[$1]=$2; o[++n]=$1; next}
           { k=$1; v=$2+0
             if (!(k in b)) { o[++n]=k; b[k]=v; next }
             if ((rate==1 || (rate==2 && k ~ /^s/)) ? (v > b[k]) : (v < b[k])) b[k]=v }
           END { for (i=1;i<=n;i++) print o[i], b[o[i]] }' \
        "$work/$lib/$test.best" "$work/$lib/$test.$k" >"$work/$lib/$test.tmp"
      mv "$work/$lib/$test.tmp" "$work/$lib/$test.best"
    done
  done
  # -m: the median of the rounds per key replaces the best figure
  if [ $median = 1 ]; then
    for lib in $libs; do
      files=()
      for ((k = 1; k <= rounds; k++)); do [ -f "$work/$lib/$test.$k" ] && files+=("$work/$lib/$test.$k"); done
      [ ${#files[@]} -gt 0 ] || continue
      # key, median, spread, worst round (the lowest rate, the longest time)
      awk -v rate=$( { is_rate "$test" && echo 1; } || echo 0) \
          '{ if (!($1 in n)) o[++keys] = $1; v[$1, ++n[$1]] = $2 + 0 }
           END { for (i = 1; i <= keys; i++) {
                   k = o[i]; m = n[k]
                   for (a = 2; a <= m; a++) { x = v[k, a]; b = a - 1
                     while (b >= 1 && v[k, b] > x) { v[k, b + 1] = v[k, b]; b-- }
                     v[k, b + 1] = x }
                   print k, (m % 2 ? v[k, (m + 1) / 2] : (v[k, m / 2] + v[k, m / 2 + 1]) / 2), \
                         (v[k, 1] > 0 ? v[k, m] / v[k, 1] : 0), \
                         ((rate || k ~ /^s/) ? v[k, 1] : v[k, m]) } }' \
        "${files[@]}" >"$work/$lib/$test.best"
    done
  fi
  echo
  unit="us"; is_rate "$test" && unit="MB/s"; [ "$test" = mbw_mr ] && unit="msg/s"; [ "$test" = startup ] && unit="us"
  echo "== $test ($unit; ratio = our cost / best peer's cost, below 1 is faster)"
  # Other builds of this library (-x) get a column each; the peers are the
  # rest.
  others=""
  for lib in $libs; do case $lib in ours-*) others="$others $lib" ;; esac; done
  if [ $median = 1 ]; then
    printf '%-10s %14s %14s %-8s %8s %8s %8s %12s %8s' size ours best-peer peer ratio spread peer-spr worst w-ratio
  else
    printf '%-10s %14s %14s %-8s %8s' size ours best-peer peer ratio
  fi
  for lib in $others; do printf ' %14s' "$lib"; done
  echo
  for lib in $libs; do sed "s/^/$lib /" "$work/$lib/$test.best"; done |
  awk -v rate=$( { is_rate "$test" && echo 1; } || echo 0) -v median=$median -v others="$others" '
    { v[$1, $2] = $3; sp[$1, $2] = $4; w[$1, $2] = $5
      if ($1 == "ours") o[++n] = $2; else if ($1 !~ /^ours-/) seen[$1] = 1 }
    END {
      no = split(others, ol, " ")
      for (i = 1; i <= n; i++) {
        k = o[i]; ours = v["ours", k]; best = ""; bn = "-"; bw = ""
        r = rate || (k ~ /^s/)
        for (l in seen) if ((l, k) in v) {
          x = v[l, k]
          if (best == "" || (r ? x > best : x < best)) { best = x; bn = l }
          x = w[l, k]
          if (bw == "" || (r ? x > bw : x < bw)) bw = x
        }
        if (best == "" || ours == 0 || best == 0) ratio = "-"
        else ratio = sprintf("%.2f", r ? best / ours : ours / best)
        if (bw == "" || w["ours", k] == 0 || bw == 0) wratio = "-"
        else wratio = sprintf("%.2f", r ? bw / w["ours", k] : w["ours", k] / bw)
        if (median) printf "%-10s %14s %14s %-8s %8s %8.2f %8.2f %12s %8s", k, ours, (best == "" ? "-" : best), bn, ratio, sp["ours", k], sp[bn, k], w["ours", k], wratio
        else printf "%-10s %14s %14s %-8s %8s", k, ours, (best == "" ? "-" : best), bn, ratio
        for (j = 1; j <= no; j++) printf " %14s", ((ol[j], k) in v ? v[ol[j], k] : "-")
        printf "\n"
      }
    }'
  [ -s "$work/$test.line" ] &&
    echo "a cache line between the two first cores, ns, round by round: $(cut -d' ' -f2 "$work/$test.line" | tr '\n' ' ')"
  [ -s "$work/$test.line" ] && [ -n "$(cut -d' ' -f3 "$work/$test.line" | tr -d '\n')" ] &&
    echo "a stream of 64 KiB between them with no library, GB/s, two copies/single copy, round by round: $(awk '{printf "%s/%s ", $3, $4}' "$work/$test.line")"
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
