# Waits for other processes that must keep this process's own pending work
# moving: buffered sends still queued when their sender meets its peer in a
# barrier or in the threads' exchanges at the default thread level, and a send
# to itself that nobody receives when the process finalizes.  Each runs in a
# second or less, also on two busy processors; the timeouts only stop a hang.
add_executable(bsend_waits bsend_waits.c)
target_link_libraries(bsend_waits PRIVATE mtvxmpi pthread)
add_executable(finalize_selfsend finalize_selfsend.c)
target_link_libraries(finalize_selfsend PRIVATE mtvxmpi)
set(BSEND_WAITS $<TARGET_FILE:bsend_waits>)
set(FINALIZE_SELFSEND $<TARGET_FILE:finalize_selfsend>)

job_row(bsend_barrier LEVELS multiple single MODES ${JOB_MODES} PLAIN_SHM NP 2 TIMEOUT 120
  OUT "bsend_waits barrier: ok" CMD ${BSEND_WAITS} barrier)
# Two threads a rank, each pairing with the same thread of the other rank.
foreach(case "small;64;bsend" "small;64;ibsend" "small;64;persist" "big;1048576;bsend"
             "big;1048576;ibsend" "big;1048576;persist")
  list(GET case 0 label)
  list(GET case 1 bytes)
  list(GET case 2 kind)
  job_row(bsend_threads_${label}_${kind} MODES ${JOB_MODES} PLAIN_SHM NP 2 TIMEOUT 120
    OUT "bsend_waits threads: ok" CMD ${BSEND_WAITS} threads ${bytes} ${kind})
endforeach()

# A send to itself left unreceived: finalize warns and ends, at every size
# (short, fragmented, large), with the request freed or kept, alone and
# beside another rank doing the same.
foreach(np 1 2)
  foreach(bytes 1024 2048 1048576)
    foreach(req freed kept)
      job_row(finalize_selfsend_${np}_${bytes}_${req} NP ${np} TIMEOUT 60
        OUT "rank 0: finalize_selfsend ${bytes} ${req}: ok"
        ERR "Warning: leftover buffered message: cid=[0-9]+ src=0 tag=5"
        CMD ${FINALIZE_SELFSEND} ${bytes} ${req})
    endforeach()
  endforeach()
endforeach()
