# Point-to-point job tests.  Each row: test name, program, ranks, environment
# (a ;-list, quoted), timeout in seconds, then the program's arguments.  Every
# row runs at thread level 3 (the default) and below it (MPI_MT_FLAGS=single),
# since the two levels take different roads through the blocking routines,
# and in every transport mode of JOB_MODES (transport_jobs.cmake; the tests of
# the TCP and daemon modes end in _tcp and _daemon and carry the mode as their
# label).  A program exits non-zero on any wrong result.
#
# The rows need an MPI_Init that starts the message engine between the ranks;
# until the library has one they are registered disabled.
option(VXMPI_P2P_JOBS "Run the point-to-point job tests" OFF)

set(P2P_PROGRAMS p2p_modes p2p_wildcard p2p_order p2p_complete p2p_persist p2p_cancel p2p_bsend
    p2p_sendrecv p2p_trunc p2p_probe p2p_greq p2p_args)
foreach(prog ${P2P_PROGRAMS})
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

function(p2p_job name prog np env timeout)
  foreach(mode ${JOB_MODES})
    set(opt "${JOB_MODE_OPT_${mode}}")
    set(suffix "")
    if(NOT mode STREQUAL "shm")
      set(suffix _${mode})
    endif()
    foreach(level multiple single)
      set(test p2p_${name}_${level}${suffix})
      set(run_env ${env})
      if(level STREQUAL single)
        list(APPEND run_env MPI_MT_FLAGS=single)
      endif()
      job_test(${test} ${np} "${opt}" 0 "" "" ${timeout} $<TARGET_FILE:${prog}> ${ARGN})
      set_tests_properties(job.${test} PROPERTIES LABELS "${mode}")
      if(run_env)
        set_tests_properties(job.${test} PROPERTIES ENVIRONMENT "${run_env}")
      endif()
      if(NOT VXMPI_P2P_JOBS)
        set_tests_properties(job.${test} PROPERTIES DISABLED TRUE)
      endif()
    endforeach()
  endforeach()
endfunction()

p2p_job(modes p2p_modes 2 "" 120)
p2p_job(wildcard_pair p2p_wildcard 2 "" 60)
p2p_job(wildcard p2p_wildcard 4 "" 60)
p2p_job(order p2p_order 2 "" 60)
p2p_job(complete p2p_complete 2 "" 60)
p2p_job(persist p2p_persist 2 "" 60)
p2p_job(persist_three p2p_persist 3 "" 60)
p2p_job(cancel p2p_cancel 2 "" 60)
p2p_job(bsend p2p_bsend 2 "" 60)
p2p_job(sendrecv p2p_sendrecv 3 "" 60)
p2p_job(sendrecv_alone p2p_sendrecv 1 "" 60)
p2p_job(trunc p2p_trunc 2 "" 60)
p2p_job(probe p2p_probe 2 "" 60)
p2p_job(greq p2p_greq 1 "" 30)
p2p_job(args p2p_args 2 "" 30)
p2p_job(args_checked p2p_args 2 "MPI_FLAGS=E" 30 checked)
# No spinning on a mailbox: a blocking receive tests it once, then the engine.
p2p_job(order_nospin p2p_order 2 "MPI_FLAGS=y0" 60)
p2p_job(modes_sync p2p_modes 2 "MPI_FLAGS=z" 120)
