# Dynamic-process job tests: spawning (arguments exactly as given, several
# commands, a child that spawns again, refusals), two jobs of two mpirun runs
# meeting at a port, two groups of one job, join over a socket, an accept
# time-out, and a spawn request the launcher refuses.  Each row: test name,
# ranks, mpirun options, stdout pattern, timeout, then the program and its
# arguments.  Process counts stay small: children add to the parents.
add_executable(dyn_spawn dyn_spawn.c)
target_link_libraries(dyn_spawn PRIVATE mtvxmpi)

function(dyn_job name np opts out_re timeout)
  job_test(dyn_${name} ${np} "${opts}" 0 "${out_re}" "" ${timeout} ${ARGN})
  set_tests_properties(job.dyn_${name} PROPERTIES LABELS "dyn")
endfunction()

set(DYN_SPAWN $<TARGET_FILE:dyn_spawn>)
dyn_job(spawn3 2 "" "child world of 3: spawn3 ok.*parent spawn3 ok|parent spawn3 ok.*child world of 3: spawn3 ok"
  120 ${DYN_SPAWN} spawn3)
dyn_job(spawn3_tcp 2 "--no-shm" "parent spawn3 ok" 120 ${DYN_SPAWN} spawn3)
dyn_job(spawn_multiple 1 "" "child world of 4: multiple ok" 120 ${DYN_SPAWN} multiple)
dyn_job(spawn_multiple_tcp 1 "--no-shm" "child world of 4: multiple ok" 120 ${DYN_SPAWN} multiple)
dyn_job(spawn_multiple_daemon 1 "--via-daemon" "child world of 4: multiple ok" 120 ${DYN_SPAWN} multiple)
dyn_job(spawn_again 2 "" "child world of 1: again ok" 120 ${DYN_SPAWN} again)
# Two spawned worlds that spawn, in turn and at once: the launcher serves both.
dyn_job(spawn_two_worlds 1 "" "parent two ok" 120 ${DYN_SPAWN} two)
dyn_job(spawn_two_worlds_tcp 1 "--no-shm" "parent two ok" 120 ${DYN_SPAWN} two)
dyn_job(spawn_two_worlds_daemon 1 "--via-daemon" "parent two ok" 120 ${DYN_SPAWN} two)
dyn_job(spawn_missing 2 "" "parent missing ok" 60 ${DYN_SPAWN} missing)
dyn_job(spawn_off 2 "--no-spawn" "parent nodyn ok" 60 ${DYN_SPAWN} nodyn)
# RDMA peers connected on demand: MPI_Comm_spawn is refused on every member,
# MPI_Comm_spawn_multiple is not.
job_test(dyn_spawn_ondemand 2 "" 0 "parent ondemand ok" "On Demand Connections NOT SUPPORTED with SPAWN\\." 90
  ${DYN_SPAWN} ondemand)
set_tests_properties(job.dyn_spawn_ondemand PROPERTIES LABELS "dyn")
# A child's MPI_Abort ends every world of the run, with the child's code.
job_test(dyn_spawn_abort 2 "" 7 "" "rank 1 \\(pid [0-9]+\\) of spawned world 1 exited with status 7" 60
  ${DYN_SPAWN} abort)
set_tests_properties(job.dyn_spawn_abort PROPERTIES LABELS "dyn")
dyn_job(spawn_finalized_tcp 2 "--no-shm" "child world of 1: finalized ok.*parent finalized ok|parent finalized ok.*child world of 1: finalized ok"
  90 ${DYN_SPAWN} finalized)
dyn_job(spawn_universe 1 "--universe;3" "child world of 2: universe ok" 120 ${DYN_SPAWN} universe)

add_executable(dyn_port dyn_port.c)
target_link_libraries(dyn_port PRIVATE mtvxmpi)
set(DYN_PORT $<TARGET_FILE:dyn_port>)
dyn_job(port_groups 4 "" "groups ok" 90 ${DYN_PORT} groups)
dyn_job(port_groups_tcp 4 "--no-shm" "groups ok" 90 ${DYN_PORT} groups)
dyn_job(accept_timeout 2 "" "timeout ok" 60 ${DYN_PORT} timeout)
# Connections that are not ours are dropped, each within its own bound, and
# the accept goes on to meet the real peer.
dyn_job(port_strangers 4 "" "strangers ok" 90 ${DYN_PORT} strangers)
dyn_job(port_strangers_tcp 3 "--no-shm" "strangers ok" 90 ${DYN_PORT} strangers)
dyn_job(join 2 "" "join ok" 60 ${DYN_PORT} join)
dyn_job(close_port 1 "" "close ok" 60 ${DYN_PORT} close)
set_tests_properties(job.dyn_close_port PROPERTIES ENVIRONMENT "MPI_FLAGS=E")
add_test(NAME job.dyn_two_jobs
  COMMAND ${CMAKE_COMMAND} -DMPIRUN=${MPIRUN} -DPROG=${DYN_PORT} -DJOBID=${JOB_PREFIX}-dyn-two
          -DROOT=${CMAKE_BINARY_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/dyn_two_jobs.cmake)
set_tests_properties(job.dyn_two_jobs PROPERTIES TIMEOUT 120 LABELS "dyn")
job_row(job.dyn_two_jobs 5)

# Malformed spawn requests straight into the daemon area: each is refused.
add_executable(dyn_badfrag dyn_badfrag.cpp)
target_link_libraries(dyn_badfrag PRIVATE mtvxmpi_internal)
add_dependencies(dyn_badfrag gen_entries)
job_test(dyn_bad_request 1 "" 0 "refused 10 malformed requests" "spawn request of rank 0 refused" 60
  $<TARGET_FILE:dyn_badfrag>)
set_tests_properties(job.dyn_bad_request PROPERTIES LABELS "dyn")
