# Runs two mpirun jobs at once, a server and a client that meet at a port
# whose name the server writes to a file, and checks that both end with 0 and
# that no segment of either job is left in /dev/shm.  The two run side by side
# as the two stages of one pipeline, bounded by the row's time-out.  The
# server writes to standard error: its standard output would be the client's
# input, a pipe whose reader is gone once the client has ended, and mpirun
# ends a job whose output has no reader any more (status 141).
set(ENV{MPI_ROOT} "${ROOT}")
set(portfile "${CMAKE_CURRENT_BINARY_DIR}/${JOBID}.port")
file(REMOVE "${portfile}")
file(GLOB stale "/dev/shm/${JOBID}-*_shmkey_*")
if(stale)
  file(REMOVE ${stale})
endif()
execute_process(
  COMMAND sh -c "exec \"$@\" >&2" sh ${CMAKE_COMMAND} -E env MPIRUN_JOBID=${JOBID}-server
          ${MPIRUN} -np 2 --timeout 80 ${PROG} server ${portfile}
  COMMAND ${CMAKE_COMMAND} -E env MPIRUN_JOBID=${JOBID}-client
          ${MPIRUN} -np 3 --timeout 80 ${PROG} client ${portfile}
  RESULTS_VARIABLE rcs OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
message("--- stdout\n${out}--- stderr\n${err}---")
file(REMOVE "${portfile}")
if(NOT rcs STREQUAL "0;0")
  message(FATAL_ERROR "expected exit statuses 0;0, got '${rcs}'")
endif()
if(NOT out MATCHES "client ok")
  message(FATAL_ERROR "the client did not say 'client ok'")
endif()
file(GLOB left "/dev/shm/${JOBID}-*_shmkey_*")
if(left)
  message(FATAL_ERROR "segments left behind: ${left}")
endif()
