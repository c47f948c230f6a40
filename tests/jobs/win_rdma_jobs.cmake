# One-sided job tests through the RDMA device: mpirun --ic ibal --rdma-local
# makes the ranks of one host share no memory, so every window whose members
# all reach each other over the device (and the one-sided RDMA flag, on by
# default) is in RDMA key mode: puts and gets are RDMA reads and writes,
# locks are atomics on the target's lock words, accumulates travel as
# messages announced in the target's control area.  Label rdma.
add_executable(win_rdma win_rdma.c)
target_link_libraries(win_rdma PRIVATE mtvxmpi)

set(WIN_RDMA_OPT "--ic;ibal;--rdma-local")

# win_rdma_job(name np timeout program [args...])
function(win_rdma_job name np timeout prog)
  job_test(win_rdma_${name} ${np} "${WIN_RDMA_OPT}" 0 "${prog} [a-z]*: ok" "" ${timeout}
    $<TARGET_FILE:${prog}> ${ARGN})
  set_tests_properties(job.win_rdma_${name} PROPERTIES LABELS "rdma;win")
endfunction()

# The one-sided programs of win_jobs.cmake.
win_rdma_job(rma_names_2 2 60 win_rma names)
win_rdma_job(rma_fence_2 2 120 win_rma fence)
win_rdma_job(rma_fence_5 5 120 win_rma fence)
win_rdma_job(rma_acc_3 3 120 win_rma acc)
win_rdma_job(rma_acc_4 4 120 win_rma acc)
win_rdma_job(rma_pscw_4 4 60 win_rma pscw)
win_rdma_job(rma_pscw_5 5 60 win_rma pscw)
win_rdma_job(rma_empty_3 3 60 win_rma empty)
# Windows over heap memory, every size class of the transfer engine,
# strided targets, counters under exclusive and shared locks, concurrent
# strided accumulates under fence and post/start/complete/wait.
win_rdma_job(sizes_3 3 120 win_rdma sizes)
win_rdma_job(strided_3 3 120 win_rdma strided)
win_rdma_job(counter_2 2 120 win_rdma counter)
win_rdma_job(counter_5 5 120 win_rdma counter)
win_rdma_job(edges_4 4 60 win_rdma edges)
# Shared-lock holders at once: accumulates into a dense strided target and
# puts into the gaps between its blocks.
win_rdma_job(mix_3 3 120 win_rdma mix)
win_rdma_job(mix_5 5 120 win_rdma mix)
win_rdma_job(acc_4 4 120 win_rdma acc)
win_rdma_job(all_6 6 180 win_rdma all)
# Without the device's atomics (MPI_RDMA_NOATOMIC) the locks are lock objects
# in shared memory and a shared lock is taken exclusively: accumulates of
# holders of shared locks lose no update.
foreach(row "noatomic_acc_4|4|win_rma|acc" "noatomic_all_4|4|win_rdma|all")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 np)
  list(GET row 2 prog)
  list(GET row 3 arg)
  win_rdma_job(${name} ${np} 180 ${prog} ${arg})
  set_tests_properties(job.win_rdma_${name} PROPERTIES ENVIRONMENT "MPI_RDMA_NOATOMIC=1")
endforeach()
