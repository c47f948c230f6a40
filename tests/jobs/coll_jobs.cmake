# Collective job tests.  coll_table checks every collective element by
# element over a table of (operator, type, count, root, in place) cases;
# coll_args checks bad input and the single-process and zero-size roads.
# Rows: job_row (tests/job_rows.cmake); COLL_ROW gives the label coll and
# turns a row off with VXMPI_COLL_JOBS.
option(VXMPI_COLL_JOBS "Run the collective job tests" ON)

foreach(prog coll_table coll_args coll_empty coll_finish coll_lines coll_shared coll_threads coll_reduce_mix)
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()
target_link_libraries(coll_threads PRIVATE pthread)

set(COLL_OFF FALSE)
if(NOT VXMPI_COLL_JOBS)
  set(COLL_OFF TRUE)
endif()
set(COLL_ROW LABELS coll DISABLED ${COLL_OFF})
foreach(prog coll_table coll_args coll_empty coll_finish coll_lines coll_shared coll_threads coll_reduce_mix)
  string(TOUPPER ${prog} PROG)
  set(${PROG} $<TARGET_FILE:${prog}>)
endforeach()

# Every rank count of the table on shared memory.
foreach(np 1 2 3)
  job_row(coll_table_${np} ${COLL_ROW} NP ${np} TIMEOUT 240 CMD ${COLL_TABLE})
endforeach()
job_row(coll_table_4 ${COLL_ROW} NP 4 TIMEOUT 240 CMD ${COLL_TABLE} quick)
# Eight ranks: the bad-input program (the table's element-by-element run of
# eight ranks, "coll_table tiny", outlasts the job limit on a loaded machine).
job_row(coll_args_8 ${COLL_ROW} NP 8 TIMEOUT 120 CMD ${COLL_ARGS})
# Below thread level 3, and in the two other transport modes.
job_row(coll_table_single ${COLL_ROW} NP 3 ENV MPI_MT_FLAGS=single TIMEOUT 240 CMD ${COLL_TABLE} quick)
job_row(coll_table_tcp ${COLL_ROW} NP 3 TIMEOUT 240 OPTS ${JOB_MODE_OPT_tcp} CMD ${COLL_TABLE} quick)
job_row(coll_table_daemon ${COLL_ROW} NP 3 TIMEOUT 240 OPTS ${JOB_MODE_OPT_daemon} CMD ${COLL_TABLE} quick)
job_row(coll_table_tcp_4 ${COLL_ROW} NP 4 ENV MPI_MT_FLAGS=single TIMEOUT 240 OPTS ${JOB_MODE_OPT_tcp}
  CMD ${COLL_TABLE} quick)
# A rank whose collective area cannot get its pages at its first use (the
# program refuses them as a full /dev/shm does) roots a broadcast that goes
# through that area, with errors returned: the other ranks, already waiting
# for its post, take the data from messages, and the call succeeds on every
# rank; the next one, with the pages given, goes through the area.  Three
# ranks, the victim rank 0 and rank 1, at both thread levels.
add_executable(coll_area_refused coll_area_refused.c)
target_link_libraries(coll_area_refused PRIVATE mtvxmpi)
foreach(victim 0 1)
  foreach(level multiple single)
    set(level_env)
    if(level STREQUAL "single")
      set(level_env ENV MPI_MT_FLAGS=single)
    endif()
    job_row(coll_area_refused_bcast_${victim}_${level} ${COLL_ROW} LABELS shm NP 3 ${level_env} TIMEOUT 30
      OUT "coll_area_refused bcast: the first call succeeded everywhere.*coll_area_refused bcast: ok"
      CMD $<TARGET_FILE:coll_area_refused> bcast ${victim})
  endforeach()
endforeach()
# The other algorithms that write the area cannot tell the members that
# already wait on it: the victim ends with the error whatever the handler,
# and the launcher ends the job, where before every other rank waited for
# ever.  A reduction whose victim hands up to its parent, the same to the
# root, and the all-to-all.
foreach(case "reduce;1" "reduce;0" "allreduce;1" "alltoall;0")
  list(GET case 0 routine)
  list(GET case 1 victim)
  job_row(coll_area_refused_${routine}_${victim} ${COLL_ROW} LABELS shm NP 3 TIMEOUT 30 STATUS 32
    ERR "no room in /dev/shm for the 65536 bytes of the collective area.*rank ${victim} \\(pid [0-9]+\\) exited with status 32"
    CMD $<TARGET_FILE:coll_area_refused> ${routine} ${victim})
