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

# Private slices: with MPI_CCNUMA_SHMLOCAL set (to any value) every rank keeps
# its slice (mailboxes, fragments, shared heap) in a segment of its own, which
# its peers map; MPI_FLAGS option C keeps the slices in the control segment.
# shm_private tells where its heap lies and counts the job's segments.
add_executable(shm_private shm_private.c)
target_link_libraries(shm_private PRIVATE mtvxmpi)
function(shm_private_job name np env out_re err_re)
  job_test(shm_private_${name} ${np} "" 0 "rank 0 of ${np}: ${out_re}, traffic ok" "${err_re}" 120
    $<TARGET_FILE:shm_private>)
  set_tests_properties(job.shm_private_${name} PROPERTIES LABELS shm ENVIRONMENT "${env}")
endfunction()
shm_private_job(on 4 "MPI_CCNUMA_SHMLOCAL=1" "4 segments, 4 heaps in own segments" "")
shm_private_job(empty_value 3 "MPI_CCNUMA_SHMLOCAL=" "3 segments, 3 heaps in own segments" "")
shm_private_job(option_c 4 "MPI_CCNUMA_SHMLOCAL=1;MPI_FLAGS=C" "0 segments, 0 heaps in own segments" "")
shm_private_job(unset 2 "MPI_RDMA_ORDERMODE=1" "0 segments, 0 heaps in own segments" "")
# MPI_RDMA_ORDERMODE=2 is only announced.
shm_private_job(ordermode 2 "MPI_RDMA_ORDERMODE=2" "0 segments, 0 heaps in own segments"
  "this feature \\(MPI_RDMA_ORDERMODE=2\\) not yet implement for windows")
# A job that ends by MPI_Abort leaves no slice segment behind (the run
# checks /dev/shm).
job_test(shm_private_abort 4 "" 7 "" "rank 2 \\(pid [0-9]+\\) exited with status 7" 60
  $<TARGET_FILE:lifecycle> abort 2 7)
set_tests_properties(job.shm_private_abort PROPERTIES LABELS shm ENVIRONMENT "MPI_CCNUMA_SHMLOCAL=1")
# The shared-memory collective algorithms over private slices.
shm_algo_job(four_private 4 shm "MPI_CCNUMA_SHMLOCAL=1" 240 all)
