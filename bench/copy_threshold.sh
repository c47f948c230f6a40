#!/usr/bin/env bash
# Where does a single copy (the receiver reads the sender's buffer with
# process_vm_readv) beat two copies through the shared-memory fragments, and
# does the default road keep up with the better one?
#
#   bench/copy_threshold.sh [-b BUILDDIR] [-r ROUNDS] [-m MAX_BYTES] [-c CPUS] [-p PERCENT]
#
# Runs bench/pingpong with two ranks on this host, in each round once with
# single copy forced from 4 KiB up (MPI_P2PCNTL=4097), once with single copy
# off (MPI_2BCOPY=1) and once with the defaults, ROUNDS times (default 3),
# and keeps the best figure of each size.  Three kinds of traffic: the
# one-way time of a ping-pong, the bandwidth of a one-way stream and of a
# two-way exchange.  Per size from 8 KiB it prints the figures of the forced
# roads and their ratio single/two (time: below 1 means single copy wins;
# bandwidths: above 1 means single copy wins).  The verdict, per kind of
# traffic: the sizes where one road leads by more than PERCENT (default 5;
# closer figures are a tie on a host that is not quiet), and the sizes where
# the defaults trail the better road by more than PERCENT.  The copy road
# chooser (src/include/device/qvmp/shm/copyroad.h) is right where the defaults
# never trail.  CPUS (a taskset list, e.g. 2,3) pins the ranks: give two
# cores to see the road of ranks on cores of their own, one core for ranks
# that share it; unpinned figures on a busy host mix both.
set -uo pipefail

build=$(pwd)/build
rounds=3
max=$((64 << 20))
cpus=""
pct=5
while getopts "b:r:m:c:p:h" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    r) rounds=$OPTARG ;;
    m) max=$OPTARG ;;
    c) cpus=$OPTARG ;;
    p) pct=$OPTARG ;;
    *) sed -n '2,23p' "$0"; exit 2 ;;
  esac
done

out=$(mktemp -d "${TMPDIR:-/tmp}/copy_threshold.XXXXXX")
trap 'rm -rf "$out"' EXIT
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
echo "host: $(nproc) cores; ranks on: ${cpus:-any core}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  for mode in single two default; do
    case $mode in
      single) setting=(MPI_P2PCNTL=4097) ;;
      two) setting=(MPI_2BCOPY=1) ;;
      default) setting=() ;;
    esac
    env "${setting[@]}" "${pin[@]}" "$build/bin/mpirun" -np 2 "$build/bin/pingpong" "$max" \
      >"$out/$mode.$r" 2>&1 || { echo "pingpong failed (${setting[*]:-defaults}):"; cat "$out/$mode.$r"; exit 1; }
  done
done

# Best of the rounds per size: lowest one-way time, highest bandwidths.
best() {
  cat "$out/$1".[0-9]* | awk '$1 ~ /^[0-9]+$/ && $1 >= 8192 && NF >= 4 {
      if (!($1 in t) || $2 < t[$1]) t[$1] = $2
      if ($3 > b[$1]) b[$1] = $3
      if ($4 > x[$1]) x[$1] = $4
    } END { for (s in t) print s, t[s], b[s], x[s] }' | sort -k1,1
}
for mode in single two default; do best $mode >"$out/$mode.best"; done
# One line per size measured by all three: bytes, then one-way us, stream
# MB/s, exchange MB/s of single, two and the defaults.
join "$out/single.best" "$out/two.best" | join - "$out/default.best" | sort -n | awk -v pct="$pct" '
  BEGIN {
    printf "%10s %10s %10s %6s %11s %11s %6s %11s %11s %6s\n", "bytes", "single us", "two us", "ratio",
           "single MB/s", "two MB/s", "ratio", "single xch", "two xch", "ratio"
    kind[1] = "one-way time"; kind[2] = "stream bandwidth"; kind[3] = "two-way exchange"
    m = 1 + pct / 100
  }
  function human(b) {
    if (b >= 1048576 && b % 1048576 == 0) return (b / 1048576) " MiB"
    if (b >= 1024 && b % 1024 == 0) return (b / 1024) " KiB"
    return b " B"
  }
  # The runs of consecutive measured sizes where w[k, i] holds, as "a - b, c".
  function ranges(w, k,    i, out, from) {
    out = ""
    for (i = 1; i <= n; i++) {
      if (!w[k, i]) continue
      from = i
      while (i < n && w[k, i + 1]) i++
      out = out (out == "" ? "" : ", ") human(size[from]) (i > from ? " - " human(size[i]) : "")
    }
    return out == "" ? "no size" : out
  }
  # "a is better than b by more than the margin": lower for times, higher for rates.
  function ahead(a, b, k) { return k == 1 ? a * m < b : a > b * m }
  {
    n = NR; size[n] = $1
    printf "%10d %10.2f %10.2f %6.2f %11.1f %11.1f %6.2f %11.1f %11.1f %6.2f\n", $1, $2, $5, $2 / $5,
           $3, $6, $3 / $6, $4, $7, $4 / $7
    for (k = 1; k <= 3; k++) {
      s = $(1 + k); t = $(4 + k); d = $(7 + k)
      one[k, n] = ahead(s, t, k); two[k, n] = ahead(t, s, k)
      better = k == 1 ? (s < t ? s : t) : (s > t ? s : t)
      trails[k, n] = ahead(better, d, k)
    }
  }
  END {
    for (k = 1; k <= 3; k++) {
      print kind[k] ":"
      print "  single copy leads at:  " ranges(one, k)
      print "  two copies lead at:    " ranges(two, k)
      print "  the defaults trail at: " ranges(trails, k)
    }
  }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
