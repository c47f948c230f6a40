# Dynamic-process job tests: spawning (arguments exactly as given, several
# commands, a child that spawns again, refusals), two jobs of two mpirun runs
# meeting at a port, two groups of one job, join over a socket, an accept
# time-out, and a spawn request the launcher refuses.  Rows: job_row
# (tests/job_rows.cmake), label dyn.  Process counts stay small: children add
# to the parents.
add_executable(dyn_spawn dyn_spawn.c)
target_link_libraries(dyn_spawn PRIVATE mtvxmpi)

set(DYN_SPAWN $<TARGET_FILE:dyn_spawn>)
job_row(dyn_spawn3 NP 2
  OUT "child world of 3: spawn3 ok.*parent spawn3 ok|parent spawn3 ok.*child world of 3: spawn3 ok" TIMEOUT 120
    LABELS dyn
  CMD ${DYN_SPAWN} spawn3)
job_row(dyn_spawn3_tcp NP 2 OPTS --no-shm OUT "parent spawn3 ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} spawn3)
job_row(dyn_spawn_multiple NP 1 OUT "child world of 4: multiple ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} multiple)
job_row(dyn_spawn_multiple_tcp NP 1 OPTS --no-shm OUT "child world of 4: multiple ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} multiple)
job_row(dyn_spawn_multiple_daemon NP 1 OPTS --via-daemon OUT "child world of 4: multiple ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} multiple)
job_row(dyn_spawn_again NP 2 OUT "child world of 1: again ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} again)
# Two spawned worlds that spawn, in turn and at once: the launcher serves both.
job_row(dyn_spawn_two_worlds NP 1 OUT "parent two ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} two)
job_row(dyn_spawn_two_worlds_tcp NP 1 OPTS --no-shm OUT "parent two ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} two)
job_row(dyn_spawn_two_worlds_daemon NP 1 OPTS --via-daemon OUT "parent two ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} two)
# A spawned script without a "#!" line runs under the shell, as a rank does.
job_row(dyn_spawn_script NP 2 OUT "parent script ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} script ${CMAKE_CURRENT_SOURCE_DIR}/spawn_no_shebang.sh)
job_row(dyn_spawn_missing NP 2 OUT "parent missing ok" LABELS dyn
  CMD ${DYN_SPAWN} missing)
job_row(dyn_spawn_off NP 2 OPTS --no-spawn OUT "parent nodyn ok" LABELS dyn
  CMD ${DYN_SPAWN} nodyn)
# RDMA peers connected on demand: MPI_Comm_spawn is refused on every member,
# MPI_Comm_spawn_multiple is not.
job_row(dyn_spawn_ondemand NP 2 OUT "parent ondemand ok" ERR "On Demand Connections NOT SUPPORTED with SPAWN\\."
  TIMEOUT 90
  LABELS dyn CMD ${DYN_SPAWN} ondemand)
# A child's MPI_Abort ends every world of the run, with the child's code and
# named as the abort, though the parents' errors on its end may come first.
job_row(dyn_spawn_abort NP 2 STATUS 7 ERR "rank 1 \\(pid [0-9]+\\) of spawned world 1 exited with status 7: it called MPI_Abort"
  LABELS dyn CMD ${DYN_SPAWN} abort)
# A child that exits with 0 without MPI_Finalize ends the run with 1, named,
# while its parents and its sibling wait for it.
job_row(dyn_spawn_unfinalized MODES ${JOB_MODES} PLAIN_SHM NP 2 STATUS 1
  ERR "rank 1 \\(pid [0-9]+\\) of spawned world 1 exited without calling MPI_Finalize"
  LABELS dyn CMD ${DYN_SPAWN} unfinalized)
job_row(dyn_spawn_unfinalized_no_handlers MODES ${JOB_MODES} PLAIN_SHM NP 2 STATUS 1
  ERR "rank 1 \\(pid [0-9]+\\) of spawned world 1 exited without calling MPI_Finalize"
  LABELS dyn CMD ${DYN_SPAWN} unfinalized _exit)
job_row(dyn_spawn_finalized_tcp NP 2 OPTS --no-shm
  OUT "child world of 1: finalized ok.*parent finalized ok|parent finalized ok.*child world of 1: finalized ok"
    TIMEOUT 90 LABELS dyn
  CMD ${DYN_SPAWN} finalized)
# Rank 0 alone spawns two children; then both parents and both children
# build an intercommunicator across the two worlds, with rank 1 yet to meet
# the children's world, at both thread levels (at level 3 the entry's token
# list, which names the children, reaches rank 1 from its leader).
job_row(dyn_spawn_icreate LEVELS multiple single MODES ${JOB_MODES} PLAIN_SHM NP 2
  OUT "child world of 2: icreate ok.*parent icreate ok|parent icreate ok.*child world of 2: icreate ok"
  TIMEOUT 120 LABELS dyn CMD ${DYN_SPAWN} icreate)
job_row(dyn_spawn_universe NP 1 OPTS --universe 3 OUT "child world of 2: universe ok" TIMEOUT 120 LABELS dyn
  CMD ${DYN_SPAWN} universe)

add_executable(dyn_port dyn_port.c)
target_link_libraries(dyn_port PRIVATE mtvxmpi)
set(DYN_PORT $<TARGET_FILE:dyn_port>)
job_row(dyn_port_groups NP 4 OUT "groups ok" TIMEOUT 90 LABELS dyn
  CMD ${DYN_PORT} groups)
job_row(dyn_port_groups_tcp NP 4 OPTS --no-shm OUT "groups ok" TIMEOUT 90 LABELS dyn
  CMD ${DYN_PORT} groups)
job_row(dyn_accept_timeout NP 2 OUT "timeout ok" LABELS dyn
  CMD ${DYN_PORT} timeout)
# Connections that are not ours are dropped, each within its own bound, and
# the accept goes on to meet the real peer.
job_row(dyn_port_strangers NP 4 OUT "strangers ok" TIMEOUT 90 LABELS dyn
  CMD ${DYN_PORT} strangers)
job_row(dyn_port_strangers_tcp NP 3 OPTS --no-shm OUT "strangers ok" TIMEOUT 90 LABELS dyn
  CMD ${DYN_PORT} strangers)
# Replays of a real opening, exact and with a bit flipped past byte 96, are
# dropped too: the accept meets the real peer, whose opening they copy.
job_row(dyn_port_replays NP 4 OUT "replays ok" TIMEOUT 90 LABELS dyn
  CMD ${DYN_PORT} replays)
job_row(dyn_port_replays_tcp NP 3 OPTS --no-shm OUT "replays ok" TIMEOUT 90 LABELS dyn
  CMD ${DYN_PORT} replays)
job_row(dyn_join NP 2 OUT "join ok" LABELS dyn
  CMD ${DYN_PORT} join)
job_row(dyn_close_port NP 1 OUT "close ok" ENV MPI_FLAGS=E LABELS dyn
  CMD ${DYN_PORT} close)
job_row(dyn_two_jobs RANKS 5 TIMEOUT 120 LABELS dyn SCRIPT dyn_two_jobs.cmake DEFS PROG=${DYN_PORT})

# Malformed spawn requests straight into the daemon area: each is refused.
add_executable(dyn_badfrag dyn_badfrag.cpp)
target_link_libraries(dyn_badfrag PRIVATE mtvxmpi_internal)
add_dependencies(dyn_badfrag gen_entries)
job_row(dyn_bad_request NP 1 OUT "refused 10 malformed requests" ERR "spawn request of rank 0 refused" LABELS dyn
  CMD $<TARGET_FILE:dyn_badfrag>)
