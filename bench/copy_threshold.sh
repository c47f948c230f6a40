#!/usr/bin/env bash
# Where does a single copy (the receiver reads the sender's buffer with
# process_vm_readv) beat two copies through the shared-memory fragments?
#
#   bench/copy_threshold.sh [-b BUILDDIR] [-r ROUNDS] [-m MAX_BYTES]
#
# Runs bench/pingpong with two ranks on this host, alternately with single
# copy forced from 4 KiB up (MPI_P2PCNTL=4097) and with single copy off
# (MPI_2BCOPY=1), ROUNDS times (default 3), keeps the best figure of each size
# and prints, per size from 8 KiB, the one-way time and the stream bandwidth
# of both and the ratio single/two (time: below 1 means single copy wins;
# bandwidth: above 1 means single copy wins).  The last lines name the size
# ranges where single copy wins the one-way time, the stream bandwidth, and
# both, or say that it wins at no size.  The copy road chooser's defaults
# (src/include/qvmp/copyroad.h) are set from such measurements; MPI_P2PCNTL
# and MPI_2BCOPY still set the road per job.  Run it on a quiet host (or
# pinned, at a high priority): the figures mean little under load.
set -uo pipefail

build=$(pwd)/build
rounds=3
max=$((64 << 20))
while getopts "b:r:m:h" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    r) rounds=$OPTARG ;;
    m) max=$OPTARG ;;
    *) sed -n '2,18p' "$0"; exit 2 ;;
  esac
done

out=$(mktemp -d "${TMPDIR:-/tmp}/copy_threshold.XXXXXX")
trap 'rm -rf "$out"' EXIT
echo "host: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  for mode in single two; do
    if [ "$mode" = single ]; then setting="MPI_P2PCNTL=4097"; else setting="MPI_2BCOPY=1"; fi
    env "$setting" "$build/bin/mpirun" -np 2 "$build/bin/pingpong" "$max" \
      >"$out/$mode.$r" 2>&1 || { echo "pingpong failed ($setting):"; cat "$out/$mode.$r"; exit 1; }
  done
done

# Best of the rounds per size: lowest one-way time, highest stream bandwidth.
best() {
  cat "$out/$1".[0-9]* | awk '$1 ~ /^[0-9]+$/ && $1 >= 8192 {
      if (!($1 in t) || $2 < t[$1]) t[$1] = $2
      if ($3 > b[$1]) b[$1] = $3
    } END { for (s in t) print s, t[s], b[s] }' | sort -n
}
best single >"$out/single.best"
best two >"$out/two.best"
# One line per size measured by both: bytes, single us, single MB/s, two us, two MB/s.
awk 'NR == FNR { s[$1] = $2 " " $3; next } $1 in s { print $1, s[$1], $2, $3 }' \
  "$out/single.best" "$out/two.best" | awk '
  BEGIN { printf "%10s %12s %12s %7s %12s %12s %7s\n", "bytes", "single us", "two us", "ratio",
                 "single MB/s", "two MB/s", "ratio" }
  function human(b) {
    if (b >= 1048576 && b % 1048576 == 0) return (b / 1048576) " MiB"
    if (b >= 1024 && b % 1024 == 0) return (b / 1024) " KiB"
    return b " B"
  }
  # The runs of consecutive measured sizes where w[] holds, as "a - b, c".
  function ranges(w,    i, out, from) {
    out = ""
    for (i = 1; i <= n; i++) {
      if (!w[i]) continue
      from = i
      while (i < n && w[i + 1]) i++
      out = out (out == "" ? "" : ", ") human(size[from]) (i > from ? " - " human(size[i]) : "")
    }
    return out == "" ? "no size" : out
  }
  {
    printf "%10d %12.2f %12.2f %7.2f %12.1f %12.1f %7.2f\n", $1, $2, $4, $2 / $4, $3, $5, $3 / $5
    n = NR; size[n] = $1
    time_win[n] = $2 < $4; bw_win[n] = $3 > $5; both_win[n] = time_win[n] && bw_win[n]
  }
  END {
    print "single copy wins the one-way time at:      " ranges(time_win)
    print "single copy wins the stream bandwidth at:  " ranges(bw_win)
    print "single copy wins both at:                  " ranges(both_win)
  }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
