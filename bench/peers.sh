# Sourced by the comparison scripts: the compiler and launcher of each
# library compared ("ours", or "ours-NAME" for a second build of this
# library in $build_ours_NAME; "mpich"; "openmpi"), and the default list:
# ours, then each peer whose compiler and launcher are installed.
# openmpi_flags: launcher options a script adds for Open MPI.
openmpi_flags=${openmpi_flags:-}
build_of() {
  case $1 in
    ours) echo "$build" ;;
    ours-*) eval "echo \$build_ours_${1#ours-}" ;;
  esac
}
cc_of() {
  case $1 in
    ours*) echo "$(build_of "$1")/bin/mpicc" ;;
    mpich) echo mpicc.mpich ;;
    openmpi) echo mpicc.openmpi ;;
  esac
}
run_of() {
  case $1 in
    ours*) echo "$(build_of "$1")/bin/mpirun" ;;
    mpich) echo mpirun.mpich ;;
    openmpi) echo "mpirun.openmpi --allow-run-as-root --oversubscribe $openmpi_flags" ;;
  esac
}
# More builds of this library (-x "DIR ..."): each DIR runs as ours-2, ours-3,
# ... (build_ours_N), added to libs.
add_builds() {
  local k=2 b
  for b in $1; do
    b=$(cd "$b" && pwd) || exit 1
    eval "build_ours_$k=\$b"
    libs="$libs ours-$k"
    k=$((k + 1))
  done
}
default_libs() {
  l=ours
  command -v mpicc.mpich >/dev/null && command -v mpirun.mpich >/dev/null && l="$l mpich"
  command -v mpicc.openmpi >/dev/null && command -v mpirun.openmpi >/dev/null && l="$l openmpi"
  echo "$l"
}
