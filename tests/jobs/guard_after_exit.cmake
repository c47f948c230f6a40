# mpirun's clean-up guard once mpirun has ended normally: it must touch
# nothing, since a next job may already run under the same id (MPIRUN_JOBID,
# or a test repeated).  Rank 0 stops the guard (launch_probe stop-guard); once
# mpirun has returned, the row makes a segment under the job's id as that next
# job would, lets the guard go on, and checks, once the guard is gone, that
# the segment is still there.
set(ENV{MPI_ROOT} "${ROOT}")
set(next "/dev/shm/${JOBID}_shmkey_4242")
file(GLOB stale "/dev/shm/${JOBID}_shmkey_*")
if(stale)
  file(REMOVE ${stale})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env MPIRUN_JOBID=${JOBID} ${MPIRUN} -np 2 --timeout 60 ${PROG} stop-guard
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 80)
message("--- stdout\n${out}--- stderr\n${err}---")
string(REGEX MATCH "guard ([0-9]+) stopped" _ "${out}")
set(guard "${CMAKE_MATCH_1}")
if(guard)
  file(TOUCH "${next}")
  execute_process(COMMAND kill -CONT ${guard})
  # Gone, or ended and not yet collected by its new parent.
  execute_process(COMMAND sh -c "i=0; while [ $i -lt 600 ]; do \
s=$(cut -d' ' -f3 /proc/$1/stat 2>/dev/null); [ -z \"$s\" ] || [ \"$s\" = Z ] && exit 0; \
i=$((i+1)); sleep 0.05; done; exit 1" sh ${guard}
    RESULT_VARIABLE gone TIMEOUT 60)
endif()
if(EXISTS "${next}")
  set(kept TRUE)
  file(REMOVE "${next}")
endif()
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "expected exit status 0, got '${rc}'")
endif()
if(NOT guard)
  message(FATAL_ERROR "rank 0 did not stop the guard")
endif()
if(NOT gone EQUAL 0)
  message(FATAL_ERROR "the guard ${guard} did not end within 30 s of going on")
endif()
if(NOT kept)
  message(FATAL_ERROR "the guard removed a segment of the job's id after mpirun had ended")
endif()
file(GLOB left "/dev/shm/${JOBID}_shmkey_*")
if(left)
  message(FATAL_ERROR "segments of the job left behind: ${left}")
endif()