endforeach()
# The ring roads of the reductions (every contiguous commutative reduction
# above 1 byte).
job_row(coll_table_ring ${COLL_ROW} NP 4 ENV MPI_ALLREDUCE_THRESHOLD=1 TIMEOUT 240 CMD ${COLL_TABLE} quick)
# The small allreduce folded by every member from the flag blocks: the
# reduce-and-broadcast result bit for bit, at an even and an odd count of ranks;
# and the broadcast its root posts and leaves, amid the other collectives on
# two communicators.  In each transport mode; past 16 ranks the broadcast
# takes the tree road.
job_row(coll_lines_8 ${COLL_ROW} NP 8 TIMEOUT 120 CMD ${COLL_LINES} 50)
job_row(coll_lines_5 ${COLL_ROW} NP 5 LEVELS multiple single TIMEOUT 120 CMD ${COLL_LINES})
job_row(coll_lines_3 ${COLL_ROW} NP 3 MODES tcp daemon TIMEOUT 120 CMD ${COLL_LINES} 20)
job_row(coll_lines_17 ${COLL_ROW} NP 17 TIMEOUT 240 CMD ${COLL_LINES} 4)
# The small allreduce of ranks that share processors (all on processor 0),
# left to the last member to arrive: against a serial reference, at thread
# levels 3 and 1, at an odd count, sixteen and past thirty-two ranks.
job_row(coll_shared_5 ${COLL_ROW} NP 5 WRAPPER taskset -c 0 LEVELS multiple single TIMEOUT 120 CMD ${COLL_SHARED} 20)
job_row(coll_shared_16 ${COLL_ROW} NP 16 WRAPPER taskset -c 0 TIMEOUT 240 CMD ${COLL_SHARED} 6)
job_row(coll_shared_33 ${COLL_ROW} NP 33 WRAPPER taskset -c 0 TIMEOUT 300 CMD ${COLL_SHARED} 2)
# The broadcast posted eight calls deep where the ranks share processors, and
# the allreduce left to the last member against the reduce and broadcast.
job_row(coll_lines_shared_6 ${COLL_ROW} NP 6 WRAPPER taskset -c 0 LEVELS multiple single TIMEOUT 120
  CMD ${COLL_LINES} 40)
job_row(coll_lines_shared_16 ${COLL_ROW} NP 16 WRAPPER taskset -c 0 TIMEOUT 240 CMD ${COLL_LINES} 12)
# Reduces back to back with changing roots, sizes and operators, amid the
# other collectives on two communicators, checked once a chain is done: at
# both thread levels, on as many processors as ranks and all on processor 0,
# and across the transport modes.
# Two ranks have a processor each even on a two-processor machine, so the
# small calls take the road through the flag blocks' line slots there too.
job_row(coll_reduce_mix_2 ${COLL_ROW} NP 2 LEVELS multiple single TIMEOUT 120 CMD ${COLL_REDUCE_MIX} 40)
job_row(coll_reduce_mix_8 ${COLL_ROW} NP 8 LEVELS multiple single TIMEOUT 240 CMD ${COLL_REDUCE_MIX} 12)
job_row(coll_reduce_mix_shared_5 ${COLL_ROW} NP 5 WRAPPER taskset -c 0 LEVELS multiple single TIMEOUT 240
  CMD ${COLL_REDUCE_MIX} 8)
job_row(coll_reduce_mix_3 ${COLL_ROW} NP 3 MODES tcp daemon TIMEOUT 180 CMD ${COLL_REDUCE_MIX} 6)
# Three threads of every process in collectives at once, each on its own
# communicator (a duplicate, a split, the world reversed): every result
# checked; also all on processor 0, and in the other transport modes.
job_row(coll_threads_4 ${COLL_ROW} NP 4 TIMEOUT 180 CMD ${COLL_THREADS} 20)
job_row(coll_threads_shared_4 ${COLL_ROW} NP 4 WRAPPER taskset -c 0 TIMEOUT 240 CMD ${COLL_THREADS} 4)
job_row(coll_threads_3 ${COLL_ROW} NP 3 MODES tcp daemon TIMEOUT 180 CMD ${COLL_THREADS} 4)
# Bad input gives the error class, never a crash; with checking on and off.
job_row(coll_args_1 ${COLL_ROW} NP 1 CMD ${COLL_ARGS})
job_row(coll_args ${COLL_ROW} NP 3 CMD ${COLL_ARGS})
job_row(coll_args_checked ${COLL_ROW} NP 3 ENV MPI_FLAGS=Eon CMD ${COLL_ARGS})
job_row(coll_args_single ${COLL_ROW} NP 2 ENV MPI_MT_FLAGS=single CMD ${COLL_ARGS})
# The collective benchmark as a short smoke pass (its figures are for bench/).
if(TARGET coll_bench)
  job_row(coll_bench_smoke NP 3 OUT "# Vantrel MPI All-to-All.*65536 " TIMEOUT 120 LABELS coll
    CMD $<TARGET_FILE:coll_bench> smoke)
