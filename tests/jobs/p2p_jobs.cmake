# Point-to-point job tests.  Each row: test name, program, ranks, environment
# (a ;-list, quoted), timeout in seconds, then the program's arguments.  Every
# row runs at thread level 3 (the default) and below it (MPI_MT_FLAGS=single),
# since the two levels take different roads through the blocking routines,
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
    p2p_sendrecv p2p_trunc p2p_probe p2p_greq p2p_args p2p_queue)
foreach(prog ${P2P_PROGRAMS})
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

# One row at one thread level, "multiple" (the default) or "single", in every
# transport mode.
function(p2p_job_at level name prog np env timeout)
  set(run_env ${env})
  if(level STREQUAL single)
    list(APPEND run_env MPI_MT_FLAGS=single)
  endif()
  foreach(mode ${JOB_MODES})
    set(test p2p_${name}_${level})
    if(NOT mode STREQUAL "shm")
      set(test ${test}_${mode})
    endif()
    job_test(${test} ${np} "${JOB_MODE_OPT_${mode}}" 0 "" "" ${timeout} $<TARGET_FILE:${prog}> ${ARGN})
    set_tests_properties(job.${test} PROPERTIES LABELS "${mode}")
    if(run_env)
      set_tests_properties(job.${test} PROPERTIES ENVIRONMENT "${run_env}")
    endif()
    if(NOT VXMPI_P2P_JOBS OR (name MATCHES "^bsend|buffered" AND NOT VXMPI_P2P_BSEND_JOBS))
      set_tests_properties(job.${test} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

function(p2p_job name prog np env timeout)
  foreach(level multiple single)
    p2p_job_at(${level} ${name} ${prog} ${np} "${env}" ${timeout} ${ARGN})
  endforeach()
endfunction()

p2p_job(modes p2p_modes 2 "" 120 unbuffered)
p2p_job(modes_buffered p2p_modes 2 "" 120)
p2p_job(wildcard_pair p2p_wildcard 2 "" 60)
p2p_job(wildcard p2p_wildcard 4 "" 60)
p2p_job(order p2p_order 2 "" 60)
p2p_job(complete p2p_complete 2 "" 60)
p2p_job(persist p2p_persist 2 "" 60 unbuffered)
p2p_job(persist_three p2p_persist 3 "" 60 unbuffered)
p2p_job(persist_buffered p2p_persist 2 "" 60)
p2p_job(cancel p2p_cancel 2 "" 60)
# A queue behind a full mailbox, cut by cancels.  A send cancelled over TCP
# or through the daemon asks its receiver, which this program keeps from
# reading until the cancels are done: the rows run on shared memory only.
foreach(level multiple single)
  set(test p2p_queue_cancel_${level})
  job_test(${test} 3 "${JOB_MODE_OPT_shm}" 0 "" "" 60 $<TARGET_FILE:p2p_queue>)
  set_tests_properties(job.${test} PROPERTIES LABELS "shm")
  if(level STREQUAL single)
    set_tests_properties(job.${test} PROPERTIES ENVIRONMENT "MPI_MT_FLAGS=single")
  endif()
endforeach()
p2p_job(bsend p2p_bsend 2 "" 60)
p2p_job(sendrecv p2p_sendrecv 3 "" 60)
p2p_job(sendrecv_alone p2p_sendrecv 1 "" 60)
p2p_job(trunc p2p_trunc 2 "" 60)
p2p_job(probe p2p_probe 2 "" 60)
# The generalized-request program calls the implementation entries itself,
# which take no global lock: it runs below thread level 3 only.
p2p_job_at(single greq p2p_greq 1 "" 30)
p2p_job(args p2p_args 2 "" 30)
p2p_job(args_checked p2p_args 2 "MPI_FLAGS=Eon" 30 checked)
# No spinning on a mailbox: a blocking receive tests it once, then the engine.
p2p_job(order_nospin p2p_order 2 "MPI_FLAGS=y0" 60)
p2p_job(modes_sync p2p_modes 2 "MPI_FLAGS=z" 120 unbuffered)

# Single copy from 4 KiB up (MPI_P2PCNTL), which by default only ranks that
# share processors take: the large sizes of these programs are read straight
# from the sender's buffer.  Shared memory only, at both thread levels.
function(p2p_single_copy_job name prog np timeout)
  foreach(level multiple single)
    set(test p2p_${name}_single_copy_${level})
    set(run_env MPI_P2PCNTL=4097)
    if(level STREQUAL single)
      list(APPEND run_env MPI_MT_FLAGS=single)
    endif()
    job_test(${test} ${np} "" 0 "" "" ${timeout} $<TARGET_FILE:${prog}> ${ARGN})
    set_tests_properties(job.${test} PROPERTIES LABELS shm ENVIRONMENT "${run_env}")
    if(NOT VXMPI_P2P_JOBS)
      set_tests_properties(job.${test} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()
p2p_single_copy_job(modes p2p_modes 2 120 unbuffered)
p2p_single_copy_job(order p2p_order 2 60)
p2p_single_copy_job(trunc p2p_trunc 2 60)
p2p_single_copy_job(cancel p2p_cancel 2 60)
p2p_single_copy_job(probe p2p_probe 2 60)

# Messages past 4 GiB and a receive of 4 doubles meeting INT_MAX of them, in
# every transport mode.  They need gigabytes of memory (the program exits 77,
# a skip, where the machine has too little free), so they run one at a time
# under a lock of their own, beside small jobs.
add_executable(p2p_huge p2p_huge.c)
target_link_libraries(p2p_huge PRIVATE mtvxmpi)
# p2p_huge_row(what timeout mode "opts" status stderr-regex): one row, alone
# under the big-memory lock, skipped where the program finds too little free.
# These rows are the longest of the suite and run one after another, so a
# high COST starts them first, beside the rest, rather than last.
function(p2p_huge_row what timeout mode opts status err_re)
  set(test p2p_${what}_big_${mode})
  job_test(${test} 2 "${opts}" ${status} "" "${err_re}" ${timeout} $<TARGET_FILE:p2p_huge> ${what})
  set_tests_properties(job.${test} PROPERTIES LABELS "${mode}" RESOURCE_LOCK big_memory COST 1000
    SKIP_REGULAR_EXPRESSION "skipped: [^\n]* needs [0-9]+ MiB free")
  if(NOT VXMPI_P2P_JOBS)
    set_tests_properties(job.${test} PROPERTIES DISABLED TRUE)
  endif()
endfunction()
# The 4 GiB rows take seconds on a quiet machine; on a loaded one first
# touching the receiver's 4 GiB alone took minutes, hence their timeout.
foreach(row "huge;1500" "trunc;300" "trunc2g;300")
  list(GET row 0 what)
  list(GET row 1 timeout)
  foreach(mode ${JOB_MODES})
    p2p_huge_row(${what} ${timeout} ${mode} "${JOB_MODE_OPT_${mode}}" 0 "")
  endforeach()
endforeach()
# The RDMA devices (InfiniBand and MX stand-ins) carry messages up to
# 4 GiB - 1 bytes: a truncated receive of 2 GiB keeps 4 doubles and holds
# nothing more; a longer send fails at once, naming its length.
foreach(dev "rdma;--ic;ibal;--rdma-local" "mx;--ic;mx;--rdma-local")
  list(POP_FRONT dev mode)
  p2p_huge_row(trunc2g 300 ${mode} "${dev}" 0 "")
  p2p_huge_row(huge 300 ${mode} "${dev}" 16 "a message of 4294967296 bytes cannot be carried by the RDMA device")
  p2p_huge_row(trunc 300 ${mode} "${dev}" 1 "a message of 17179869176 bytes cannot be carried by the RDMA device")
endforeach()
