# Point-to-point job tests.  Rows: job_row (tests/job_rows.cmake).  With
# P2P_EACH a row runs at thread level 3 (the default) and below it
# (MPI_MT_FLAGS=single):
# the routines have one body at every level, but at level 3 a blocking call
# waits on a request of its own and gives the global lock up between polls,
# and in every transport mode of JOB_MODES (transport_jobs.cmake; the tests of
# the TCP and daemon modes end in _tcp and _daemon and carry the mode as their
# label).  A program exits non-zero on any wrong result.
#
option(VXMPI_P2P_JOBS "Run the point-to-point job tests" ON)
# The rows of buffered sends need the engine to take the space of a buffered
# message from the attached buffer (qvmp_bsend_alloc and qvmp_bsend_free of
# qvmp/bsend.h); until its binding does, they are registered disabled.
option(VXMPI_P2P_BSEND_JOBS "Run the point-to-point job tests of buffered sends" ON)

set(P2P_PROGRAMS p2p_modes p2p_wildcard p2p_order p2p_complete p2p_persist p2p_cancel p2p_bsend
    p2p_sendrecv p2p_trunc p2p_probe p2p_greq p2p_args p2p_queue p2p_onefrag p2p_exchange p2p_giveway p2p_threads
    p2p_waitall p2p_runs p2p_wildmix p2p_threads_mix p2p_repeat)
foreach(prog ${P2P_PROGRAMS})
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()
target_link_libraries(p2p_threads PRIVATE pthread)
target_link_libraries(p2p_threads_mix PRIVATE pthread)

# A point-to-point row runs at both thread levels in every transport mode:
# P2P_EACH before its own words.  The rows of buffered sends are off with
# VXMPI_P2P_BSEND_JOBS.
set(P2P_OFF FALSE)
if(NOT VXMPI_P2P_JOBS)
  set(P2P_OFF TRUE)
endif()
set(P2P_BSEND_OFF ${P2P_OFF})
if(NOT VXMPI_P2P_BSEND_JOBS)
  set(P2P_BSEND_OFF TRUE)
endif()
set(P2P_EACH LEVELS multiple single MODES ${JOB_MODES} PLAIN_SHM DISABLED ${P2P_OFF})
foreach(prog ${P2P_PROGRAMS})
  string(TOUPPER ${prog} PROG)
  set(${PROG} $<TARGET_FILE:${prog}>)
endforeach()

job_row(p2p_modes ${P2P_EACH} NP 2 TIMEOUT 120 CMD ${P2P_MODES} unbuffered)
job_row(p2p_modes_buffered ${P2P_EACH} DISABLED ${P2P_BSEND_OFF} NP 2 TIMEOUT 120 CMD ${P2P_MODES})
job_row(p2p_wildcard_pair ${P2P_EACH} NP 2 CMD ${P2P_WILDCARD})
job_row(p2p_wildcard ${P2P_EACH} NP 4 CMD ${P2P_WILDCARD})
# Every rank sends to and receives from all the others at once, its sends and
# wildcard receives in one array finished by MPI_Waitany, MPI_Waitsome,
# MPI_Testsome and MPI_Testany in turn.
job_row(p2p_wildmix ${P2P_EACH} NP 4 TIMEOUT 120 OUT "p2p_wildmix: 2 rounds ok" CMD ${P2P_WILDMIX})
job_row(p2p_order ${P2P_EACH} NP 2 CMD ${P2P_ORDER})
job_row(p2p_complete ${P2P_EACH} NP 2 CMD ${P2P_COMPLETE})
job_row(p2p_persist ${P2P_EACH} NP 2 CMD ${P2P_PERSIST} unbuffered)
# MPI_Waitall's first pass finishes what is complete already; the rest of
# the array is waited for and finished after it.  The program's generalized
# requests are started and completed by its only thread between its calls,
# so it runs at thread level 3 too.
job_row(p2p_waitall ${P2P_EACH} NP 2 TIMEOUT 60 OUT "p2p_waitall: 18 cases ok" CMD ${P2P_WAITALL})
# Arrays of requests over two communicators and two datatypes, some of them
# to MPI_PROC_NULL, the duplicate and the derived type freed while their
# requests are pending, so that a request holds the last reference: every
# completion routine that ends whole arrays, the objects freed once, after
# their last request (also in the rdma mode, rdma_jobs.cmake).
job_row(p2p_runs ${P2P_EACH} NP 2 TIMEOUT 60 OUT "p2p_runs: 10 rounds ok" CMD ${P2P_RUNS})
job_row(p2p_persist_three ${P2P_EACH} NP 3 CMD ${P2P_PERSIST} unbuffered)
job_row(p2p_persist_buffered ${P2P_EACH} DISABLED ${P2P_BSEND_OFF} NP 2 CMD ${P2P_PERSIST})
job_row(p2p_cancel ${P2P_EACH} NP 2 CMD ${P2P_CANCEL})
# With a third rank the receiver of a cancelled send waits in MPI_Recv for
# that rank, with no receive naming the sender, and has to answer the request
# to cancel all the same.
job_row(p2p_cancel_waiting LEVELS multiple single MODES shm tcp daemon PLAIN_SHM NP 3 TIMEOUT 60
  CMD ${P2P_CANCEL} waiting)
