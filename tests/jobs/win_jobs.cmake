# One-sided job tests, rows of job_row (tests/job_rows.cmake).  A row with
# WIN_ROW runs in both modes of WIN_MODES: over shared memory ("shm") and with
# every other rank reached only through the launcher's one-sided service
# ("daemon").
option(VXMPI_WIN_JOBS "Run the one-sided job tests" ON)

foreach(prog win_rma win_fail attr_release win_threads win_free_fail)
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()
target_link_libraries(win_threads PRIVATE pthread)
target_link_libraries(win_free_fail PRIVATE pthread)

set(WIN_MODES shm daemon)
set(WIN_OFF FALSE)
if(NOT VXMPI_WIN_JOBS)
  set(WIN_OFF TRUE)
endif()
set(WIN_ROW MODES ${WIN_MODES} OUT "win_rma [a-z]*: ok" DISABLED ${WIN_OFF})
set(WIN_RMA $<TARGET_FILE:win_rma>)

job_row(win_single ${WIN_ROW} NP 1 CMD ${WIN_RMA} all)
job_row(win_names ${WIN_ROW} NP 2 CMD ${WIN_RMA} names)
job_row(win_fence_2 ${WIN_ROW} NP 2 TIMEOUT 120 CMD ${WIN_RMA} fence)
job_row(win_fence_5 ${WIN_ROW} NP 5 TIMEOUT 120 CMD ${WIN_RMA} fence)
job_row(win_acc_3 ${WIN_ROW} NP 3 TIMEOUT 120 CMD ${WIN_RMA} acc)
job_row(win_acc_4 ${WIN_ROW} NP 4 TIMEOUT 120 CMD ${WIN_RMA} acc)
job_row(win_counter_4 ${WIN_ROW} NP 4 TIMEOUT 120 CMD ${WIN_RMA} counter)
job_row(win_pscw_4 ${WIN_ROW} NP 4 CMD ${WIN_RMA} pscw)
job_row(win_pscw_5 ${WIN_ROW} NP 5 CMD ${WIN_RMA} pscw)
# Epochs over MPI_GROUP_EMPTY, with argument checking off and on.
job_row(win_empty_3 ${WIN_ROW} NP 3 CMD ${WIN_RMA} empty)
job_row(win_empty_checked_2 ${WIN_ROW} NP 2 ENV MPI_FLAGS=Eon CMD ${WIN_RMA} empty)
job_row(win_errors_3 ${WIN_ROW} NP 3 CMD ${WIN_RMA} errors)
# The same with argument checking on.
job_row(win_errors_checked_3 ${WIN_ROW} NP 3 ENV MPI_FLAGS=Eon CMD ${WIN_RMA} errors)
job_row(win_all_6 ${WIN_ROW} NP 6 TIMEOUT 180 CMD ${WIN_RMA} all)
# Many ranks, few iterations.
job_row(win_counter_16 ${WIN_ROW} NP 16 TIMEOUT 240 CMD ${WIN_RMA} counter)
# Below thread level 3 the waits and lock spins take the other road.
job_row(win_all_4_single ${WIN_ROW} NP 4 ENV MPI_MT_FLAGS=single TIMEOUT 180 CMD ${WIN_RMA} all)
# Fence, lock and post/start epochs in one thread while another passes
# messages round the world into wildcard receives (thread level 3).
job_row(win_threads_4 MODES ${WIN_MODES} NP 4 TIMEOUT 120 OUT "win_threads: 5 rounds ok" DISABLED ${WIN_OFF}
  CMD $<TARGET_FILE:win_threads>)

# A window freed from inside one of its attributes' delete callbacks, and
# attributes deleted while it is freed; the same on communicators (which
# need no one-sided service) with argument checking on and off.
job_row(win_attr_release MODES ${WIN_MODES} NP 2 OUT "attr_release win: ok" DISABLED ${WIN_OFF}
  CMD $<TARGET_FILE:attr_release> win)
foreach(check off on)
  job_row(comm_attr_release_${check} NP 2 ENV MPI_FLAGS=E${check} OUT "attr_release comm: ok"
    CMD $<TARGET_FILE:attr_release> comm)
endforeach()
# The same below thread level 3, where no lock is given up around the
# callbacks but their calls are still the application's own.
job_row(win_attr_release_single MODES ${WIN_MODES} NP 2 ENV MPI_MT_FLAGS=single OUT "attr_release win: ok"
  DISABLED ${WIN_OFF} CMD $<TARGET_FILE:attr_release> win)
job_row(comm_attr_release_single NP 2 ENV MPI_MT_FLAGS=single OUT "attr_release comm: ok"
  CMD $<TARGET_FILE:attr_release> comm)

