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

set(COLL_RDMA $<TARGET_FILE:coll_rdma>)
set(COLL_RDMA_ROW OPTS ${JOB_MODE_OPT_rdma} LABELS rdma)
set(COMBINE "VXMP_REDUCE_OP_FUNC=1")
job_row(coll_rdma_combine ${COLL_RDMA_ROW} NP 4 ENV ${COMBINE} TIMEOUT 240
  OUT "coll rdma: [0-9]+ reductions on 4 ranks ok" CMD ${COLL_RDMA} 4096 16384)
job_row(coll_rdma_combine_single ${COLL_RDMA_ROW} NP 3 ENV ${COMBINE} MPI_MT_FLAGS=single TIMEOUT 240
  OUT "coll rdma: [0-9]+ reductions on 3 ranks ok" CMD ${COLL_RDMA} 4096 16384)
job_row(coll_rdma_combine_pt2pt ${COLL_RDMA_ROW} NP 4 ENV ${COMBINE} MPI_FLAGS=P TIMEOUT 240
  OUT "coll rdma: [0-9]+ reductions on 4 ranks ok" CMD ${COLL_RDMA} 4096 16384)
job_row(coll_rdma_combine_pt2pt_single ${COLL_RDMA_ROW} NP 3 ENV ${COMBINE} MPI_FLAGS=P MPI_MT_FLAGS=single
  TIMEOUT 240 OUT "coll rdma: [0-9]+ reductions on 3 ranks ok" CMD ${COLL_RDMA} 4096)
job_row(coll_rdma_combine_pt2pt_short ${COLL_RDMA_ROW} NP 3 ENV ${COMBINE} MPI_FLAGS=P MPI_RDMA_MSGSIZE=1024
  TIMEOUT 240 OUT "coll rdma: [0-9]+ reductions on 3 ranks ok" CMD ${COLL_RDMA} 1024)
job_row(coll_rdma_combine_pt2pt_two_copies ${COLL_RDMA_ROW} NP 3 ENV ${COMBINE} MPI_FLAGS=P MPI_2BCOPY=1 TIMEOUT 240
  OUT "coll rdma: [0-9]+ reductions on 3 ranks ok" CMD ${COLL_RDMA} 16384)
job_row(coll_rdma_combine_pt2pt_large ${COLL_RDMA_ROW} NP 3
  ENV ${COMBINE} MPI_FLAGS=P MPI_P2PCNTL=131072 MPI_RDMA_MSGSIZE=98304 TIMEOUT 240
    OUT "coll rdma: [0-9]+ reductions on 3 ranks ok" CMD ${COLL_RDMA} 98304)
job_row(coll_rdma_separate_pt2pt ${COLL_RDMA_ROW} NP 3 ENV MPI_FLAGS=P TIMEOUT 240
  OUT "coll rdma: [0-9]+ reductions on 3 ranks ok" CMD ${COLL_RDMA} 4096 16384)
# Each envelope mode: RDMA writes into per-peer slots, send/receive into
# per-peer slots, the shared receive queue (envelopes may stay in their slot
# until a receive takes them).
foreach(mode RDMA SNDRCV SRQ)
  string(TOLOWER ${mode} m)
  job_row(coll_rdma_combine_pt2pt_${m} ${COLL_RDMA_ROW} NP 3 ENV ${COMBINE} MPI_FLAGS=P VXMPI_USE_${mode}=1
    TIMEOUT 240 OUT "coll rdma: [0-9]+ reductions on 3 ranks ok" CMD ${COLL_RDMA} 4096)
endforeach()

# Two simulated hosts of two ranks each (shared memory within a host, the
# device between them): the hosts' partial results are combined as they
# arrive.  Skipped (77) where network namespaces cannot be made.
set(COLL_RDMA_HOSTS HOSTS 2 OUT "reductions on 4 ranks ok" LABELS rdma
  CMD $<TARGET_FILE:mpirun> -np 4 -hosts @HOSTS@ --rsh "ip netns exec" ${COLL_RDMA})
job_row(coll_rdma_combine JOBID h${JOB_PREFIX}-coll-rdma-combine ENV ${COMBINE}
  TIMEOUT 240 ${COLL_RDMA_HOSTS} 4096 16384)
job_row(coll_rdma_combine_pt2pt JOBID h${JOB_PREFIX}-coll-rdma-combine_pt2pt ENV ${COMBINE} MPI_FLAGS=P
  TIMEOUT 240 ${COLL_RDMA_HOSTS} 4096 16384)
job_row(coll_rdma_combine_single JOBID h${JOB_PREFIX}-coll-rdma-combine_single ENV ${COMBINE} MPI_MT_FLAGS=single
  TIMEOUT 240 ${COLL_RDMA_HOSTS} 4096 16384)

# The collective programs of the other tables with combining on: the
# point-to-point algorithms called directly (every type and operator they
# take), the intercommunicator collectives and the case table.
job_row(coll_rdma_pt2pt_algos ${COLL_RDMA_ROW} NP 4 ENV ${COMBINE} TIMEOUT 120 CMD $<TARGET_FILE:pt2pt_algos> all)
if(TARGET inter_coll AND TARGET coll_table)
  job_row(coll_rdma_inter_2_p ${COLL_RDMA_ROW} NP 4 ENV ${COMBINE} MPI_FLAGS=P TIMEOUT 120
    CMD $<TARGET_FILE:inter_coll> 2)
  job_row(coll_rdma_table_p ${COLL_RDMA_ROW} NP 3 ENV ${COMBINE} MPI_FLAGS=P TIMEOUT 240
    CMD $<TARGET_FILE:coll_table> quick)
endif()

# Over the MX device (its own matching, no envelope slots) nothing is
# combined in the transport, with the setting on or not.
job_row(coll_rdma_mx_pt2pt NP 3 OPTS ${JOB_MODE_OPT_mx} OUT "coll rdma: [0-9]+ reductions on 3 ranks ok" TIMEOUT 240
  LABELS mx rdma ENV ${COMBINE} MPI_FLAGS=P CMD ${COLL_RDMA} 4096)
