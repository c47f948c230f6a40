# Job tests of the built-in shared-memory and hierarchical collective
# algorithms, called directly as the collective entries call them.  Rows:
# name, ranks, transport mode (shm, tcp, daemon: see transport_jobs.cmake),
# environment (a ;-list, quoted), timeout, then the sections to run.  In the
# tcp and daemon modes every rank is a host of its own, so the host-level
# message paths and the alltoall host aggregation run there.
add_executable(shm_algos shm_algos.cpp)
target_link_libraries(shm_algos PRIVATE mtvxmpi_internal)
add_dependencies(shm_algos gen_entries)

function(shm_algo_job name np mode env timeout)
  # one host with shared memory, otherwise a host per rank
  if(mode STREQUAL "shm")
    set(hosts 1)
  else()
    set(hosts ${np})
  endif()
  job_test(shm_${name} ${np} "${JOB_MODE_OPT_${mode}}" 0 "rank 0 of ${np}: shm algorithms ok, ${hosts} hosts" "" ${timeout}
    $<TARGET_FILE:shm_algos> ${ARGN})
  set_tests_properties(job.shm_${name} PROPERTIES LABELS "${mode}")
  if(env)
    set_tests_properties(job.shm_${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

shm_algo_job(one 1 shm "" 60 all)
shm_algo_job(two 2 shm "" 180 all)
shm_algo_job(three 3 shm "" 180 all)
shm_algo_job(four 4 shm "" 240 all)
shm_algo_job(four_single 4 shm "MPI_MT_FLAGS=single" 240 all)
# Single copy off: a lower threshold for the areas, no pool buffer.
shm_algo_job(four_two_copy 4 shm "MPI_2BCOPY=1" 240 all)
shm_algo_job(eight 8 shm "" 300 all)
shm_algo_job(three_tcp 3 tcp "" 240 all)
shm_algo_job(four_tcp_single 4 tcp "MPI_MT_FLAGS=single" 240 all)
shm_algo_job(three_daemon 3 daemon "" 300 all)
# More ranks than processors: every wait must yield.
cmake_host_system_information(RESULT shm_ncores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR shm_nover "${shm_ncores} + 1")
shm_algo_job(oversubscribed ${shm_nover} shm "" 400 fan bcast reduce alltoall gather)
# The long-message reduce and allreduce, which gather through the Gatherv and
# Allgather(v) entries.
shm_algo_job(four_ringgather 4 shm "" 180 ringgather)
shm_algo_job(three_ringgather_tcp 3 tcp "" 180 ringgather)
