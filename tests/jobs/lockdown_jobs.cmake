# The lockdown token's barrier: markers written before each MPI_Barrier must
# all exist after it, on the world, a communicator ordered against world
# order, duplicates and an intercommunicator; at the default thread level
# (where the barrier is the token pass alone), under MPI_FLAGS=M below it,
# and at the single level.  Each row: test name, ranks, environment, timeout.
add_executable(lockdown_barrier lockdown_barrier.c)
target_link_libraries(lockdown_barrier PRIVATE mtvxmpi)

function(lockdown_job name np env timeout)
  foreach(mode ${JOB_MODES})
    set(test lockdown_${name})
    if(NOT mode STREQUAL "shm")
      set(test ${test}_${mode})
    endif()
    job_test(${test} ${np} "${JOB_MODE_OPT_${mode}}" 0 "lockdown_barrier: ok" "" ${timeout}
             $<TARGET_FILE:lockdown_barrier>)
    set_tests_properties(job.${test} PROPERTIES LABELS "${mode}")
    if(env)
      set_tests_properties(job.${test} PROPERTIES ENVIRONMENT "${env}")
    endif()
  endforeach()
endfunction()

lockdown_job(barrier 4 "" 120)
lockdown_job(barrier_odd 5 "" 120)
lockdown_job(barrier_mix 4 "MPI_MT_FLAGS=single;MPI_FLAGS=M" 120)
lockdown_job(barrier_single 3 "MPI_MT_FLAGS=single" 120)
