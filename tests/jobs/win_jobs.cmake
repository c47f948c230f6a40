# One-sided job tests.  Every row of WIN_ROWS runs in both modes of the
# table: over shared memory ("shm") and with every other rank reached only
# through the launcher's one-sided service ("daemon").  Rows: name, ranks,
# timeout, then the program's arguments.
option(VXMPI_WIN_JOBS "Run the one-sided job tests" ON)

foreach(prog win_rma win_fail)
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

set(WIN_MODES shm daemon)
function(win_job name np timeout)
  foreach(mode ${WIN_MODES})
    set(test win_${name}_${mode})
    job_test(${test} ${np} "${JOB_MODE_OPT_${mode}}" 0 "win_rma [a-z]*: ok" "" ${timeout}
      $<TARGET_FILE:win_rma> ${ARGN})
    set_tests_properties(job.${test} PROPERTIES LABELS "${mode}")
    if(NOT VXMPI_WIN_JOBS)
      set_tests_properties(job.${test} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

win_job(single 1 60 all)
win_job(names 2 60 names)
win_job(fence_2 2 120 fence)
win_job(fence_5 5 120 fence)
win_job(acc_3 3 120 acc)
win_job(acc_4 4 120 acc)
win_job(counter_4 4 120 counter)
win_job(pscw_4 4 60 pscw)
win_job(pscw_5 5 60 pscw)
# Epochs over MPI_GROUP_EMPTY, with argument checking off and on.
win_job(empty_3 3 60 empty)
win_job(empty_checked_2 2 60 empty)
foreach(mode ${WIN_MODES})
  set_tests_properties(job.win_empty_checked_2_${mode} PROPERTIES ENVIRONMENT "MPI_FLAGS=Eon")
endforeach()
win_job(errors_3 3 60 errors)
# The same with argument checking on.
win_job(errors_checked_3 3 60 errors)
foreach(mode ${WIN_MODES})
  set_tests_properties(job.win_errors_checked_3_${mode} PROPERTIES ENVIRONMENT "MPI_FLAGS=Eon")
endforeach()
win_job(all_6 6 180 all)
# Many ranks, few iterations.
win_job(counter_16 16 240 counter)
# Below thread level 3 the waits and lock spins take the other road.
win_job(all_4_single 4 180 all)
foreach(mode ${WIN_MODES})
  set_tests_properties(job.win_all_4_single_${mode} PROPERTIES ENVIRONMENT "MPI_MT_FLAGS=single")
endforeach()

# Failures that end the job under the fatal handler, with mpirun's status
# and message.
function(win_fail_job name np opts status err_re)
  job_test(win_fail_${name} ${np} "${opts}" ${status} "" "${err_re}" 60 $<TARGET_FILE:win_fail> ${ARGN})
  set_tests_properties(job.win_fail_${name} PROPERTIES LABELS "win")
endfunction()
win_fail_job(alloc_too_big 2 "" 32 "MPI_Alloc_mem: Out of \"special\" \\(shared\\) memory" too-big)
win_fail_job(malloc_base 2 "" 25 "MPI_Win_create: Invalid base address" malloc-base)
# Ranks that share no memory and have no one-sided service: windows are off.
win_fail_job(not_turned_on 2 "--no-shm" 15 "One-Sided Communication is not turned on." none)
win_fail_job(no_epoch 2 "" 31 "MPI_Put: Wrong synchronization of RMA calls" no-epoch)
win_fail_job(past_end 2 "" 12 "MPI_Put: Invalid argument" past-end)
win_fail_job(past_end_daemon 2 "--via-daemon" 12 "MPI_Put: Invalid argument" past-end)
# A rank that dies holding a lock: the job ends naming it, nobody hangs.
win_fail_job(dies_locked 3 "" 3 "rank 1 \\(pid [0-9]+\\) exited with status 3" dies-locked)
win_fail_job(dies_locked_daemon 3 "--via-daemon" 3 "rank 1 \\(pid [0-9]+\\) exited with status 3" dies-locked)

# Malformed requests to the launcher's one-sided service are refused.
add_executable(win_probe win_probe.cpp)
target_link_libraries(win_probe PRIVATE mtvxmpi_internal)
add_dependencies(win_probe gen_entries)
function(win_refused fault why)
  job_test(win_refused_${fault} 2 "--via-daemon" 1 ""
    "request of type 11[47] from rank 0 .*refused: ${why}" 60 $<TARGET_FILE:win_probe> ${fault})
  set_tests_properties(job.win_refused_${fault} PROPERTIES LABELS "daemon")
endfunction()
win_refused(outside "a block lies outside the target's window memory")
win_refused(past-heap "a block lies outside the target's window memory")
win_refused(past-window "a block lies outside the target's window memory")
win_refused(signature "unknown node format")
win_refused(operator "unknown accumulate operator")
win_refused(lock "lock object outside the target's heap")

# MPI_Alloc_mem past the shared heap returns MPI_ERR_NO_MEM and leaves the
# heap usable, over shared memory and the launcher's one-sided service.
add_executable(alloc_mem_fail alloc_mem_fail.c)
target_link_libraries(alloc_mem_fail PRIVATE mtvxmpi)
foreach(mode ${WIN_MODES})
  job_test(alloc_mem_fail_${mode} 3 "${JOB_MODE_OPT_${mode}}" 0 "alloc_mem_fail ok" "" 60
    $<TARGET_FILE:alloc_mem_fail>)
  set_tests_properties(job.alloc_mem_fail_${mode} PROPERTIES LABELS "${mode}" ENVIRONMENT "MPI_SHMEMSIZE=2M")
endforeach()

# Large blocks from the shared heap by default: untouched at start, given
# their pages at allocation, used by point-to-point and one-sided calls;
# MPI_SHMEMSIZE still caps the heap.  With a shm size, the row runs with a
# /dev/shm of that size of its own (skipped where none can be made): the
# default heap then fits the room, a larger MPI_SHMEMSIZE is warned of and an
# allocation past the room is refused, and a segment whose mailboxes alone do
# not fit is refused at start.
add_executable(alloc_mem_big alloc_mem_big.c)
target_link_libraries(alloc_mem_big PRIVATE mtvxmpi)
function(heap_job name shm np opts env status out_re err_re)
  set(JOB_WRAPPER)
  if(shm)
    set(JOB_WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/small_shm.sh ${shm})
  endif()
  job_test(heap_${name} ${np} "${opts}" ${status} "${out_re}" "${err_re}" 240
    $<TARGET_FILE:alloc_mem_big> ${ARGN})
  set_tests_properties(job.heap_${name} PROPERTIES LABELS "win" SKIP_RETURN_CODE 77 ENVIRONMENT "${env}")
endfunction()
heap_job(use_32 "" 32 "" "" 0 "alloc_mem_big use ok" "" use 32)
heap_job(use_daemon_4 "" 4 "--via-daemon" "" 0 "alloc_mem_big use ok" "" use 16)
heap_job(capped "" 2 "" "MPI_SHMEMSIZE=8M" 0 "alloc_mem_big cap ok" "" cap 16)
heap_job(small_shm_fits 64M 4 "" "" 0 "alloc_mem_big use ok" "^$" use 8 fits)
heap_job(small_shm_room 64M 2 "" "MPI_SHMEMSIZE=1G" 0 "alloc_mem_big room ok"
  "mpirun: warning: /dev/shm has [0-9]+ MiB free, but the shared heaps of 2 ranks may use up to 2048 MiB \\(1024 MiB per rank from MPI_SHMEMSIZE\\): MPI_Alloc_mem fails with MPI_ERR_NO_MEM once /dev/shm is full; set a smaller MPI_SHMEMSIZE or make /dev/shm larger" room)
heap_job(small_shm_refused 64M 4 "" "MPI_SHMEMCNTL=16,2048" 1 ""
  "mpirun: /dev/shm has [0-9]+ MiB free, less than the [0-9]+ MiB that the control segment and the mailboxes of 4 ranks need before any heap: free room in /dev/shm or lower MPI_SHMEMCNTL" use 8)