# MPI_Win_free when one rank's delete callback fails, at both thread levels:
# the other ranks' frees succeed and return before the failing rank tries
# again ("alone"), the failing rank's window stays and its second free
# succeeds; and callbacks that call the library.  With --no-spawn the
# window's communicator goes by MPI_Comm_free, otherwise (mpirun's default)
# by the disconnect's release, neither of which waits for the other members
# once the window's barrier has met them.
set(WIN_FREE_FAIL LEVELS multiple single DISABLED ${WIN_OFF} CMD $<TARGET_FILE:win_free_fail>)
foreach(np 2 3)
  job_row(win_free_fail_alone_${np} MODES ${WIN_MODES} NP ${np} OPTS --no-spawn OUT "win_free_fail alone: ok"
    ${WIN_FREE_FAIL} alone)
endforeach()
job_row(win_free_fail_3 MODES ${WIN_MODES} NP 3 OUT "win_free_fail alone: ok" ${WIN_FREE_FAIL} alone)

# Failures that end the job under the fatal handler, with mpirun's status
# and message.
set(WIN_FAIL LABELS win CMD $<TARGET_FILE:win_fail>)
job_row(win_fail_alloc_too_big NP 2 STATUS 32
  ERR "MPI_Alloc_mem: Out of \"special\" \\(shared\\) memory" ${WIN_FAIL} too-big)
job_row(win_fail_malloc_base NP 2 STATUS 25 ERR "MPI_Win_create: Invalid base address" ${WIN_FAIL} malloc-base)
# Ranks that share no memory and have no one-sided service: windows are off.
job_row(win_fail_not_turned_on NP 2 OPTS --no-shm STATUS 15
  ERR "One-Sided Communication is not turned on." ${WIN_FAIL} none)
job_row(win_fail_no_epoch NP 2 STATUS 31 ERR "MPI_Put: Wrong synchronization of RMA calls" ${WIN_FAIL} no-epoch)
job_row(win_fail_past_end NP 2 STATUS 12 ERR "MPI_Put: Invalid argument" ${WIN_FAIL} past-end)
job_row(win_fail_past_end_daemon NP 2 OPTS --via-daemon STATUS 12
  ERR "MPI_Put: Invalid argument" ${WIN_FAIL} past-end)
# A rank that dies holding a lock: the job ends naming it, nobody hangs.
job_row(win_fail_dies_locked NP 3 STATUS 3
  ERR "rank 1 \\(pid [0-9]+\\) exited with status 3" ${WIN_FAIL} dies-locked)
job_row(win_fail_dies_locked_daemon NP 3 OPTS --via-daemon STATUS 3
  ERR "rank 1 \\(pid [0-9]+\\) exited with status 3" ${WIN_FAIL} dies-locked)

# Malformed requests to the launcher's one-sided service are refused.
add_executable(win_probe win_probe.cpp)
target_link_libraries(win_probe PRIVATE mtvxmpi_internal)
add_dependencies(win_probe gen_entries)
set(WIN_REFUSED NP 2 OPTS --via-daemon STATUS 1 LABELS daemon CMD $<TARGET_FILE:win_probe>)
set(refused_err "request of type 11[47] from rank 0 .*refused: ")
job_row(win_refused_outside
  ERR "${refused_err}a block lies outside the target's window memory" ${WIN_REFUSED} outside)
job_row(win_refused_past-heap
  ERR "${refused_err}a block lies outside the target's window memory" ${WIN_REFUSED} past-heap)
job_row(win_refused_past-window
  ERR "${refused_err}a block lies outside the target's window memory" ${WIN_REFUSED} past-window)
job_row(win_refused_signature ERR "${refused_err}unknown node format" ${WIN_REFUSED} signature)
job_row(win_refused_operator ERR "${refused_err}unknown accumulate operator" ${WIN_REFUSED} operator)
job_row(win_refused_lock ERR "${refused_err}lock object outside the target's heap" ${WIN_REFUSED} lock)

# MPI_Alloc_mem past the shared heap returns MPI_ERR_NO_MEM and leaves the
# heap usable, over shared memory and the launcher's one-sided service.
add_executable(alloc_mem_fail alloc_mem_fail.c)
target_link_libraries(alloc_mem_fail PRIVATE mtvxmpi)
job_row(alloc_mem_fail MODES ${WIN_MODES} NP 3 OUT "alloc_mem_fail ok" ENV MPI_SHMEMSIZE=2M
  CMD $<TARGET_FILE:alloc_mem_fail>)

