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
# bandwidth: above 1 means single copy wins).  The last line names the
# smallest size from which single copy wins both figures at every larger
# size, or says that it never does.  The default point-to-point threshold
# (QVMP_P2P_SENDMIN) is set from this measurement; MPI_P2PCNTL still sets it
# per job.  Run it on a quiet host: the figures mean little under load.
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
  cat "$out/$1".* | awk '$1 ~ /^[0-9]+$/ && $1 >= 8192 {
      if (!($1 in t) || $2 < t[$1]) t[$1] = $2
      if ($3 > b[$1]) b[$1] = $3
    } END { for (s in t) print s, t[s], b[s] }' | sort -n
}
join <(best single) <(best two) | awk '
  BEGIN { printf "%10s %12s %12s %7s %12s %12s %7s\n", "bytes", "single us", "two us", "ratio",
                 "single MB/s", "two MB/s", "ratio" }
  {
    printf "%10d %12.2f %12.2f %7.2f %12.1f %12.1f %7.2f\n", $1, $2, $4, $2 / $4, $3, $5, $3 / $5
    wins[NR] = ($2 < $4 && $3 > $5); size[NR] = $1; n = NR
  }
  END {
    from = ""
    for (i = n; i >= 1 && wins[i]; i--) from = size[i]
    if (from == "") print "single copy wins at no size up to the largest measured"
    else print "single copy wins from " from " bytes up"
  }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
