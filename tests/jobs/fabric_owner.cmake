# A device fabric named by IBAL_SI_FABRIC (or MX_SI_FABRIC) is joined only
# when it is this user's own with mode 600, and the last process to leave it
# removes it.  Three runs of a job of NP ranks over the device (OPTS):
#   1. a fresh name: the job runs, and the fabric is gone afterwards;
#   2. a planted segment of that name with mode 644: refused, left as it was;
#   3. as root, one owned by another user (made and removed here), mode 600:
#      refused the same way (skipped where no second user can be made).
set(ENV{MPI_ROOT} "${ROOT}")
set(name "${JOBID}_fab")
set(seg "/dev/shm/${name}")
set(ENV{${VAR}} "/${name}")
file(REMOVE "${seg}")

function(run_job what)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env MPIRUN_JOBID=${JOBID} ${MPIRUN} -np ${NP} ${OPTS} --timeout 60 ${CMD}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 80)
  message("--- ${what}: status ${rc}\n--- stdout\n${out}--- stderr\n${err}---")
  set(rc "${rc}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_refused what)
  run_job("${what}")
  if(NOT err MATCHES "fabric registry ${seg} refused")
    file(REMOVE "${seg}")
    message(FATAL_ERROR "${what}: the planted fabric was not refused")
  endif()
  file(READ "${seg}" body)
  if(NOT body STREQUAL "planted")
    file(REMOVE "${seg}")
    message(FATAL_ERROR "${what}: the planted segment was written into")
  endif()
endfunction()

run_job("fresh fabric")
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "the job on a fresh fabric ended with ${rc}")
endif()
if(EXISTS "${seg}")
  file(REMOVE "${seg}")
  message(FATAL_ERROR "the fabric ${seg} was left behind")
endif()

file(WRITE "${seg}" "planted")
file(CHMOD "${seg}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
expect_refused("mode 644")
file(REMOVE "${seg}")

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(USERADD useradd)
if(uid STREQUAL "0" AND USERADD)
  set(other "vxf${FABRIC_USER_MARK}")
  execute_process(COMMAND ${USERADD} -M -s /usr/sbin/nologin ${other} RESULT_VARIABLE made
                  OUTPUT_QUIET ERROR_QUIET)
  if(made EQUAL 0)
    file(WRITE "${seg}" "planted")
    file(CHMOD "${seg}" PERMISSIONS OWNER_READ OWNER_WRITE)
    execute_process(COMMAND chown ${other} "${seg}")
    run_job("another user's fabric")
    set(refused FALSE)
    if(err MATCHES "fabric registry ${seg} refused")
      set(refused TRUE)
    endif()
    file(READ "${seg}" body)
    file(REMOVE "${seg}")
    execute_process(COMMAND userdel ${other} OUTPUT_QUIET ERROR_QUIET)
    if(NOT refused OR NOT body STREQUAL "planted")
      message(FATAL_ERROR "another user's fabric was joined")
    endif()
  else()
    message("no second user could be made: that case is skipped")
  endif()
endif()
