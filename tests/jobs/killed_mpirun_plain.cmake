# mpirun killed by SIGKILL while its ranks run a program that is no MPI
# program (plain_sleeper: it writes its pid into a directory of the row's own
# and sleeps), started as WRAP says: "direct", through a shell that waits for
# it ("shell"), or by a shell into a session of its own ("session").  Every
# such program must be gone (or ended and not yet collected) within 10 s.
set(ENV{MPI_ROOT} "${ROOT}")
set(ENV{MPIRUN_JOBID} "${JOBID}")
set(dir "${CMAKE_CURRENT_BINARY_DIR}/${JOBID}.pids")
file(REMOVE_RECURSE "${dir}")
file(MAKE_DIRECTORY "${dir}")
if(WRAP STREQUAL "direct")
  set(cmd ${PROG} ${dir})
elseif(WRAP STREQUAL "shell")
  set(cmd sh -c "\"$0\" \"$@\" || exit $?" ${PROG} ${dir})
elseif(WRAP STREQUAL "session")
  set(cmd sh -c "setsid \"$0\" \"$@\" & wait" ${PROG} ${dir})
else()
  message(FATAL_ERROR "WRAP=${WRAP}: direct, shell or session")
endif()
# Both programs have written their pids (bounded): mpirun is killed then.
execute_process(
  COMMAND sh -c "d=$1; shift; \"$@\" >/dev/null 2>&1 & m=$!; i=0; \
until [ $(ls \"$d\" | wc -l) -ge 2 ] || [ $i -gt 600 ]; do i=$((i+1)); sleep 0.1; done; \
kill -KILL $m; wait $m" sh ${dir} ${MPIRUN} -np 2 ${cmd}
  RESULT_VARIABLE rc TIMEOUT 80)
file(GLOB pids RELATIVE "${dir}" "${dir}/*")
list(LENGTH pids started)
# Gone, or ended and not yet collected by its new parent.
set(left)
if(pids)
  execute_process(COMMAND sh -c "i=0; while [ $i -lt 200 ]; do left=; for p in \"$@\"; do \
s=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null); [ -n \"$s\" ] && [ \"$s\" != Z ] && left=\"$left $p\"; done; \
[ -z \"$left\" ] && exit 0; i=$((i+1)); sleep 0.05; done; echo $left; exit 1" sh ${pids}
    RESULT_VARIABLE gone OUTPUT_VARIABLE left TIMEOUT 60)
  # Whatever the row finds left, it ends itself.
  foreach(p IN LISTS pids)
    execute_process(COMMAND sh -c "grep -qs plain_sleeper /proc/$1/cmdline && kill -KILL $1" sh ${p})
  endforeach()
endif()
file(REMOVE_RECURSE "${dir}")
if(NOT rc STREQUAL "137")
  message(FATAL_ERROR "expected mpirun killed (status 137), got '${rc}'")
endif()
if(NOT started EQUAL 2)
  message(FATAL_ERROR "expected 2 programs started, found ${started}")
endif()
if(NOT gone EQUAL 0)
  message(FATAL_ERROR "programs still running 10 s after mpirun was killed: ${left}")
endif()
