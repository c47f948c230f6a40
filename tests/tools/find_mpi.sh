#!/bin/sh
# Builds and tests the project in find_mpi/ as a user of find_package(MPI)
# would, pointing CMake at the tree in one of two ways:
#   find_mpi.sh build home|path DIR SOURCE TREE GENERATOR MAKE_PROGRAM CC FC
#     configures and builds in DIR afresh;
#     home: -DMPI_HOME=TREE;  path: TREE/bin first on PATH.
#   find_mpi.sh run DIR
#     runs the project's tests: its programs through MPIEXEC_EXECUTABLE.
set -eu
step=$1
if [ "$step" = run ]; then
  exec ctest --test-dir "$2/build" --output-on-failure
fi
mode=$2 dir=$3 src=$4 tree=$5 gen=$6 make=$7 cc=$8 fc=$9
rm -rf "$dir"
mkdir -p "$dir/other"
# Nothing else may point the search anywhere.  Another launcher and
# wrappers that fail stand on PATH: first of all with MPI_HOME, right after
# the tree's bin/ otherwise.
unset MPI_HOME MPI_ROOT I_MPI_ROOT
for prog in mpiexec mpirun mpicc mpif90 mpif77; do
  printf '#!/bin/sh\necho "the other %s was run" >&2\nexit 1\n' $prog >"$dir/other/$prog"
  chmod +x "$dir/other/$prog"
done
case $mode in
  home) PATH=$dir/other:$PATH; set -- "-DMPI_HOME=$tree" ;;
  path) PATH=$tree/bin:$dir/other:$PATH; set -- ;;
esac
export PATH
cmake -S "$src" -B "$dir/build" -G "$gen" -DCMAKE_MAKE_PROGRAM="$make" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_Fortran_COMPILER="$fc" \
  -DEXPECT_MPIRUN="$tree/bin/mpirun" "$@"
cmake --build "$dir/build"
