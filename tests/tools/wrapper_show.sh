#!/bin/sh
# The forms that print what a wrapper adds, and the variables that choose its
# compiler, for a wrapper reached through a link (it names its own tree).
#   wrapper_show.sh TREE NAME DEFAULT_COMPILER OWN_VAR VXMPI_VAR FORTRAN(yes|no)
set -u
tree=$1 name=$2 default=$3 own=$4 vx=$5 fortran=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ln -s "$tree/bin/$name" "$tmp/$name"
w=$tmp/$name
unset "$own" "$vx"

# gfortran 10 and later are given -fallow-argument-mismatch for mpif.h.
mm=
if [ "$fortran" = yes ]; then
  case $("$default" -dumpfullversion -dumpversion 2>/dev/null) in
    [1-9].*|"") ;;
    *) mm=" -fallow-argument-mismatch" ;;
  esac
fi
cflags="-I$tree/include$mm"
lflags="-L$tree/lib -Wl,-rpath,$tree/lib -lmtvxmpi"

checks=0 failed=0
check() {  # check EXPECTED [VAR=VALUE...] -- ARGS...
  expect=$1; shift
  vars=
  while [ "$1" != -- ]; do vars="$vars $1"; shift; done
  shift
  got=$(env $vars "$w" "$@" 2>&1)
  checks=$((checks + 1))
  if [ "$got" != "$expect" ]; then
    failed=$((failed + 1))
    printf 'FAIL: %s%s %s\n  expected: %s\n  got:      %s\n' "$vars" "$name" "$*" "$expect" "$got"
  fi
}

check "$default $cflags x.o $lflags"        -- -show x.o
check "$default $cflags $lflags"            -- -show
check "$default $cflags -c x.src"           -- -show -c x.src
check "$default $cflags x.o $lflags"        -- -showme x.o
check "$default $cflags x.o $lflags"        -- --showme x.o
check "$cflags"                             -- -showme:compile
check "$lflags"                             -- -showme:link
check "$cflags"                             -- --showme:compile
check "$lflags"                             -- --showme:link
check "$default $cflags -O2 x.src"          -- -compile_info -O2 x.src
check "$default $cflags -O2 x.src $lflags"  -- -link_info -O2 x.src
# The wrapper's own variable first, then the project's.
check "own-cc -I$tree/include x.o $lflags" "$own=own-cc" -- -show x.o
check "vx-cc -I$tree/include x.o $lflags" "$vx=vx-cc" -- -show x.o
check "own-cc -I$tree/include x.o $lflags" "$own=own-cc" "$vx=vx-cc" -- -show x.o
check "$default $cflags x.o $lflags" "$own=" -- -show x.o

echo "$name: $failed of $checks checks failed"
[ "$failed" = 0 ]
