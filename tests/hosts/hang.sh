#!/bin/sh
# A remote-start command that never starts anything: mpirun must give up.
exec sleep 300
