# Runs one launcher test row: the command (through mpirun unless NP is
# "direct"), then checks the exit status, stdout and stderr against the row,
# and that no segment named after the job is left in /dev/shm.
set(ENV{MPI_ROOT} "${ROOT}")
set(ENV{MPIRUN_JOBID} "${JOBID}")
foreach(kv IN LISTS RUN_ENV)
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${kv}")
  if(CMAKE_MATCH_2 STREQUAL "")
    unset(ENV{${CMAKE_MATCH_1}})
  else()
    set(ENV{${CMAKE_MATCH_1}} "${CMAKE_MATCH_2}")
  endif()
endforeach()

file(GLOB stale "/dev/shm/${JOBID}_shmkey_*")
if(stale)
  file(REMOVE ${stale})
endif()

if(NP STREQUAL "direct")
  set(command ${CMD})
elseif(NP STREQUAL "-")
  set(command ${MPIRUN})
else()
  set(command ${MPIRUN} -np ${NP} ${OPTS} ${CMD})
endif()

if(SIGNAL)
  # Signal mpirun once every rank has passed the start-up barrier and said so.
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${JOBID}")
  execute_process(
    COMMAND sh -c "b=$1; shift; \"$@\" >\"$b.out\" 2>\"$b.err\" & pid=$!; i=0; \
until grep -q waiting \"$b.out\" 2>/dev/null || ! kill -0 $pid 2>/dev/null || [ $i -gt 600 ]; do i=$((i+1)); sleep 0.1; done; \
kill -${SIGNAL} $pid; wait $pid" sh ${base} ${command}
    RESULT_VARIABLE rc TIMEOUT 120)
  file(READ "${base}.out" out)
  file(READ "${base}.err" err)
  file(REMOVE "${base}.out" "${base}.err")
else()
  execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 120)
endif()
message("--- stdout\n${out}--- stderr\n${err}---")

if(NOT rc STREQUAL "${STATUS}")
  message(FATAL_ERROR "expected exit status ${STATUS}, got '${rc}'")
endif()
if(OUT_RE AND NOT out MATCHES "${OUT_RE}")
  message(FATAL_ERROR "stdout does not match '${OUT_RE}'")
endif()
if(ERR_RE AND NOT err MATCHES "${ERR_RE}")
  message(FATAL_ERROR "stderr does not match '${ERR_RE}'")
endif()
file(GLOB left "/dev/shm/${JOBID}_shmkey_*")
if(left)
  message(FATAL_ERROR "segments of the job left behind: ${left}")
endif()