# A queue behind a full mailbox, cut by cancels.  A send cancelled over TCP
# or through the daemon asks its receiver, which this program keeps from
# reading until the cancels are done: the rows run on shared memory only,
# with 16 ring slots, so that every send it cancels still waits in the queue
# (a send already in the mailbox asks the receiver too).
job_row(p2p_queue_cancel LEVELS multiple single NP 3 LABELS shm ENV MPI_SHMEMCNTL=16 CMD ${P2P_QUEUE})
job_row(p2p_bsend ${P2P_EACH} DISABLED ${P2P_BSEND_OFF} NP 2 CMD ${P2P_BSEND})
job_row(p2p_sendrecv ${P2P_EACH} NP 3 CMD ${P2P_SENDRECV})
# Threads of a process in blocking sends of every mode, beside a thread in
# collectives: thread level 3 only.  With one rank a send that waits, waits
# for a receive that another thread of the process posts.
set(P2P_THREADS_ROW MODES ${JOB_MODES} PLAIN_SHM DISABLED ${P2P_OFF} TIMEOUT 120
    OUT "p2p_threads: ok" CMD ${P2P_THREADS})
job_row(p2p_threads NP 2 ${P2P_THREADS_ROW})
job_row(p2p_threads_self NP 1 ${P2P_THREADS_ROW})
# Three threads of each of four ranks: wildcard receives finished by
# MPI_Waitsome and MPI_Testany, synchronous sends watched by MPI_Test alone,
# MPI_Sendrecv_replace and collectives on a duplicate, all at once.
job_row(p2p_threads_mix MODES ${JOB_MODES} PLAIN_SHM DISABLED ${P2P_OFF} NP 4 TIMEOUT 120
  OUT "p2p_threads_mix: 2 rounds ok" CMD ${P2P_THREADS_MIX})
job_row(p2p_sendrecv_alone ${P2P_EACH} NP 1 CMD ${P2P_SENDRECV})
job_row(p2p_trunc ${P2P_EACH} NP 2 CMD ${P2P_TRUNC})
job_row(p2p_probe ${P2P_EACH} NP 2 CMD ${P2P_PROBE})
job_row(p2p_exchange ${P2P_EACH} NP 3 TIMEOUT 120 LINE_COUNT 4 CMD ${P2P_EXCHANGE})
# The generalized-request program calls the implementation entries itself,
# which take no global lock: it runs below thread level 3 only.
job_row(p2p_greq LEVELS single MODES ${JOB_MODES} PLAIN_SHM DISABLED ${P2P_OFF} NP 1 TIMEOUT 30 CMD ${P2P_GREQ})
job_row(p2p_args ${P2P_EACH} NP 2 TIMEOUT 30 CMD ${P2P_ARGS})
# One request named twice in the array of a routine that takes many: the
# copy ends in MPI_ERR_REQUEST (with MPI_ERRORS_ARE_FATAL, the job ends with
# that error), never in a wait for a request the other copy has freed, and
# no handle is left naming a freed request.
foreach(routine waitall testall waitany testany waitsome testsome startall)
  job_row(p2p_repeat_${routine} ${P2P_EACH} NP 2 TIMEOUT 30 OUT "p2p_repeat ${routine}: ok"
    CMD ${P2P_REPEAT} ${routine} return)
