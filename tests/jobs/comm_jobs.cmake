# Communicator-construction job tests: dup and free with attributes, split
# and create, intercommunicators, the lockdown token from two threads and as
# the barrier, and the datatype envelope and contents queries.  Each row: test name, program,
# ranks, environment (a ;-list, quoted), timeout in seconds, then the
# program's arguments; every row runs in every transport mode of JOB_MODES
# (the TCP and daemon rows end in _tcp and _daemon).  A program exits
# non-zero on any wrong result.
set(COMM_PROGRAMS comm_dup comm_split comm_inter comm_lockdown lockdown_barrier lockdown_mix dtype_contents
  comm_threads comm_free_pending)
foreach(prog ${COMM_PROGRAMS})
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()
target_link_libraries(comm_lockdown PRIVATE pthread)
target_link_libraries(lockdown_mix PRIVATE pthread)
target_link_libraries(comm_threads PRIVATE pthread)

function(comm_job name prog np env timeout)
  foreach(mode ${JOB_MODES})
    set(test comm_${name})
    if(NOT mode STREQUAL "shm")
      set(test ${test}_${mode})
    endif()
    job_test(${test} ${np} "${JOB_MODE_OPT_${mode}}" 0 "" "" ${timeout} $<TARGET_FILE:${prog}> ${ARGN})
    set_tests_properties(job.${test} PROPERTIES LABELS "${mode}")
    if(env)
      set_tests_properties(job.${test} PROPERTIES ENVIRONMENT "${env}")
    endif()
  endforeach()
endfunction()

comm_job(dup comm_dup 3 "" 120)
comm_job(dup_alone comm_dup 1 "" 60)
comm_job(dup_single comm_dup 4 "MPI_MT_FLAGS=single" 120)
comm_job(split comm_split 5 "" 90)
comm_job(split_checked comm_split 4 "MPI_FLAGS=Eon" 90 checked)
comm_job(split_single comm_split 3 "MPI_MT_FLAGS=single" 90)
comm_job(inter comm_inter 4 "" 120)
comm_job(inter_odd comm_inter 3 "MPI_MT_FLAGS=single" 120)
comm_job(inter_pair comm_inter 2 "MPI_FLAGS=Eon" 120)
comm_job(lockdown_threads comm_lockdown 3 "" 120)
# The token pass as the barrier: markers written before each MPI_Barrier must
# all exist after it, on the world, a communicator ordered against world
# order, duplicates and an intercommunicator; at the default thread level
# (where the barrier is the token pass alone), under MPI_FLAGS=M below it, and
# at the single level.
comm_job(lockdown_barrier lockdown_barrier 4 "" 120)
comm_job(lockdown_barrier_odd lockdown_barrier 5 "" 120)
comm_job(lockdown_barrier_mix lockdown_barrier 4 "MPI_MT_FLAGS=single;MPI_FLAGS=M" 120)
comm_job(lockdown_barrier_single lockdown_barrier 3 "MPI_MT_FLAGS=single" 120)
# Single- and multi-threaded processes side by side at the default level: a
# process with another thread still waits for every member and takes its turn
# in the global order, a single-threaded one goes ahead (two threads on two
# communicators; threads started after collectives on some ranks only; one
# rank turning multi-threaded between collectives).
comm_job(lockdown_mix_cross lockdown_mix 4 "" 180 cross)
comm_job(lockdown_mix_late lockdown_mix 4 "" 180 late)
comm_job(lockdown_mix_turn lockdown_mix 3 "" 180 turn)
comm_job(dtype_contents dtype_contents 2 "" 60)
comm_job(dtype_contents_checked dtype_contents 1 "MPI_FLAGS=Eon" 60)
# Under MPI_FLAGS=M the implementation entries pass the lockdown token
# themselves below thread level 3 (MPI_Intercomm_create across both groups).
comm_job(dup_mix comm_dup 3 "MPI_MT_FLAGS=single;MPI_FLAGS=M" 120 40)
comm_job(inter_mix comm_inter 4 "MPI_MT_FLAGS=single;MPI_FLAGS=M" 120)
comm_job(inter_mix_level3 comm_inter 3 "MPI_FLAGS=M" 120)
# One row at the largest job size, over shared memory only.
job_test(comm_split_sixteen 16 "" 0 "comm_split: ok" "" 180 $<TARGET_FILE:comm_split>)
set_tests_properties(job.comm_split_sixteen PROPERTIES LABELS "shm")
# Communicators built from several threads at once at the default thread
# level (each thread on a duplicate of its own): duplicates freed in a loop,
# and MPI_Comm_create from four and from eight threads.
comm_job(threads_dup comm_threads 3 "" 120 dup 2)
comm_job(threads_create comm_threads 3 "" 120 create 4)
comm_job(threads_create_eight comm_threads 2 "" 120 create 8)
# MPI_Comm_free with receives still posted: completed and cancelled after it;
# then communicators freed and built again while a slower member may still
# wait on the first one's flags (also at the single level, where nothing at
# the entry of a collective waits for the other members).
comm_job(free_pending comm_free_pending 2 "" 90)
comm_job(free_pending_four comm_free_pending 4 "" 90)
comm_job(free_pending_single comm_free_pending 2 "MPI_MT_FLAGS=single" 90)
