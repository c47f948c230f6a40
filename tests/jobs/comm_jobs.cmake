# Communicator-construction job tests: dup and free with attributes, split
# and create, intercommunicators, the lockdown token from two threads and as
# the barrier, and the datatype envelope and contents queries.  Rows: job_row
# (tests/job_rows.cmake); with COMM_EACH a row runs in every transport mode of
# JOB_MODES (the TCP and daemon tests end in _tcp and _daemon).  A program
# exits non-zero on any wrong result.
set(COMM_PROGRAMS comm_dup comm_split comm_inter comm_lockdown lockdown_barrier lockdown_mix dtype_contents
  comm_threads comm_free_pending comm_free_inside callout attr_reset)
foreach(prog ${COMM_PROGRAMS})
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()
target_link_libraries(comm_lockdown PRIVATE pthread)
target_link_libraries(lockdown_mix PRIVATE pthread)
target_link_libraries(comm_threads PRIVATE pthread)
target_link_libraries(callout PRIVATE pthread)

# COMM_EACH: every transport mode, the tests of shared memory without a suffix.
set(COMM_EACH MODES ${JOB_MODES} PLAIN_SHM)
foreach(prog ${COMM_PROGRAMS})
  string(TOUPPER ${prog} PROG)
  set(${PROG} $<TARGET_FILE:${prog}>)
endforeach()

job_row(comm_dup ${COMM_EACH} NP 3 TIMEOUT 120 CMD ${COMM_DUP})
job_row(comm_dup_alone ${COMM_EACH} NP 1 CMD ${COMM_DUP})
job_row(comm_dup_single ${COMM_EACH} NP 4 ENV MPI_MT_FLAGS=single TIMEOUT 120 CMD ${COMM_DUP})
job_row(comm_split ${COMM_EACH} NP 5 TIMEOUT 90 CMD ${COMM_SPLIT})
job_row(comm_split_checked ${COMM_EACH} NP 4 ENV MPI_FLAGS=Eon TIMEOUT 90 CMD ${COMM_SPLIT} checked)
job_row(comm_split_single ${COMM_EACH} NP 3 ENV MPI_MT_FLAGS=single TIMEOUT 90 CMD ${COMM_SPLIT})
job_row(comm_inter ${COMM_EACH} NP 4 TIMEOUT 120 CMD ${COMM_INTER})
job_row(comm_inter_odd ${COMM_EACH} NP 3 ENV MPI_MT_FLAGS=single TIMEOUT 120 CMD ${COMM_INTER})
job_row(comm_inter_pair ${COMM_EACH} NP 2 ENV MPI_FLAGS=Eon TIMEOUT 120 CMD ${COMM_INTER})
job_row(comm_lockdown_threads ${COMM_EACH} NP 3 TIMEOUT 120 CMD ${COMM_LOCKDOWN})
# The token pass as the barrier: markers written before each MPI_Barrier must
# all exist after it, on the world, a communicator ordered against world
# order, duplicates and an intercommunicator; at the default thread level
# (where the barrier is the token pass alone), under MPI_FLAGS=M below it, and
# at the single level.
job_row(comm_lockdown_barrier ${COMM_EACH} NP 4 TIMEOUT 120 CMD ${LOCKDOWN_BARRIER})
job_row(comm_lockdown_barrier_odd ${COMM_EACH} NP 5 TIMEOUT 120 CMD ${LOCKDOWN_BARRIER})
job_row(comm_lockdown_barrier_mix ${COMM_EACH} NP 4 ENV MPI_MT_FLAGS=single MPI_FLAGS=M TIMEOUT 120
  CMD ${LOCKDOWN_BARRIER})
job_row(comm_lockdown_barrier_single ${COMM_EACH} NP 3 ENV MPI_MT_FLAGS=single TIMEOUT 120 CMD ${LOCKDOWN_BARRIER})
# Ranks sharing one processor: the barrier is then the count of arrivals of
# the small allreduce, after the token pass, under MPI_FLAGS=M and at the
# single level, amid allreduces that take the same count.
job_row(comm_lockdown_barrier_shared NP 5 WRAPPER taskset -c 0 LEVELS multiple single TIMEOUT 120
  CMD ${LOCKDOWN_BARRIER})
job_row(comm_lockdown_barrier_shared_mix NP 4 WRAPPER taskset -c 0 ENV MPI_MT_FLAGS=single MPI_FLAGS=M
  TIMEOUT 120 CMD ${LOCKDOWN_BARRIER})
