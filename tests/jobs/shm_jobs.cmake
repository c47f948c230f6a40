# Job tests of the built-in shared-memory and hierarchical collective
# algorithms, called directly as the collective entries call them.  Rows:
# job_row (tests/job_rows.cmake), each in one transport mode (MODE shm, tcp or
# daemon: see transport_jobs.cmake), the sections to run after the program.
# Rank 0 reports the hosts it saw: one in the shm mode.  In the tcp and daemon
# modes every rank is a host of its own, so the host-level
# message paths and the alltoall host aggregation run there.
add_executable(shm_algos shm_algos.cpp)
target_link_libraries(shm_algos PRIVATE mtvxmpi_internal)
add_dependencies(shm_algos gen_entries)

set(SHM_ALGOS $<TARGET_FILE:shm_algos>)
set(SHM_OK "shm algorithms ok")

job_row(shm_one MODE shm NP 1 OUT "rank 0 of 1: ${SHM_OK}, 1 hosts" CMD ${SHM_ALGOS} all)
job_row(shm_two MODE shm NP 2 TIMEOUT 180 OUT "rank 0 of 2: ${SHM_OK}, 1 hosts" CMD ${SHM_ALGOS} all)
job_row(shm_three MODE shm NP 3 TIMEOUT 180 OUT "rank 0 of 3: ${SHM_OK}, 1 hosts" CMD ${SHM_ALGOS} all)
job_row(shm_four MODE shm NP 4 TIMEOUT 240 OUT "rank 0 of 4: ${SHM_OK}, 1 hosts" CMD ${SHM_ALGOS} all)
job_row(shm_four_single MODE shm NP 4 ENV MPI_MT_FLAGS=single TIMEOUT 240 OUT "rank 0 of 4: ${SHM_OK}, 1 hosts"
  CMD ${SHM_ALGOS} all)
# Single copy off: a lower threshold for the areas, no pool buffer.
job_row(shm_four_two_copy MODE shm NP 4 ENV MPI_2BCOPY=1 TIMEOUT 240 OUT "rank 0 of 4: ${SHM_OK}, 1 hosts"
  CMD ${SHM_ALGOS} all)
job_row(shm_eight MODE shm NP 8 TIMEOUT 300 OUT "rank 0 of 8: ${SHM_OK}, 1 hosts" CMD ${SHM_ALGOS} all)
job_row(shm_three_tcp MODE tcp NP 3 TIMEOUT 240 OUT "rank 0 of 3: ${SHM_OK}, 3 hosts" CMD ${SHM_ALGOS} all)
job_row(shm_four_tcp_single MODE tcp NP 4 ENV MPI_MT_FLAGS=single TIMEOUT 240 OUT "rank 0 of 4: ${SHM_OK}, 4 hosts"
  CMD ${SHM_ALGOS} all)
job_row(shm_three_daemon MODE daemon NP 3 TIMEOUT 300 OUT "rank 0 of 3: ${SHM_OK}, 3 hosts" CMD ${SHM_ALGOS} all)
# More ranks than processors: every wait must yield.
cmake_host_system_information(RESULT shm_ncores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR shm_nover "${shm_ncores} + 1")
job_row(shm_oversubscribed MODE shm NP ${shm_nover} TIMEOUT 400 OUT "rank 0 of ${shm_nover}: ${SHM_OK}, 1 hosts"
  CMD ${SHM_ALGOS} fan bcast reduce alltoall gather)
# The long-message reduce and allreduce, which gather through the Gatherv and
# Allgather(v) entries.
job_row(shm_four_ringgather MODE shm NP 4 TIMEOUT 180 OUT "rank 0 of 4: ${SHM_OK}, 1 hosts"
  CMD ${SHM_ALGOS} ringgather)
job_row(shm_three_ringgather_tcp MODE tcp NP 3 TIMEOUT 180 OUT "rank 0 of 3: ${SHM_OK}, 3 hosts"
  CMD ${SHM_ALGOS} ringgather)

# Private slices: with MPI_CCNUMA_SHMLOCAL set (to any value) every rank keeps
# its slice (mailboxes, fragments, shared heap) in a segment of its own, which
# its peers map; MPI_FLAGS option C keeps the slices in the control segment.
# shm_private tells where its heap lies and counts the job's segments.
add_executable(shm_private shm_private.c)
target_link_libraries(shm_private PRIVATE mtvxmpi)
set(SHM_PRIVATE TIMEOUT 120 LABELS shm CMD $<TARGET_FILE:shm_private>)
job_row(shm_private_on NP 4 ENV MPI_CCNUMA_SHMLOCAL=1
  OUT "rank 0 of 4: 4 segments, 4 heaps in own segments, traffic ok" ${SHM_PRIVATE})
job_row(shm_private_empty_value NP 3 ENV MPI_CCNUMA_SHMLOCAL=
  OUT "rank 0 of 3: 3 segments, 3 heaps in own segments, traffic ok" ${SHM_PRIVATE})
job_row(shm_private_option_c NP 4 ENV MPI_CCNUMA_SHMLOCAL=1 MPI_FLAGS=C
  OUT "rank 0 of 4: 0 segments, 0 heaps in own segments, traffic ok" ${SHM_PRIVATE})
job_row(shm_private_unset NP 2 ENV MPI_RDMA_ORDERMODE=1
  OUT "rank 0 of 2: 0 segments, 0 heaps in own segments, traffic ok" ${SHM_PRIVATE})
# MPI_RDMA_ORDERMODE=2 is only announced.
job_row(shm_private_ordermode NP 2 ENV MPI_RDMA_ORDERMODE=2
  OUT "rank 0 of 2: 0 segments, 0 heaps in own segments, traffic ok"
    ERR "this feature \\(MPI_RDMA_ORDERMODE=2\\) not yet implement for windows" ${SHM_PRIVATE})
# A job that ends by MPI_Abort leaves no slice segment behind (the run
# checks /dev/shm).
job_row(shm_private_abort NP 4 STATUS 7 ERR "rank 2 \\(pid [0-9]+\\) exited with status 7" LABELS shm
  ENV MPI_CCNUMA_SHMLOCAL=1 CMD $<TARGET_FILE:lifecycle> abort 2 7)
# The shared-memory collective algorithms over private slices.
job_row(shm_four_private MODE shm NP 4 ENV MPI_CCNUMA_SHMLOCAL=1 TIMEOUT 240 OUT "rank 0 of 4: ${SHM_OK}, 1 hosts"
  CMD ${SHM_ALGOS} all)
