# Jobs that exercise the transports.  A row with MODES runs once per
# transport mode it is given (JOB_MODES: all of them), with mpirun's option
# JOB_MODE_OPT_<mode>: shared memory, TCP between every pair (--no-shm), and
# every non-shared-memory peer through mpirun's daemon relay (--via-daemon);
# the RDMA devices on one host (rdma_jobs.cmake, mx_jobs.cmake) are modes of
# their own.  The tests carry the mode as their CTest label, so `ctest -L
# tcp` runs one mode.
set(JOB_MODES shm tcp daemon)
set(JOB_MODE_OPT_shm "")
set(JOB_MODE_OPT_tcp "--no-shm")
set(JOB_MODE_OPT_daemon "--via-daemon")
set(JOB_MODE_OPT_rdma "--ic;ibal;--rdma-local")
set(JOB_MODE_OPT_mx "--ic;mx;--rdma-local")

add_executable(flood flood.c)
target_link_libraries(flood PRIVATE mtvxmpi)
add_executable(progress_load progress_load.c)
target_link_libraries(progress_load PRIVATE mtvxmpi pthread)
add_executable(tcp_garbage tcp_garbage.cpp)
target_link_libraries(tcp_garbage PRIVATE mtvxmpi_internal)
add_dependencies(tcp_garbage gen_entries)

# The ring and the all-pairs exchange (tests/jobs/CMakeLists.txt runs them on
# shared memory) over the network transports.
set(NET_MODES tcp daemon)
set(FLOOD $<TARGET_FILE:flood>)
set(PROGRESS $<TARGET_FILE:progress_load>)
job_row(ring MODES ${NET_MODES} NP 4 OUT "rank 0 of 4 on .*: token 6" CMD $<TARGET_FILE:ring>)
# More expected connections than MPI_BIND0THRESH: connections from random
# local ports.
job_row(ring_random_ports_tcp NP 4 OPTS --no-shm OUT "rank 0 of 4 on .*: token 6" LABELS tcp
  ENV MPI_BIND0THRESH=0 CMD $<TARGET_FILE:ring>)
job_row(exchange_2 MODES ${NET_MODES} NP 2 OUT "rank 0 of 2: exchange ok" TIMEOUT 240 CMD $<TARGET_FILE:exchange>)
job_row(exchange_3 MODES ${NET_MODES} NP 3 OUT "rank 0 of 3: exchange ok" TIMEOUT 240 CMD $<TARGET_FILE:exchange>)
job_row(exchange_4 MODES ${NET_MODES} NP 4 OUT "rank 0 of 4: exchange ok" TIMEOUT 240 CMD $<TARGET_FILE:exchange>)
# One rank more than this machine's processors.
job_row(exchange_oversubscribed MODES ${JOB_MODES} NP ${nover} ENV MPI_SHMEMCNTL=2,8 MPI_SHMEMSIZE=128K TIMEOUT 300
  OUT "rank 0 of ${nover}: exchange ok" CMD $<TARGET_FILE:exchange>)
# Floods of unexpected messages: credits and pool slots run out and return.
job_row(flood MODES ${JOB_MODES} NP 2 TIMEOUT 120 OUT "rank 1: flood of 1500 messages: ok" CMD ${FLOOD})
job_row(flood_ring MODES ${JOB_MODES} NP 3 TIMEOUT 120 OUT "rank 2: flood of 1500 messages: ok" CMD ${FLOOD})
# Traffic that must keep moving at thread level 3: a fan-in of 8 senders to
# a receiver of any source, communicators split and freed in a loop, and
# threads of two processes sending to each other (a thread that waits gives
# the global lock up between its polls and lets the threads spinning for it
# have it first).  A few seconds each, also on two busy processors.  The
# threads of the pair and the fan spin for the global lock: beside another
# job on two busy processors they took minutes, so they run alone.
job_row(progress_fanin MODES ${JOB_MODES} NP 9 TIMEOUT 120 OUT "progress_load fanin: ok" CMD ${PROGRESS} fanin 1500)
job_row(progress_split MODES ${JOB_MODES} NP 4 TIMEOUT 120 OUT "progress_load split: ok" CMD ${PROGRESS} split 300)
job_row(progress_pair MODES ${JOB_MODES} NP 2 TIMEOUT 120 OUT "progress_load pair: ok" LOCK jobs
  CMD ${PROGRESS} pair 2000)
job_row(progress_fan MODES ${JOB_MODES} NP 2 TIMEOUT 120 OUT "progress_load fan: ok" LOCK jobs
  CMD ${PROGRESS} fan 2000)
# The benchmark runs in every mode as a short smoke pass (up to 16 KiB, 20
# round trips a size): its figures are for bench/, its data checks count here.
job_row(pingpong MODES ${JOB_MODES} NP 2 TIMEOUT 120 OUT "16384 +[0-9.]+ +[0-9.]+"
  CMD $<TARGET_FILE:pingpong> 16384 20)

