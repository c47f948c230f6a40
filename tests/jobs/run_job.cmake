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

# The row's own bound, a little inside CTest's, so that a job that runs out of
# time is reported here (120 s when the row gives none).
if(NOT ROW_TIMEOUT OR ROW_TIMEOUT LESS 20)
  set(run_timeout 120)
else()
  math(EXPR run_timeout "${ROW_TIMEOUT} - 10")
endif()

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
  # Signal mpirun once a rank has said "waiting" (in most rows: every rank has
  # passed the start-up barrier).
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${JOBID}")
  execute_process(
    COMMAND sh -c "b=$1; shift; \"$@\" >\"$b.out\" 2>\"$b.err\" & pid=$!; i=0; \
until grep -q waiting \"$b.out\" 2>/dev/null || ! kill -0 $pid 2>/dev/null || [ $i -gt 600 ]; do i=$((i+1)); sleep 0.1; done; \
kill -${SIGNAL} $pid; wait $pid" sh ${base} ${command}
    RESULT_VARIABLE rc TIMEOUT ${run_timeout})
  file(READ "${base}.out" out)
  file(READ "${base}.err" err)
  file(REMOVE "${base}.out" "${base}.err")
else()
  execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT ${run_timeout})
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
if(LINE_RE)
  # Every line of stdout on its own must match.
  string(REPLACE ";" "\\;" lines "${out}")
  string(REPLACE "\n" ";" lines "${lines}")
  set(nlines 0)
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    math(EXPR nlines "${nlines} + 1")
    if(NOT line MATCHES "${LINE_RE}")
      message(FATAL_ERROR "stdout line '${line}' does not match '${LINE_RE}'")
    endif()
  endforeach()
  if(LINE_COUNT AND NOT nlines EQUAL LINE_COUNT)
    message(FATAL_ERROR "expected ${LINE_COUNT} lines on stdout, got ${nlines}")
  endif()
endif()
# No process of the job outlives mpirun, whatever started it (a wrapper
# between mpirun and the program included), found by the job id in its
# environment; a process killed as the job ends gets a bounded moment to go.
# Killed itself, mpirun is gone at once and its ranks follow it.
execute_process(COMMAND env -u MPI_JOBID sh -c "i=0; while [ $i -lt 200 ]; do \
[ -z \"$(grep -lsazx \"MPI_JOBID=$1\" /proc/[0-9]*/environ 2>/dev/null)\" ] && exit 0; \
i=$((i+1)); sleep 0.05; done; exit 1" sh ${JOBID}
  RESULT_VARIABLE gone TIMEOUT 60)
if(NOT gone EQUAL 0)
  if(SIGNAL STREQUAL "KILL")
    message(FATAL_ERROR "ranks of the job are still running after mpirun was killed")
  endif()
  message(FATAL_ERROR "processes of the job are still running after mpirun ended")
endif()
if(SIGNAL STREQUAL "KILL")
  # What the job leaves once its ranks are gone: give a clean-up in flight a
  # bounded moment.
  foreach(i RANGE 50)
    file(GLOB left "/dev/shm/${JOBID}_shmkey_*")
    if(NOT left)
      break()
    endif()
    execute_process(COMMAND sleep 0.1)
  endforeach()
endif()
file(GLOB left "/dev/shm/${JOBID}_shmkey_*")
if(left)
  message(FATAL_ERROR "segments of the job left behind: ${left}")
endif()
