# Instrumentation job tests: the trace switches, the identifier extensions
# and the profile report.  Each row: test name, program, ranks, environment
# (a ;-list, quoted), timeout in seconds, then the program's arguments.  A
# program exits non-zero on any wrong result.
set(INSTR_PROGRAMS instr_trace)
foreach(prog ${INSTR_PROGRAMS})
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

function(instr_job name prog np env timeout)
  job_test(instr_${name} ${np} "" 0 "" "" ${timeout} $<TARGET_FILE:${prog}> ${ARGN})
  if(env)
    set_tests_properties(job.instr_${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

instr_job(trace instr_trace 2 "" 60)
instr_job(trace_checked instr_trace 2 "MPI_FLAGS=Eon" 60)
instr_job(trace_single instr_trace 1 "MPI_MT_FLAGS=single" 60)