# A TCP peer that writes what cannot be a unit, or closes its stream: the
# receiver ends the job naming it.
set(GARBAGE NP 2 OPTS --no-shm STATUS 1 LABELS tcp CMD $<TARGET_FILE:tcp_garbage>)
set(garbage_err "TCP stream of rank 0 \\(pid [0-9]+, socket [0-9]+\\): [^\n]*")
job_row(tcp_garbage_flags ERR "${garbage_err}unknown flag bits" ${GARBAGE} flags)
job_row(tcp_garbage_length ERR "${garbage_err}message length out of range" ${GARBAGE} length)
job_row(tcp_garbage_ack ERR "${garbage_err}acknowledgement names no waiting send" ${GARBAGE} ack)
job_row(tcp_garbage_source ERR "${garbage_err}source rank 1 is not this peer" ${GARBAGE} source)
job_row(tcp_garbage_close ERR "${garbage_err}the peer closed the connection" ${GARBAGE} close)

# Reads of a TCP stream refused for want of socket buffers are retried in
# blocks of VXMPI_WINBUFFIXSIZE bytes (default 65536; option p tells of the
# retry): the messages arrive whole, also when a retry is cut short after its
# first block.  A block size that is refused too ends the job; one of 0 or
# less ends it at the first refusal.
add_executable(tcp_enobufs tcp_enobufs.cpp)
target_link_libraries(tcp_enobufs PRIVATE mtvxmpi_internal)
add_dependencies(tcp_enobufs gen_entries)
set(enobufs_ok "rank 1: 5 of 5 messages whole, [0-9]+ reads refused: ok")
set(ENOBUFS NP 2 OPTS --no-shm LABELS tcp CMD $<TARGET_FILE:tcp_enobufs>)
job_row(tcp_enobufs_blocks OUT "trying smaller blocks \\(4096 bytes\\).*${enobufs_ok}"
  ENV MPI_FLAGS=p VXMPI_WINBUFFIXSIZE=4096 ${ENOBUFS} above 32768)
job_row(tcp_enobufs_default OUT "trying smaller blocks \\(65536 bytes\\).*${enobufs_ok}"
  ENV MPI_FLAGS=p ${ENOBUFS} above 100000)
job_row(tcp_enobufs_partial OUT "hit with smaller buffer - but partial read complete.*${enobufs_ok}"
  ENV MPI_FLAGS=p VXMPI_WINBUFFIXSIZE=4096 ${ENOBUFS} partial 32768)
job_row(tcp_enobufs_block_refused STATUS 1 OUT "Hit recv WSAENOBUFS issue hit with smaller buffer\\.\\.\\.\n"
  ERR "rank 0 .*receive: No buffer space available" ENV MPI_FLAGS=p VXMPI_WINBUFFIXSIZE=40000 ${ENOBUFS} above 32768)
job_row(tcp_enobufs_zero STATUS 1 ERR "Hit recv WSAENOBUFS issue - aborting\n"
  ENV MPI_FLAGS=p VXMPI_WINBUFFIXSIZE=0 ${ENOBUFS} above 32768)
job_row(tcp_enobufs_negative STATUS 1 ERR "Hit recv WSAENOBUFS issue - aborting\n"
  ENV MPI_FLAGS=p VXMPI_WINBUFFIXSIZE=-8 ${ENOBUFS} above 32768)

# A program with functions named like the library's internal helpers: the
# library still calls its own.
add_executable(interpose interpose.c)
target_link_libraries(interpose PRIVATE mtvxmpi)
# Its functions go into its dynamic symbol table, where they would replace
# any library function of the same name that is not local to the library.
set_target_properties(interpose PROPERTIES ENABLE_EXPORTS ON)
job_row(interpose MODES ${JOB_MODES} NP 3 OUT "rank 0 of 3: interpose ok" CMD $<TARGET_FILE:interpose>)

# Strangers connect to the ranks' listening ports during start-up: the ranks
# ignore every connection that does not carry the job's key, silent ones
# included, and start without delay.
add_executable(startup_intruder startup_intruder.cpp)
target_include_directories(startup_intruder PRIVATE ${VXMPI_PRIVATE_INCLUDE_DIRS})
target_link_libraries(startup_intruder PRIVATE mtvxmpi rt)
set(INTRUDER NP 3 OPTS --no-shm OUT "rank 0 of 3: [0-9]+ intruders ignored: ok" LABELS tcp
  CMD $<TARGET_FILE:startup_intruder>)
