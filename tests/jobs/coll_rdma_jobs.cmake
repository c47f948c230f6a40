# Reductions between RDMA peers, with VXMP_REDUCE_OP_FUNC set so that the
# transport combines the short contributions of RDMA peers as they arrive:
# on one host (mpirun --rdma-local over the stand-in InfiniBand device)
# through the built-in collectives and through the point-to-point ones
# (MPI_FLAGS P), at both thread levels, with the short-message size moved
# down and up (MPI_RDMA_MSGSIZE), without single copy (MPI_2BCOPY: a peer of
# the host then sends up to the short size in the envelope), without
# combining for comparison; and across two simulated hosts.  The program's
# arguments are the sizes whose counts it tests on both sides: the
# single-copy threshold (4096) and the short-message size.  Label rdma.
add_executable(coll_rdma coll_rdma.c)
target_link_libraries(coll_rdma PRIVATE mtvxmpi)

# coll_rdma_job(name np "environment" timeout sizes...)
function(coll_rdma_job name np env timeout)
  job_test(coll_rdma_${name} ${np} "--ic;ibal;--rdma-local" 0
    "coll rdma: [0-9]+ reductions on ${np} ranks ok" "" ${timeout} $<TARGET_FILE:coll_rdma> ${ARGN})
  set_tests_properties(job.coll_rdma_${name} PROPERTIES LABELS rdma ENVIRONMENT "${env}")
endfunction()

set(COMBINE "VXMP_REDUCE_OP_FUNC=1")
coll_rdma_job(combine 4 "${COMBINE}" 240 4096 16384)
coll_rdma_job(combine_single 3 "${COMBINE};MPI_MT_FLAGS=single" 240 4096 16384)
coll_rdma_job(combine_pt2pt 4 "${COMBINE};MPI_FLAGS=P" 240 4096 16384)
coll_rdma_job(combine_pt2pt_single 3 "${COMBINE};MPI_FLAGS=P;MPI_MT_FLAGS=single" 240 4096)
coll_rdma_job(combine_pt2pt_short 3 "${COMBINE};MPI_FLAGS=P;MPI_RDMA_MSGSIZE=1024" 240 1024)
coll_rdma_job(combine_pt2pt_two_copies 3 "${COMBINE};MPI_FLAGS=P;MPI_2BCOPY=1" 240 16384)
coll_rdma_job(combine_pt2pt_large 3
  "${COMBINE};MPI_FLAGS=P;MPI_P2PCNTL=131072;MPI_RDMA_MSGSIZE=98304" 240 98304)
coll_rdma_job(separate_pt2pt 3 "MPI_FLAGS=P" 240 4096 16384)
# Each envelope mode: RDMA writes into per-peer slots, send/receive into
# per-peer slots, the shared receive queue (envelopes may stay in their slot
# until a receive takes them).
foreach(mode RDMA SNDRCV SRQ)
  string(TOLOWER ${mode} m)
  coll_rdma_job(combine_pt2pt_${m} 3 "${COMBINE};MPI_FLAGS=P;VXMPI_USE_${mode}=1" 240 4096)
endforeach()

# Two simulated hosts of two ranks each (shared memory within a host, the
# device between them): the hosts' partial results are combined as they
# arrive.  Skipped (77) where network namespaces cannot be made.
function(coll_rdma_hosts_job name env timeout)
  add_test(NAME hosts.coll_rdma_${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/netns.sh 2 $<TARGET_FILE:mpirun> -np 4 -hosts @HOSTS@
            --rsh "ip netns exec" $<TARGET_FILE:coll_rdma> ${ARGN})
  set_tests_properties(hosts.coll_rdma_${name} PROPERTIES TIMEOUT ${timeout} SKIP_RETURN_CODE 77
    LABELS "hosts;rdma"
    ENVIRONMENT "MPI_ROOT=${CMAKE_BINARY_DIR};MPIRUN_JOBID=h${JOB_PREFIX}-coll-rdma-${name};EXPECT_STATUS=0;EXPECT_OUT=reductions on 4 ranks ok;${env}")
  job_row(hosts.coll_rdma_${name} 4)
endfunction()
coll_rdma_hosts_job(combine "${COMBINE}" 240 4096 16384)
coll_rdma_hosts_job(combine_pt2pt "${COMBINE};MPI_FLAGS=P" 240 4096 16384)
coll_rdma_hosts_job(combine_single "${COMBINE};MPI_MT_FLAGS=single" 240 4096 16384)

# The collective programs of the other tables with combining on: the
# point-to-point algorithms called directly (every type and operator they
# take), the intercommunicator collectives and the case table.
function(coll_rdma_prog_job name np env timeout)
  job_test(coll_rdma_${name} ${np} "--ic;ibal;--rdma-local" 0 "" "" ${timeout} ${ARGN})
  set_tests_properties(job.coll_rdma_${name} PROPERTIES LABELS rdma ENVIRONMENT "${env}")
endfunction()
coll_rdma_prog_job(pt2pt_algos 4 "${COMBINE}" 120 $<TARGET_FILE:pt2pt_algos> all)
if(TARGET inter_coll AND TARGET coll_table)
  coll_rdma_prog_job(inter_2_p 4 "${COMBINE};MPI_FLAGS=P" 120 $<TARGET_FILE:inter_coll> 2)
  coll_rdma_prog_job(table_p 3 "${COMBINE};MPI_FLAGS=P" 240 $<TARGET_FILE:coll_table> quick)
endif()

# Over the MX device (its own matching, no envelope slots) nothing is
# combined in the transport, with the setting on or not.
job_test(coll_rdma_mx_pt2pt 3 "--ic;mx;--rdma-local" 0 "coll rdma: [0-9]+ reductions on 3 ranks ok" "" 240
  $<TARGET_FILE:coll_rdma> 4096)
set_tests_properties(job.coll_rdma_mx_pt2pt PROPERTIES LABELS "mx;rdma" ENVIRONMENT "${COMBINE};MPI_FLAGS=P")
