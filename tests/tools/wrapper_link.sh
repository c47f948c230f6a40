#!/bin/sh
# A wrapper reached through links, as from a user's ~/bin, builds a program
# that runs against its own tree's library with no library path set.
#   wrapper_link.sh WRAPPER SOURCE
# The link in home/bin is relative and leads to an absolute one in opt/.
set -eu
wrapper=$1 src=$2
name=$(basename "$wrapper")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home/bin" "$tmp/opt" "$tmp/work" "$tmp/elsewhere"
ln -s "$wrapper" "$tmp/opt/$name"
ln -s "../../opt/$name" "$tmp/home/bin/$name"
cd "$tmp/work"
(PATH=$tmp/home/bin:$PATH; export PATH; "$name" "$src" -o prog)
cd "$tmp/elsewhere"
env -u LD_LIBRARY_PATH ../work/prog
