#!/bin/sh
# small_shm.sh SIZE COMMAND...: runs the command with a /dev/shm of its own,
# a tmpfs of SIZE in a mount namespace of its own; exits 77 (skipped) where
# such a namespace cannot be made.
size=$1
shift
unshare -m true 2>/dev/null || exit 77
exec unshare -m sh -c 'mount -t tmpfs -o size="$0",mode=1777 tmpfs /dev/shm || exit 77; exec "$@"' "$size" "$@"
