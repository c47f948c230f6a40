#!/bin/sh
# A remote-start command for simulated hosts that behaves as ssh does: the
# command starts in the home directory (/ here), not in mpirun's.
#
#   ssh_like.sh HOST COMMAND [ARGS...]    (ip netns exec HOST COMMAND ...)
cd / && exec ip netns exec "$@"
