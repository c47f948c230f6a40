# Collective job tests.  coll_table checks every collective element by
# element over a table of (operator, type, count, root, in place) cases;
# coll_args checks bad input and the single-process and zero-size roads.
# Rows: name, ranks, mpirun options, environment (a ;-list), timeout, then
# the program's arguments.
option(VXMPI_COLL_JOBS "Run the collective job tests" ON)

foreach(prog coll_table coll_args coll_empty coll_finish)
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

function(coll_job name prog np opts env timeout)
  job_test(coll_${name} ${np} "${opts}" 0 "" "" ${timeout} $<TARGET_FILE:${prog}> ${ARGN})
  if(env)
    set_tests_properties(job.coll_${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  set_tests_properties(job.coll_${name} PROPERTIES LABELS "coll")
  if(NOT VXMPI_COLL_JOBS)
    set_tests_properties(job.coll_${name} PROPERTIES DISABLED TRUE)
  endif()
endfunction()

# Every rank count of the table on shared memory.
foreach(np 1 2 3)
  coll_job(table_${np} coll_table ${np} "" "" 240)
endforeach()
coll_job(table_4 coll_table 4 "" "" 240 quick)
# Eight ranks: the bad-input program (the table's element-by-element run of
# eight ranks, "coll_table tiny", outlasts the job limit on a loaded machine).
coll_job(args_8 coll_args 8 "" "" 120)
# Below thread level 3, and in the two other transport modes.
coll_job(table_single coll_table 3 "" "MPI_MT_FLAGS=single" 240 quick)
coll_job(table_tcp coll_table 3 "${JOB_MODE_OPT_tcp}" "" 240 quick)
coll_job(table_daemon coll_table 3 "${JOB_MODE_OPT_daemon}" "" 240 quick)
coll_job(table_tcp_4 coll_table 4 "${JOB_MODE_OPT_tcp}" "MPI_MT_FLAGS=single" 240 quick)
# The ring roads of the reductions (every contiguous commutative reduction
# above 1 byte).
coll_job(table_ring coll_table 4 "" "MPI_ALLREDUCE_THRESHOLD=1" 240 quick)
# Bad input gives the error class, never a crash; with checking on and off.
coll_job(args_1 coll_args 1 "" "" 60)
coll_job(args coll_args 3 "" "" 60)
coll_job(args_checked coll_args 3 "" "MPI_FLAGS=Eon" 60)
coll_job(args_single coll_args 2 "" "MPI_MT_FLAGS=single" 60)
# The collective benchmark as a short smoke pass (its figures are for bench/).
if(TARGET coll_bench)
  job_test(coll_bench_smoke 3 "" 0 "# Vantrel MPI All-to-All.*65536 " "" 120 $<TARGET_FILE:coll_bench> smoke)
  set_tests_properties(job.coll_bench_smoke PROPERTIES LABELS "coll")
endif()
if(TARGET loaded)
  job_test(loaded_smoke 4 "" 0 "steps 3 order 24 ranks 4: wall" "" 120 $<TARGET_FILE:loaded> -s 3 -m 24)
  set_tests_properties(job.loaded_smoke PROPERTIES LABELS "coll")
endif()
# MPI_Init's check of the processes' images runs an allgather when RMS_RANK
# or MPI_RANK_IC is set; MPI_FINALIZE_MODE=2 ends with the built-in barrier.
coll_job(init_feature_check coll_args 3 "" "RMS_RANK=0" 60)
coll_job(finalize_tree coll_args 3 "" "MPI_FINALIZE_MODE=2" 60)
coll_job(finalize_tree_daemon coll_args 3 "${JOB_MODE_OPT_daemon}" "MPI_FINALIZE_MODE=2" 60)
coll_job(args_daemon coll_args 3 "${JOB_MODE_OPT_daemon}" "" 60)
# Empty blocks described as 0 x MPI_INT on one rank and as a type of no ints
# on another, every alltoall form, in place and not: at 2, 3 and 4 ranks in
# each transport mode, and over the point-to-point algorithms.
foreach(np 2 3 4)
  foreach(mode shm tcp daemon)
    coll_job(empty_${np}_${mode} coll_empty ${np} "${JOB_MODE_OPT_${mode}}" "" 60)
  endforeach()
  coll_job(empty_${np}_pt2pt coll_empty ${np} "" "MPI_FLAGS=P" 60)
endforeach()
# Every collective on the world, a split and a dup, messages above the RDMA
# short size, then the frees and the finalize: in each transport mode and
# over the InfiniBand device on one host (the two-host rows are in
# tests/hosts).
foreach(mode ${JOB_MODES} rdma)
  if(mode STREQUAL "rdma")
    set(opts "--ic;ibal;--rdma-local")
  else()
    set(opts "${JOB_MODE_OPT_${mode}}")
  endif()
  job_test(coll_finish_${mode} 4 "${opts}" 0 "coll_finish: 4 ranks ok" "" 120 $<TARGET_FILE:coll_finish> 5000)
  set_tests_properties(job.coll_finish_${mode} PROPERTIES LABELS "coll;${mode}")
endforeach()
