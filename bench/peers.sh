# Sourced by the comparison scripts: the compiler and launcher of each
# library compared ("ours", or "ours-NAME" for a second build of this
# library in $build_ours_NAME, run with the settings in $env_ours_NAME;
# "mpich"; "openmpi"), and the default list:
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
    ours-*) local e
            eval "e=\$env_ours_${1#ours-}"
            echo "${e:+env ${e//,/ } }$(build_of "$1")/bin/mpirun" ;;
    ours) echo "$build/bin/mpirun" ;;
    mpich) echo mpirun.mpich ;;
    openmpi) echo "mpirun.openmpi --allow-run-as-root --oversubscribe $openmpi_flags" ;;
  esac
}
# More builds of this library (-x "DIR ..."): each DIR runs as ours-2, ours-3,
# ... (build_ours_N), added to libs.  DIR:VAR=VALUE[,VAR=VALUE...] runs that
# build with those settings in the environment (env_ours_N), so that one build
# with and without a setting alternates like two builds.
add_builds() {
  local k=2 b d
  for b in $1; do
    d=$(cd "${b%%:*}" && pwd) || exit 1
    eval "build_ours_$k=\$d"
    if [ "${b%%:*}" != "$b" ]; then eval "env_ours_$k=\${b#*:}"; else eval "env_ours_$k="; fi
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