endforeach()
foreach(routine waitall testany)
  job_row(p2p_repeat_${routine}_fatal MODES ${JOB_MODES} PLAIN_SHM DISABLED ${P2P_OFF} NP 2 TIMEOUT 30
    STATUS 19 ERR "Invalid request handle" CMD ${P2P_REPEAT} ${routine} fatal)
endforeach()
job_row(p2p_args_checked ${P2P_EACH} NP 2 ENV MPI_FLAGS=Eon TIMEOUT 30 CMD ${P2P_ARGS} checked)
# No spinning on a mailbox: a blocking receive tests it once, then the engine.
job_row(p2p_order_nospin ${P2P_EACH} NP 2 ENV MPI_FLAGS=y0 CMD ${P2P_ORDER})
job_row(p2p_modes_sync ${P2P_EACH} NP 2 ENV MPI_FLAGS=z TIMEOUT 120 CMD ${P2P_MODES} unbuffered)
# Around one fragment's payload, for two fragment sizes (the program is told
# the size the job runs with).
# Waits whose peer shares their processor give it up: both ranks bind
# themselves to one processor (p2p_giveway.c).
job_row(p2p_giveway LEVELS multiple single LABELS shm NP 2 TIMEOUT 120 LINE_COUNT 5 CMD ${P2P_GIVEWAY})
# Every store a parked shared-memory wait may wait for wakes it: the
# blocking send's direct write and a receiver's rendezvous handle among them
# (p2p_nudge.cpp).
add_executable(p2p_nudge p2p_nudge.cpp)
target_link_libraries(p2p_nudge PRIVATE mtvxmpi_internal)
add_dependencies(p2p_nudge gen_entries)
job_row(p2p_nudge LEVELS multiple single LABELS shm NP 2 TIMEOUT 60 LINE_COUNT 8 CMD $<TARGET_FILE:p2p_nudge>)
# The same with single copy off: the long messages of the cases go through
# the fragments (the receiver's handle of a rendezvous, the fragment's wake).
job_row(p2p_nudge_two_copies LEVELS multiple single LABELS shm NP 2 ENV MPI_2BCOPY=1 TIMEOUT 60 LINE_COUNT 8
  CMD $<TARGET_FILE:p2p_nudge>)
job_row(p2p_onefrag ${P2P_EACH} NP 2 ENV VXMP_FRAGSIZE=16384 TIMEOUT 120 CMD ${P2P_ONEFRAG} 16384)
job_row(p2p_onefrag_64k LEVELS multiple single LABELS shm NP 2 ENV VXMP_FRAGSIZE=65536 TIMEOUT 120
  DISABLED ${P2P_OFF} CMD ${P2P_ONEFRAG} 65536)

