#!/bin/sh
# A program compiled and linked with pkg-config's flags runs from any
# directory with no library path set.
#   pkg_config.sh tree PKG_CONFIG TREE CC SOURCE
#     the build tree's file, found through a relative PKG_CONFIG_PATH
#   pkg_config.sh installed PKG_CONFIG TREE CC SOURCE
#     the file that cmake --install writes into a fresh prefix names that prefix
set -eu
mode=$1 pkgconfig=$2 tree=$3 cc=$4 src=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/elsewhere"
case $mode in
  tree)
    cd "$(dirname "$tree")"
    PKG_CONFIG_PATH=$(basename "$tree")/lib/pkgconfig
    expect=$tree ;;
  installed)
    cmake --install "$tree" --prefix "$tmp/prefix" >"$tmp/install.log" ||
      { cat "$tmp/install.log"; exit 1; }
    cd "$tmp"
    PKG_CONFIG_PATH=prefix/lib/pkgconfig
    expect=$tmp/prefix ;;
esac
export PKG_CONFIG_PATH
flags=$(echo $("$pkgconfig" --cflags --libs mtvxmpi))
echo "flags: $flags"
want="-I$expect/include -L$expect/lib -Wl,-rpath,$expect/lib -lmtvxmpi"
if [ "$flags" != "$want" ]; then
  echo "expected: $want"
  exit 1
fi
"$cc" "$src" -o "$tmp/prog" $flags
cd "$tmp/elsewhere"
env -u LD_LIBRARY_PATH ../prog
