# Runs two mpirun jobs side by side, a server of SNP ranks and a client of
# CNP ranks that meet at a port (the program dyn_rdma), each with its own
# mpirun options (SOPTS, COPTS) and environment (SENV, CENV: lists of
# NAME=VALUE), and one device fabric for both, so that the processes of the
# two jobs can reach each other through the device (FABRIC=own: each job on
# its own fabric).  ROAD is the road the
# program must find between the two jobs ("rdma" or "tcp").  Both must end
# with 0, the client must say it is done, nothing may report a broken
# connection, and no segment of either job may be left in /dev/shm.  The
# server writes to standard error, not into the pipe to the client, which may
# end first (mpirun ends a job whose output has lost its reader).
set(ENV{MPI_ROOT} "${ROOT}")
set(portfile "${CMAKE_CURRENT_BINARY_DIR}/${JOBID}.port")
set(fabric "${JOBID}_shmkey_fab")
file(REMOVE "${portfile}")
# Only this row's names: another row's job id may begin with this one.
file(GLOB stale "/dev/shm/${JOBID}-*_shmkey_*" "/dev/shm/${fabric}*")
if(stale)
  file(REMOVE ${stale})
endif()
if(FABRIC STREQUAL "own")
  # Each job on a fabric of its own (the default: one per job id).
  unset(ENV{IBAL_SI_FABRIC})
  unset(ENV{MX_SI_FABRIC})
else()
  set(ENV{IBAL_SI_FABRIC} "/${fabric}ibal")
  set(ENV{MX_SI_FABRIC} "/${fabric}mx")
endif()
execute_process(
  COMMAND sh -c "exec \"$@\" >&2" sh ${CMAKE_COMMAND} -E env MPIRUN_JOBID=${JOBID}-server ${SENV}
          ${MPIRUN} -np ${SNP} ${SOPTS} --timeout 100 ${PROG} server ${portfile} ${CNP} ${ROAD}
  COMMAND ${CMAKE_COMMAND} -E env MPIRUN_JOBID=${JOBID}-client ${CENV}
          ${MPIRUN} -np ${CNP} ${COPTS} --timeout 100 ${PROG} client ${portfile} ${SNP} ${ROAD}
  RESULTS_VARIABLE rcs OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 110)
message("--- stdout\n${out}--- stderr\n${err}---")
file(REMOVE "${portfile}")
file(GLOB fab "/dev/shm/${fabric}*")
if(fab)
  file(REMOVE ${fab})
endif()
if(NOT rcs STREQUAL "0;0")
  message(FATAL_ERROR "expected exit statuses 0;0, got '${rcs}'")
endif()
if(NOT out MATCHES "client 0 ok")
  message(FATAL_ERROR "the client did not say 'client 0 ok'")
endif()
if(err MATCHES "broken|did not end its connection")
  message(FATAL_ERROR "a connection was reported broken or left open")
endif()
file(GLOB left "/dev/shm/${JOBID}-*_shmkey_*")
if(left)
  message(FATAL_ERROR "segments left behind: ${left}")
endif()
