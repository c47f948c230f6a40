# One-sided job tests through the RDMA device: mpirun --ic ibal --rdma-local
# makes the ranks of one host share no memory, so every window whose members
# all reach each other over the device (and the one-sided RDMA flag, on by
# default) is in RDMA key mode: puts and gets are RDMA reads and writes,
# locks are atomics on the target's lock words, accumulates travel as
# messages announced in the target's control area.  Label rdma.
add_executable(win_rdma win_rdma.c)
target_link_libraries(win_rdma PRIVATE mtvxmpi)

set(WIN_RDMA_ROW OPTS ${JOB_MODE_OPT_rdma} LABELS rdma win)

# The one-sided programs of win_jobs.cmake.
job_row(win_rdma_rma_names_2 ${WIN_RDMA_ROW} NP 2 OUT "win_rma [a-z]*: ok" CMD $<TARGET_FILE:win_rma> names)
job_row(win_rdma_rma_fence_2 ${WIN_RDMA_ROW} NP 2 TIMEOUT 120 OUT "win_rma [a-z]*: ok"
  CMD $<TARGET_FILE:win_rma> fence)
job_row(win_rdma_rma_fence_5 ${WIN_RDMA_ROW} NP 5 TIMEOUT 120 OUT "win_rma [a-z]*: ok"
  CMD $<TARGET_FILE:win_rma> fence)
job_row(win_rdma_rma_acc_3 ${WIN_RDMA_ROW} NP 3 TIMEOUT 120 OUT "win_rma [a-z]*: ok" CMD $<TARGET_FILE:win_rma> acc)
job_row(win_rdma_rma_acc_4 ${WIN_RDMA_ROW} NP 4 TIMEOUT 120 OUT "win_rma [a-z]*: ok" CMD $<TARGET_FILE:win_rma> acc)
job_row(win_rdma_rma_pscw_4 ${WIN_RDMA_ROW} NP 4 OUT "win_rma [a-z]*: ok" CMD $<TARGET_FILE:win_rma> pscw)
job_row(win_rdma_rma_pscw_5 ${WIN_RDMA_ROW} NP 5 OUT "win_rma [a-z]*: ok" CMD $<TARGET_FILE:win_rma> pscw)
job_row(win_rdma_rma_empty_3 ${WIN_RDMA_ROW} NP 3 OUT "win_rma [a-z]*: ok" CMD $<TARGET_FILE:win_rma> empty)
# Windows over heap memory, every size class of the transfer engine,
# strided targets, counters under exclusive and shared locks, concurrent
# strided accumulates under fence and post/start/complete/wait.
job_row(win_rdma_sizes_3 ${WIN_RDMA_ROW} NP 3 TIMEOUT 120 OUT "win_rdma [a-z]*: ok"
  CMD $<TARGET_FILE:win_rdma> sizes)
job_row(win_rdma_strided_3 ${WIN_RDMA_ROW} NP 3 TIMEOUT 120 OUT "win_rdma [a-z]*: ok"
  CMD $<TARGET_FILE:win_rdma> strided)
job_row(win_rdma_counter_2 ${WIN_RDMA_ROW} NP 2 TIMEOUT 120 OUT "win_rdma [a-z]*: ok"
  CMD $<TARGET_FILE:win_rdma> counter)
job_row(win_rdma_counter_5 ${WIN_RDMA_ROW} NP 5 TIMEOUT 120 OUT "win_rdma [a-z]*: ok"
  CMD $<TARGET_FILE:win_rdma> counter)
job_row(win_rdma_edges_4 ${WIN_RDMA_ROW} NP 4 OUT "win_rdma [a-z]*: ok" CMD $<TARGET_FILE:win_rdma> edges)
# Shared-lock holders at once: accumulates into a dense strided target and
# puts into the gaps between its blocks.
job_row(win_rdma_mix_3 ${WIN_RDMA_ROW} NP 3 TIMEOUT 120 OUT "win_rdma [a-z]*: ok" CMD $<TARGET_FILE:win_rdma> mix)
job_row(win_rdma_mix_5 ${WIN_RDMA_ROW} NP 5 TIMEOUT 120 OUT "win_rdma [a-z]*: ok" CMD $<TARGET_FILE:win_rdma> mix)
job_row(win_rdma_acc_4 ${WIN_RDMA_ROW} NP 4 TIMEOUT 120 OUT "win_rdma [a-z]*: ok" CMD $<TARGET_FILE:win_rdma> acc)
job_row(win_rdma_all_6 ${WIN_RDMA_ROW} NP 6 TIMEOUT 180 OUT "win_rdma [a-z]*: ok" CMD $<TARGET_FILE:win_rdma> all)
# Without the device's atomics (MPI_RDMA_NOATOMIC) the locks are lock objects
# in shared memory and a shared lock is taken exclusively: accumulates of
# holders of shared locks lose no update.
job_row(win_rdma_noatomic_acc_4 ${WIN_RDMA_ROW} NP 4 ENV MPI_RDMA_NOATOMIC=1 TIMEOUT 180 OUT "win_rma [a-z]*: ok"
  CMD $<TARGET_FILE:win_rma> acc)
job_row(win_rdma_noatomic_all_4 ${WIN_RDMA_ROW} NP 4 ENV MPI_RDMA_NOATOMIC=1 TIMEOUT 180 OUT "win_rdma [a-z]*: ok"
  CMD $<TARGET_FILE:win_rdma> all)
# MPI_Win_free when one rank's delete callback fails (win_jobs.cmake), with
# the window in RDMA key mode: the unpins come before the deletion.
job_row(win_rdma_free_fail_alone_3 OPTS ${JOB_MODE_OPT_rdma} --no-spawn LABELS rdma win NP 3 LEVELS multiple single
  OUT "win_free_fail alone: ok" CMD $<TARGET_FILE:win_free_fail> alone)