endif()
if(TARGET loaded)
  job_row(loaded_smoke NP 4 OUT "steps 3 order 24 ranks 4: wall" TIMEOUT 120 LABELS coll
    CMD $<TARGET_FILE:loaded> -s 3 -m 24)
endif()
# MPI_Init's check of the processes' images runs an allgather when RMS_RANK
# or MPI_RANK_IC is set; MPI_FINALIZE_MODE=2 ends with the built-in barrier.
job_row(coll_init_feature_check ${COLL_ROW} NP 3 ENV RMS_RANK=0 CMD ${COLL_ARGS})
job_row(coll_finalize_tree ${COLL_ROW} NP 3 ENV MPI_FINALIZE_MODE=2 CMD ${COLL_ARGS})
job_row(coll_finalize_tree_daemon ${COLL_ROW} NP 3 ENV MPI_FINALIZE_MODE=2 OPTS ${JOB_MODE_OPT_daemon}
  CMD ${COLL_ARGS})
job_row(coll_args_daemon ${COLL_ROW} NP 3 OPTS ${JOB_MODE_OPT_daemon} CMD ${COLL_ARGS})
# Empty blocks described as 0 x MPI_INT on one rank and as a type of no ints
# on another, every alltoall form, in place and not: at 2, 3 and 4 ranks in
# each transport mode, and over the point-to-point algorithms.
job_row(coll_empty_2_shm ${COLL_ROW} NP 2 CMD ${COLL_EMPTY})
job_row(coll_empty_2_tcp ${COLL_ROW} NP 2 OPTS ${JOB_MODE_OPT_tcp} CMD ${COLL_EMPTY})
job_row(coll_empty_2_daemon ${COLL_ROW} NP 2 OPTS ${JOB_MODE_OPT_daemon} CMD ${COLL_EMPTY})
job_row(coll_empty_2_pt2pt ${COLL_ROW} NP 2 ENV MPI_FLAGS=P CMD ${COLL_EMPTY})
job_row(coll_empty_3_shm ${COLL_ROW} NP 3 CMD ${COLL_EMPTY})
job_row(coll_empty_3_tcp ${COLL_ROW} NP 3 OPTS ${JOB_MODE_OPT_tcp} CMD ${COLL_EMPTY})
job_row(coll_empty_3_daemon ${COLL_ROW} NP 3 OPTS ${JOB_MODE_OPT_daemon} CMD ${COLL_EMPTY})
job_row(coll_empty_3_pt2pt ${COLL_ROW} NP 3 ENV MPI_FLAGS=P CMD ${COLL_EMPTY})
job_row(coll_empty_4_shm ${COLL_ROW} NP 4 CMD ${COLL_EMPTY})
job_row(coll_empty_4_tcp ${COLL_ROW} NP 4 OPTS ${JOB_MODE_OPT_tcp} CMD ${COLL_EMPTY})
job_row(coll_empty_4_daemon ${COLL_ROW} NP 4 OPTS ${JOB_MODE_OPT_daemon} CMD ${COLL_EMPTY})
job_row(coll_empty_4_pt2pt ${COLL_ROW} NP 4 ENV MPI_FLAGS=P CMD ${COLL_EMPTY})
# Every collective on the world, a split and a dup, messages above the RDMA
# short size, then the frees and the finalize: in each transport mode and
# over the InfiniBand device on one host (the two-host rows are in
# tests/hosts).
job_row(coll_finish MODES ${JOB_MODES} rdma NP 4 OUT "coll_finish: 4 ranks ok" TIMEOUT 120 LABELS coll
  CMD ${COLL_FINISH} 5000)