# Single- and multi-threaded processes side by side at the default level: a
# process with another thread still waits for every member and takes its turn
# in the global order, a single-threaded one goes ahead (two threads on two
# communicators; threads started after collectives on some ranks only; one
# rank turning multi-threaded between collectives).
job_row(comm_lockdown_mix_cross ${COMM_EACH} NP 4 TIMEOUT 180 CMD ${LOCKDOWN_MIX} cross)
job_row(comm_lockdown_mix_late ${COMM_EACH} NP 4 TIMEOUT 180 CMD ${LOCKDOWN_MIX} late)
job_row(comm_lockdown_mix_turn ${COMM_EACH} NP 3 TIMEOUT 180 CMD ${LOCKDOWN_MIX} turn)
job_row(comm_dtype_contents ${COMM_EACH} NP 2 CMD ${DTYPE_CONTENTS})
job_row(comm_dtype_contents_checked ${COMM_EACH} NP 1 ENV MPI_FLAGS=Eon CMD ${DTYPE_CONTENTS})
# Under MPI_FLAGS=M the implementation entries pass the lockdown token
# themselves below thread level 3 (MPI_Intercomm_create across both groups).
job_row(comm_dup_mix ${COMM_EACH} NP 3 ENV MPI_MT_FLAGS=single MPI_FLAGS=M TIMEOUT 120 CMD ${COMM_DUP} 40)
job_row(comm_inter_mix ${COMM_EACH} NP 4 ENV MPI_MT_FLAGS=single MPI_FLAGS=M TIMEOUT 120 CMD ${COMM_INTER})
job_row(comm_inter_mix_level3 ${COMM_EACH} NP 3 ENV MPI_FLAGS=M TIMEOUT 120 CMD ${COMM_INTER})
# One row at the largest job size, over shared memory only.
job_row(comm_split_sixteen NP 16 OUT "comm_split: ok" TIMEOUT 180 LABELS shm CMD ${COMM_SPLIT})
# Communicators built from several threads at once at the default thread
# level (each thread on a duplicate of its own): duplicates freed in a loop,
# and MPI_Comm_create from four and from eight threads.
job_row(comm_threads_dup ${COMM_EACH} NP 3 TIMEOUT 120 CMD ${COMM_THREADS} dup 2)
job_row(comm_threads_create ${COMM_EACH} NP 3 TIMEOUT 120 CMD ${COMM_THREADS} create 4)
job_row(comm_threads_create_eight ${COMM_EACH} NP 2 TIMEOUT 120 CMD ${COMM_THREADS} create 8)
# MPI_Comm_free with receives still posted: completed and cancelled after it;
# then communicators freed and built again while a slower member may still
# wait on the first one's flags (also at the single level, where nothing at
# the entry of a collective waits for the other members).
job_row(comm_free_pending ${COMM_EACH} NP 2 TIMEOUT 90 CMD ${COMM_FREE_PENDING})
job_row(comm_free_pending_four ${COMM_EACH} NP 4 TIMEOUT 90 CMD ${COMM_FREE_PENDING})
job_row(comm_free_pending_single ${COMM_EACH} NP 2 ENV MPI_MT_FLAGS=single TIMEOUT 90 CMD ${COMM_FREE_PENDING})
# MPI_Comm_free made by application code that runs inside another routine (a
# delete callback run by a receive, an error handler, a reduction operator)
# waits for no other member there either.
job_row(comm_free_inside ${COMM_EACH} NP 2 LEVELS multiple single OUT "comm free inside: ok"
  TIMEOUT 90 CMD ${COMM_FREE_INSIDE})
job_row(comm_free_inside_three ${COMM_EACH} NP 3 LEVELS multiple single OUT "comm free inside: ok"
  TIMEOUT 90 CMD ${COMM_FREE_INSIDE})
# Application code called from inside a routine (attribute copy and delete
# callbacks of communicators, datatypes and windows; error handlers): at the
# default thread level a second thread that holds an application lock
# enters the library while the main thread's callback waits for that lock
# (MPI_Info calls, MPI_Iprobe on MPI_COMM_SELF, the free of the running
# callback's keyval or handler; MPI_Finalized during MPI_Finalize); and
# callbacks and handlers that call the library, at both thread levels.
job_row(comm_callout_threads ${COMM_EACH} NP 2 OUT "callout threads: [0-9]+ cases ok" TIMEOUT 90
  CMD ${CALLOUT} threads)
# The same meeting in a delete callback that the application's wait or test
# runs when a pending receive held the last reference of a communicator or
# datatype the program freed (rank 0 receives, rank 1 sends).
job_row(comm_callout_waits ${COMM_EACH} NP 2 OUT "callout waits: [0-9]+ cases ok" TIMEOUT 90
  CMD ${CALLOUT} waits)
job_row(comm_callout_calls ${COMM_EACH} NP 2 LEVELS multiple single OUT "callout calls \\(level [03]\\): ok"
  CMD ${CALLOUT} calls)
# Delete callbacks that set their own attribute again on the object, from a
# set that replaces the value and from the free of a communicator, datatype
# or window: always (the routine stops with an error, the last value set
# stays) and a few times (it ends normally); no value is deleted twice; at
# both thread levels.
job_row(comm_attr_reset ${COMM_EACH} NP 2 LEVELS multiple single OUT "attr reset: [0-9]+ cases ok" CMD ${ATTR_RESET})
