# Job tests over the MX device (the stand-in libmyriexpress.so): mpirun's
# --ic mx with --rdma-local makes every rank of this host an MX peer of the
# others, so the whole road runs on one host.  mx_checks covers what belongs
# to MX (MX_RCACHE, wildcards by match bits, truncation of contiguous and
# strided receives, probe, cancel); the point-to-point, collective and
# communicator programs run over it unchanged (all but p2p_cancel, whose
# uncancelled long sends wait for a receive that the program posts only after
# them: MX never takes a send back and sends long data by rendezvous).  Rows:
# name, ranks, environment (a ;-list), timeout, program, then its arguments.
option(VXMPI_MX_JOBS "Run the job tests over the MX device" ON)

foreach(prog mx_checks mx_leftover)
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

set(MX_OPTS "--ic;mx;--rdma-local")

function(mx_job name np env timeout prog)
  job_test(mx_${name} ${np} "${MX_OPTS}" 0 "" "" ${timeout} $<TARGET_FILE:${prog}> ${ARGN})
  set_tests_properties(job.mx_${name} PROPERTIES LABELS "mx")
  if(env)
    set_tests_properties(job.mx_${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  if(NOT VXMPI_MX_JOBS)
    set_tests_properties(job.mx_${name} PROPERTIES DISABLED TRUE)
  endif()
endfunction()

mx_job(checks_2 2 "" 120 mx_checks 0)
mx_job(checks_4 4 "" 120 mx_checks 0)
mx_job(checks_single 3 "MPI_MT_FLAGS=single" 120 mx_checks 0)
# A value the job sets is left as it is.
mx_job(checks_rcache 2 "MX_RCACHE=1" 120 mx_checks 1)
mx_job(p2p_modes 2 "" 120 p2p_modes unbuffered)
mx_job(p2p_modes_sync 2 "MPI_FLAGS=z" 120 p2p_modes unbuffered)
mx_job(p2p_wildcard 4 "" 60 p2p_wildcard)
mx_job(p2p_order 2 "" 60 p2p_order)
mx_job(p2p_complete 2 "" 60 p2p_complete)
mx_job(p2p_persist 3 "" 60 p2p_persist unbuffered)
mx_job(p2p_sendrecv 3 "" 60 p2p_sendrecv)
mx_job(p2p_trunc 2 "" 60 p2p_trunc)
mx_job(p2p_probe 2 "" 60 p2p_probe)
mx_job(p2p_single 2 "MPI_MT_FLAGS=single" 60 p2p_wildcard)
mx_job(coll_table 3 "MPI_MT_FLAGS=single" 240 coll_table quick)
mx_job(coll_args 3 "" 60 coll_args)
mx_job(comm_split 4 "" 90 comm_split)
mx_job(comm_inter 4 "" 120 comm_inter)
# A receive left pending at MPI_Finalize is cancelled with a warning.
job_test(mx_leftover 2 "${MX_OPTS}" 0 "rank 0 finalized" "left-over receiving request" 60
  $<TARGET_FILE:mx_leftover>)
set_tests_properties(job.mx_leftover PROPERTIES LABELS "mx")
