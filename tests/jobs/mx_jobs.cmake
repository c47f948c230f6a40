# Job tests over the MX device (the stand-in libmyriexpress.so): mpirun's
# --ic mx with --rdma-local makes every rank of this host an MX peer of the
# others, so the whole road runs on one host.  mx_checks covers what belongs
# to MX (MX_RCACHE, wildcards by match bits, truncation of contiguous and
# strided receives, probe, cancel); the point-to-point, collective and
# communicator programs run over it unchanged (all but p2p_cancel, whose
# uncancelled long sends wait for a receive that the program posts only after
# them: MX never takes a send back and sends long data by rendezvous).  Rows:
# job_row (tests/job_rows.cmake) with MX_ROW: the mode's options, the label
# mx, off with VXMPI_MX_JOBS.
option(VXMPI_MX_JOBS "Run the job tests over the MX device" ON)

foreach(prog mx_checks mx_leftover)
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

set(MX_OFF FALSE)
if(NOT VXMPI_MX_JOBS)
  set(MX_OFF TRUE)
endif()
set(MX_ROW OPTS ${JOB_MODE_OPT_mx} LABELS mx DISABLED ${MX_OFF})

job_row(mx_checks_2 ${MX_ROW} NP 2 TIMEOUT 120 CMD $<TARGET_FILE:mx_checks> 0)
job_row(mx_checks_4 ${MX_ROW} NP 4 TIMEOUT 120 CMD $<TARGET_FILE:mx_checks> 0)
job_row(mx_checks_single ${MX_ROW} NP 3 ENV MPI_MT_FLAGS=single TIMEOUT 120 CMD $<TARGET_FILE:mx_checks> 0)
# A value the job sets is left as it is.
job_row(mx_checks_rcache ${MX_ROW} NP 2 ENV MX_RCACHE=1 TIMEOUT 120 CMD $<TARGET_FILE:mx_checks> 1)
job_row(mx_p2p_modes ${MX_ROW} NP 2 TIMEOUT 120 CMD $<TARGET_FILE:p2p_modes> unbuffered)
job_row(mx_p2p_modes_sync ${MX_ROW} NP 2 ENV MPI_FLAGS=z TIMEOUT 120 CMD $<TARGET_FILE:p2p_modes> unbuffered)
job_row(mx_p2p_wildcard ${MX_ROW} NP 4 CMD $<TARGET_FILE:p2p_wildcard>)
job_row(mx_p2p_order ${MX_ROW} NP 2 CMD $<TARGET_FILE:p2p_order>)
job_row(mx_p2p_complete ${MX_ROW} NP 2 CMD $<TARGET_FILE:p2p_complete>)
job_row(mx_p2p_persist ${MX_ROW} NP 3 CMD $<TARGET_FILE:p2p_persist> unbuffered)
job_row(mx_p2p_sendrecv ${MX_ROW} NP 3 CMD $<TARGET_FILE:p2p_sendrecv>)
job_row(mx_p2p_trunc ${MX_ROW} NP 2 CMD $<TARGET_FILE:p2p_trunc>)
job_row(mx_p2p_probe ${MX_ROW} NP 2 CMD $<TARGET_FILE:p2p_probe>)
job_row(mx_p2p_single ${MX_ROW} NP 2 ENV MPI_MT_FLAGS=single CMD $<TARGET_FILE:p2p_wildcard>)
job_row(mx_coll_table ${MX_ROW} NP 3 ENV MPI_MT_FLAGS=single TIMEOUT 240 CMD $<TARGET_FILE:coll_table> quick)
job_row(mx_coll_args ${MX_ROW} NP 3 CMD $<TARGET_FILE:coll_args>)
job_row(mx_comm_split ${MX_ROW} NP 4 TIMEOUT 90 CMD $<TARGET_FILE:comm_split>)
job_row(mx_comm_inter ${MX_ROW} NP 4 TIMEOUT 120 CMD $<TARGET_FILE:comm_inter>)
# A receive left pending at MPI_Finalize is cancelled with a warning.
job_row(mx_leftover NP 2 OPTS ${JOB_MODE_OPT_mx} OUT "rank 0 finalized" ERR "left-over receiving request" LABELS mx
  CMD $<TARGET_FILE:mx_leftover>)