# Single copy from 4 KiB up (MPI_P2PCNTL), where by default a send one way
# takes it from 64 KiB and ranks that share processors from 128 KiB: the
# large sizes of these programs are read straight from the sender's buffer.
# Shared memory only, at both thread levels.
set(P2P_SINGLE_COPY LEVELS multiple single LABELS shm ENV MPI_P2PCNTL=4097 DISABLED ${P2P_OFF})
job_row(p2p_modes_single_copy ${P2P_SINGLE_COPY} NP 2 TIMEOUT 120 CMD ${P2P_MODES} unbuffered)
job_row(p2p_order_single_copy ${P2P_SINGLE_COPY} NP 2 CMD ${P2P_ORDER})
job_row(p2p_trunc_single_copy ${P2P_SINGLE_COPY} NP 2 CMD ${P2P_TRUNC})
job_row(p2p_cancel_single_copy ${P2P_SINGLE_COPY} NP 2 CMD ${P2P_CANCEL})
job_row(p2p_probe_single_copy ${P2P_SINGLE_COPY} NP 2 CMD ${P2P_PROBE})
job_row(p2p_exchange_single_copy ${P2P_SINGLE_COPY} NP 2 TIMEOUT 120 LINE_COUNT 4 CMD ${P2P_EXCHANGE})
job_row(p2p_exchange_two_copies LEVELS multiple single LABELS shm ENV MPI_2BCOPY=1 DISABLED ${P2P_OFF} NP 2
  TIMEOUT 120 LINE_COUNT 4 CMD ${P2P_EXCHANGE})
# Single copy off (MPI_2BCOPY): every long message of these programs goes
# through the fragments, as one way from 64 KiB it no longer does by default.
set(P2P_TWO_COPIES LEVELS multiple single LABELS shm ENV MPI_2BCOPY=1 DISABLED ${P2P_OFF})
job_row(p2p_modes_two_copies ${P2P_TWO_COPIES} NP 2 TIMEOUT 120 CMD ${P2P_MODES} unbuffered)
job_row(p2p_order_two_copies ${P2P_TWO_COPIES} NP 2 CMD ${P2P_ORDER})
job_row(p2p_trunc_two_copies ${P2P_TWO_COPIES} NP 2 CMD ${P2P_TRUNC})
job_row(p2p_probe_two_copies ${P2P_TWO_COPIES} NP 2 CMD ${P2P_PROBE})

# Messages past 4 GiB and a receive of 4 doubles meeting INT_MAX of them, in
# every transport mode.  They need gigabytes of memory (the program exits 77,
# a skip, where the machine has too little free), so they run one at a time
# under a lock of their own, beside small jobs.
add_executable(p2p_huge p2p_huge.c)
target_link_libraries(p2p_huge PRIVATE mtvxmpi)
# The rows run one at a time under the big-memory lock, skipped where the
# program finds too little free.  They are the longest of the suite and run
# one after another, so a high COST starts them first, beside the rest,
# rather than last.
set(P2P_HUGE NP 2 LOCK big_memory COST 1000 SKIP "skipped: [^\n]* needs [0-9]+ MiB free" DISABLED ${P2P_OFF}
  CMD $<TARGET_FILE:p2p_huge>)
# The 4 GiB rows take seconds on a quiet machine; on a loaded one first
# touching the receiver's 4 GiB alone took minutes, hence their timeout.
job_row(p2p_huge_big MODES ${JOB_MODES} TIMEOUT 1500 ${P2P_HUGE} huge)
job_row(p2p_trunc_big MODES ${JOB_MODES} TIMEOUT 300 ${P2P_HUGE} trunc)
job_row(p2p_trunc2g_big MODES ${JOB_MODES} TIMEOUT 300 ${P2P_HUGE} trunc2g)
# The RDMA devices (InfiniBand and MX stand-ins) carry messages up to
# 4 GiB - 1 bytes: a truncated receive of 2 GiB keeps 4 doubles and holds
# nothing more; a longer send fails at once, naming its length.
job_row(p2p_trunc2g_big MODES rdma mx TIMEOUT 300 ${P2P_HUGE} trunc2g)
job_row(p2p_huge_big MODES rdma mx TIMEOUT 300 STATUS 16
  ERR "a message of 4294967296 bytes cannot be carried by the RDMA device" ${P2P_HUGE} huge)
job_row(p2p_trunc_big MODES rdma mx TIMEOUT 300 STATUS 1
  ERR "a message of 17179869176 bytes cannot be carried by the RDMA device" ${P2P_HUGE} trunc)
