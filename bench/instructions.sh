#!/usr/bin/env bash
# Instructions per short message on each side of a stream of nonblocking
# sends (bench/msgrate.c), for this library and, where installed, Debian's
# MPICH and Open MPI.
#
#   bench/instructions.sh [-b BUILDDIR] [-w WORKDIR] [-s SIZES] [-n COUNTS] [-l LIBS] [-k] [-t]
#
#   BUILDDIR  this library's build tree (bin/mpicc, bin/mpirun); default ./build
#   WORKDIR   where the programs are built and the counts kept;
#             default /tmp/vxmpi-instr.$USER  (never inside the source tree)
#   SIZES     space-separated message sizes in bytes (default: 8)
#   COUNTS    space-separated window lengths, the requests one MPI_Waitall
#             completes (1..64; default: 64)
#   LIBS      space-separated subset of: ours mpich openmpi (default: all found)
#   -k        blocking: the stream is of MPI_Send and MPI_Recv, and only those
#             calls are counted (the sender's MPI_Send, the receiver's MPI_Recv)
#   -t        MPI_Waitall fills an array of statuses instead of ignoring them
#
# One rank runs under valgrind's callgrind and the other natively, so the
# counted rank seldom waits for its partner, and only the calls that move
# the messages are counted (MPI_Isend, MPI_Irecv and MPI_Waitall, not the
# blocking exchange that closes each window, where the faster side polls):
# the count is the work of its side, not its waiting.  Two runs with
# different window counts give one message's cost as the difference of the
# counts over the difference of the messages, which cancels start-up and
# shutdown.  The waitall column is the sender's MPI_Waitall alone, per call
# (inclusive of what it calls), for a window of requests that are mostly
# complete already: a short send is written out as it starts.
#
# The peers are only run, through their suffixed commands; nothing of theirs
# is read.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/peers.sh"
build=$(pwd)/build
work=/tmp/vxmpi-instr.${USER:-$(id -u)}
sizes=8
libs=""
counts=64
blocking=0
statuses=0
while getopts "b:w:s:n:l:kt" o; do
  case $o in
    b) build=$(cd "$OPTARG" && pwd) ;;
    w) work=$OPTARG ;;
    s) sizes=$OPTARG ;;
    n) counts=$OPTARG ;;
    l) libs=$OPTARG ;;
    k) blocking=1 ;;
    t) statuses=1 ;;
    *) sed -n '2,30p' "$0"; exit 2 ;;
  esac
done
[ -n "$libs" ] || libs=$(default_libs)
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is needed" >&2; exit 2; }
mkdir -p "$work"

# The wrapper each rank runs: the counted rank under callgrind.  Each
# library names a rank's number in its own variable.
cat > "$work/counted.sh" <<'EOF'
#!/usr/bin/env bash
r=${PMI_RANK:-${OMPI_COMM_WORLD_RANK:-}}
[ -n "$r" ] || { r=${MPI_PROC#*,}; r=${r%%,*}; }
if [ "$r" = "$COUNTED_RANK" ]; then
  # The names exactly: a pattern such as '*MPI_Waitall' would also match
  # an inner function (our TMPI_Waitall) and toggle the count off in it.
  t=""
  for f in $COUNTED_FNS; do
    t="$t --toggle-collect=$f --toggle-collect=P$f"
  done
  exec valgrind --tool=callgrind $t --callgrind-out-file="$COUNTED_OUT.%p" "$@"
fi
exec "$@"
EOF
chmod +x "$work/counted.sh"

total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'; }
# The inclusive count of the library's MPI_Waitall (under whichever of its
# names the library's symbol table gives it).
waitall() {
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
    awk '$0 ~ /:P?MPI_Waitall( |$)/ {gsub(",", "", $1); print $1; exit}'
}

w1=200 w2=600 window=64
# The calls counted on each side.
fns="MPI_Isend MPI_Irecv MPI_Waitall"
if [ "$blocking" = 1 ]; then
  fns="MPI_Send MPI_Recv"
  echo "blocking MPI_Send and MPI_Recv (no waitall column)"
fi
[ "$statuses" = 1 ] && echo "MPI_Waitall with an array of statuses"
printf "%-8s %6s %6s %10s %10s %10s\n" library bytes count sender receiver waitall
for lib in $libs; do
  exe=$work/msgrate.$lib
  if ! $(cc_of "$lib") -O2 -o "$exe" "$here/msgrate.c" 2>"$work/cc.$lib.err"; then
    echo "instructions.sh: building msgrate for $lib failed (see $work/cc.$lib.err)" >&2
    continue
  fi
  for bytes in $sizes; do
    for window in $counts; do
      line=$(printf "%-8s %6s %6s" "$lib" "$bytes" "$window")
      wait_per=""
      for rank in 0 1; do
        per=""
        for w in $w1 $w2; do
          out=$work/cg.$lib.$bytes.$window.$rank.$w
          rm -f "$out".*
          COUNTED_RANK=$rank COUNTED_OUT=$out COUNTED_FNS=$fns timeout 600 $(run_of "$lib") -np 2 \
            "$work/counted.sh" "$exe" "$bytes" "$w" "$window" "$blocking" "$statuses" >/dev/null 2>&1
          f=$(ls "$out".* 2>/dev/null | head -1)
          t=$([ -n "$f" ] && total "$f")
          per="$per ${t:-x}"
          if [ "$rank" = 0 ]; then
            c=$([ -n "$f" ] && waitall "$f")
            wait_per="$wait_per ${c:-x}"
          fi
        done
        set -- $per
        if [ "$1" = x ] || [ "$2" = x ]; then
          line="$line $(printf "%10s" failed)"
        else
          line="$line $(printf "%10d" $(( ($2 - $1) / ((w2 - w1) * window) )))"
        fi
      done
      set -- $wait_per
      if [ "$1" = x ] || [ "$2" = x ]; then
        line="$line $(printf "%10s" failed)"
      else
        line="$line $(printf "%10d" $(( ($2 - $1) / (w2 - w1) )))"
      fi
      echo "$line"
    done
  done
done