job_row(startup_intruder_wrongkey ${INTRUDER} wrongkey)
job_row(startup_intruder_silent ${INTRUDER} silent)
job_row(startup_intruder_short ${INTRUDER} short)
job_row(startup_intruder_junk ${INTRUDER} junk)
job_row(startup_intruder_other-address ${INTRUDER} other-address)
job_row(startup_intruder_flood ${INTRUDER} flood)

# Start-up at 16 and 32 ranks on one host: the control segment is backed at
# first touch past its records, and the shared collective areas found through
# the host's tree serve a broadcast and an allreduce.  The program's bound is
# made for 16 ring slots and 32 fragments per rank: the rows set them.
add_executable(startup_segment startup_segment.c)
target_link_libraries(startup_segment PRIVATE mtvxmpi)
set(SEGMENT_OK "segment backed [0-9]+ KiB below [0-9]+ KiB, collectives ok")
job_row(startup_segment_16 NP 16 OUT "rank 0 of 16: ${SEGMENT_OK}" TIMEOUT 120 LABELS shm
  ENV MPI_SHMEMCNTL=16,32 CMD $<TARGET_FILE:startup_segment>)
job_row(startup_segment_32 NP 32 OUT "rank 0 of 32: ${SEGMENT_OK}" TIMEOUT 120 LABELS shm
  ENV MPI_SHMEMCNTL=16,32 CMD $<TARGET_FILE:startup_segment>)

# /dev/shm full after the start (shm_full.c, in a /dev/shm of 64 MiB of the
# job's own: skipped where none can be made).  Every shared page a process
# touches for the first time is backed first: a mailbox's head and ring
# slots, the fragments, the daemon's fragment slots.  Where the job needs a
# page it cannot back, the process that finds no room ends with the "no room
# in /dev/shm" line and MPI_ERR_NO_MEM's status and the launcher ends the job
# with it, never a SIGBUS: the ring of long messages at 3 and 4 ranks, a
# barrier whose finalize meets peers it never met before, and a stream of
# short messages into the mailbox rings.  The line gives the reason as no
# space left on device, also where the kernel answers a page it cannot back
# with EFAULT, never as a bad address.  Over TCP nothing is touched in
# /dev/shm: the job runs to its end.
add_executable(shm_full shm_full.c)
target_link_libraries(shm_full PRIVATE mtvxmpi)
set(SHM_FULL_ROW WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/small_shm.sh 64M TIMEOUT 120 SKIP_CODE 77)
# mpirun may tell of the rank's end before it forwards the rank's last line.
set(SHM_FULL_NO_ROOM "no room in /dev/shm for the [0-9]+ bytes of ")
set(SHM_FULL_ERR "${SHM_FULL_NO_ROOM}.*exited with status 32|exited with status 32.*${SHM_FULL_NO_ROOM}")
set(SHM_FULL_NO_SPACE "${SHM_FULL_NO_ROOM}[^:]*\\(backing its pages: No space left on device\\)")
set(SHM_FULL_NO_SPACE_ERR
  "${SHM_FULL_NO_SPACE}.*exited with status 32|exited with status 32.*${SHM_FULL_NO_SPACE}")
foreach(case "ring3;3;ring;64;4096" "ring4;4;ring;64;4096" "barrier4;4;barrier" "stream4;4;stream")
  list(POP_FRONT case name np)
  job_row(shm_full_${name} MODES shm daemon NP ${np} STATUS 32
    ERR "${SHM_FULL_NO_SPACE_ERR}" FAIL "Bad address" ${SHM_FULL_ROW}
    CMD $<TARGET_FILE:shm_full> ${case})
  list(GET case 0 mode)
  job_row(shm_full_${name}_tcp MODE tcp NP ${np} OUT "shm_full ${mode} ok" ${SHM_FULL_ROW}
    CMD $<TARGET_FILE:shm_full> ${case})
endforeach()

# The same where the kernel cannot populate pages on request (before Linux
# 5.14; old_kernel_populate.c stands in for one in mpirun and the ranks): the
# pages are backed by the other road, as checked, never a SIGBUS.
add_library(old_kernel_populate MODULE old_kernel_populate.c)
set(OLD_KERNEL_ENV LD_PRELOAD=$<TARGET_FILE:old_kernel_populate>)
if(VXMPI_ASAN)
  list(APPEND OLD_KERNEL_ENV ASAN_OPTIONS=verify_asan_link_order=0)
endif()
foreach(case "ring3;3;ring;64;4096" "ring4;4;ring;64;4096" "barrier4;4;barrier" "stream4;4;stream")
  list(POP_FRONT case name np)
  job_row(shm_full_old_kernel_${name} MODES shm daemon NP ${np} STATUS 32 ENV ${OLD_KERNEL_ENV}
    ERR "${SHM_FULL_ERR}" ${SHM_FULL_ROW}
    CMD $<TARGET_FILE:shm_full> ${case})
endforeach()