# Large blocks from the shared heap by default: untouched at start, given
# their pages at allocation, used by point-to-point and one-sided calls;
# MPI_SHMEMSIZE still caps the heap.  With a shm size, the row runs with a
# /dev/shm of that size of its own (skipped where none can be made): the
# default heap then fits the room, a larger MPI_SHMEMSIZE is warned of and an
# allocation past the room is refused, and a segment whose mailboxes alone do
# not fit is refused at start.  The collective areas count with the
# mailboxes: 32 ranks with one mailbox slot and 8 fragments of 64 KiB each
# need between 26 and 27 MiB for the segment and the mailboxes, 2 MiB more
# with the areas, so a room of 28 MiB holds the first but not the areas too.
# The fragment size is given: by default it follows the host's second-level
# cache (16 to 64 KiB on x86-64, 4 KiB pages), which moves the need by up to
# 12 MiB.  The row runs as on this host and, through the preload below, as
# on hosts of 256 and 512 KiB caches.
add_executable(alloc_mem_big alloc_mem_big.c)
target_link_libraries(alloc_mem_big PRIVATE mtvxmpi)
set(HEAP_ROW TIMEOUT 240 LABELS win SKIP_CODE 77 CMD $<TARGET_FILE:alloc_mem_big>)
set(SMALL_SHM ${CMAKE_CURRENT_SOURCE_DIR}/small_shm.sh)
# Test-only: preloaded, makes the second-level cache that mpirun and the
# ranks see (and so the default fragment size) TEST_L2_CACHE_BYTES.
add_library(test_l2_cache SHARED test_l2_cache.c)
target_link_libraries(test_l2_cache PRIVATE dl)
set_target_properties(test_l2_cache PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
job_row(heap_use_32 NP 32 OUT "alloc_mem_big use ok" ${HEAP_ROW} use 32)
job_row(heap_use_daemon_4 NP 4 OPTS --via-daemon OUT "alloc_mem_big use ok" ${HEAP_ROW} use 16)
job_row(heap_capped NP 2 ENV MPI_SHMEMSIZE=8M OUT "alloc_mem_big cap ok" ${HEAP_ROW} cap 16)
job_row(heap_small_shm_fits NP 4 WRAPPER ${SMALL_SHM} 64M OUT "alloc_mem_big use ok"
  ERR "^$" ${HEAP_ROW} use 8 fits)
job_row(heap_small_shm_room NP 2 WRAPPER ${SMALL_SHM} 64M ENV MPI_SHMEMSIZE=1G OUT "alloc_mem_big room ok"
  ERR "mpirun: warning: /dev/shm has [0-9]+ MiB free, but the shared heaps of 2 ranks may use up to 2048 MiB \\(1024 MiB per rank from MPI_SHMEMSIZE\\): MPI_Alloc_mem fails with MPI_ERR_NO_MEM once /dev/shm is full; set a smaller MPI_SHMEMSIZE or make /dev/shm larger" ${HEAP_ROW} room)
job_row(heap_small_shm_refused NP 4 WRAPPER ${SMALL_SHM} 64M ENV MPI_SHMEMCNTL=16,2048 STATUS 1
  ERR "mpirun: /dev/shm has [0-9]+ MiB free, less than the [0-9]+ MiB that the control segment, the mailboxes and the collective areas of 4 ranks need at start: free room in /dev/shm or lower MPI_SHMEMCNTL" ${HEAP_ROW} use 8)
# /dev/shm full after the start: the areas' first use ends the process with
# MPI_ERR_NO_MEM (status 32) and a message, never a SIGBUS nor a wait for
# ever; the launcher ends the job.
job_row(heap_small_shm_area_full NP 2 WRAPPER ${SMALL_SHM} 64M ENV MPI_SHMEMSIZE=8M STATUS 32
  ERR "MPI_Alltoall: no room in /dev/shm for the 65536 bytes of the collective area.*rank [01] \\(pid [0-9]+\\) exited with status 32" ${HEAP_ROW} area)
# The same where the kernel cannot populate pages on request (OLD_KERNEL_ENV,
# transport_jobs.cmake).
job_row(heap_small_shm_area_full_old_kernel NP 2 WRAPPER ${SMALL_SHM} 64M ENV MPI_SHMEMSIZE=8M ${OLD_KERNEL_ENV}
  STATUS 32
  ERR "MPI_Alltoall: no room in /dev/shm for the 65536 bytes of the collective area.*rank [01] \\(pid [0-9]+\\) exited with status 32" ${HEAP_ROW} area)
foreach(l2 - 262144 524288)
  set(name heap_small_shm_areas)
  set(l2env)
  if(NOT l2 STREQUAL "-")
    math(EXPR kib "${l2} / 1024")
    set(name ${name}_l2_${kib}k)
    set(l2env LD_PRELOAD=$<TARGET_FILE:test_l2_cache> TEST_L2_CACHE_BYTES=${l2})
    # Under AddressSanitizer the preload comes before its runtime.
    if(VXMPI_ASAN)
      list(APPEND l2env ASAN_OPTIONS=verify_asan_link_order=0)
    endif()
  endif()
  job_row(${name} NP 32 WRAPPER ${SMALL_SHM} 28M ENV MPI_SHMEMCNTL=1,8 VXMP_FRAGSIZE=65536 ${l2env} STATUS 1
    ERR "mpirun: /dev/shm has 28 MiB free, less than the 29 MiB that the control segment, the mailboxes and the collective areas of 32 ranks need at start" ${HEAP_ROW} use 8)
endforeach()
