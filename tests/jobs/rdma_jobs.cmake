# Jobs over the RDMA transport on one host: mpirun --rdma-local makes the
# ranks of the host share no memory and reach each other through the RDMA
# device (the stand-in InfiniBand library, libibal.so, installed beside the
# MPI library).  The job programs of the other tables run here again in an
# "rdma" transport mode; their tests end in _rdma and carry the label rdma,
# so `ctest -L rdma` runs them all.  Rows across simulated hosts are in
# tests/hosts/CMakeLists.txt.
set(JOB_MODE_OPT_rdma "--ic;ibal;--rdma-local")
set(RDMA_OPT ${JOB_MODE_OPT_rdma})

foreach(prog rdma_sizes rdma_killed rdma_fast rdma_stored)
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

# rdma_job(name np "env" timeout status stdout-regex stderr-regex program [args...])
function(rdma_job name np env timeout status out_re err_re)
  job_test(${name}_rdma ${np} "${RDMA_OPT}" ${status} "${out_re}" "${err_re}" ${timeout} ${ARGN})
  set_tests_properties(job.${name}_rdma PROPERTIES LABELS rdma)
  if(env)
    set_tests_properties(job.${name}_rdma PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

# Every rank reaches every other over the device, and MPI_FLAGS=c names it.
rdma_job(methods 3 "" 60 0 "rank 1 of 3: methods 2 1 2" "" ${PROBE} hello)
rdma_job(protocol 2 "MPI_FLAGS=c" 60 0 " 0 : IBAL.*All Intra-node communication is: IBAL" ""
  $<TARGET_FILE:pingpong> 1024 3)

# The point-to-point programs at both thread levels (p2p_jobs.cmake), in the
# rdma mode only.
set(saved_modes ${JOB_MODES})
set(JOB_MODES rdma)
p2p_job(modes p2p_modes 2 "" 120 unbuffered)
p2p_job(modes_buffered p2p_modes 2 "" 120)
p2p_job(wildcard_pair p2p_wildcard 2 "" 60)
p2p_job(wildcard p2p_wildcard 4 "" 60)
p2p_job(order p2p_order 2 "" 60)
p2p_job(complete p2p_complete 2 "" 60)
p2p_job(persist p2p_persist 2 "" 60 unbuffered)
p2p_job(persist_three p2p_persist 3 "" 60 unbuffered)
p2p_job(cancel p2p_cancel 2 "" 60)
p2p_job(bsend p2p_bsend 2 "" 60)
p2p_job(sendrecv p2p_sendrecv 3 "" 60)
p2p_job(trunc p2p_trunc 2 "" 60)
p2p_job(probe p2p_probe 2 "" 60)
p2p_job(args p2p_args 2 "" 30)
p2p_job(order_nospin p2p_order 2 "MPI_FLAGS=y0" 60)
p2p_job(modes_sync p2p_modes 2 "MPI_FLAGS=z" 120 unbuffered)
# The communicator programs (comm_jobs.cmake).
comm_job(dup comm_dup 3 "" 120)
comm_job(split comm_split 4 "" 90)
comm_job(inter comm_inter 4 "" 120)
comm_job(inter_odd comm_inter 3 "MPI_MT_FLAGS=single" 120)
comm_job(lockdown_threads comm_lockdown 3 "" 120)
comm_job(threads_dup comm_threads 3 "" 120 dup 2)
comm_job(free_pending comm_free_pending 4 "" 90)
comm_job(dtype_contents dtype_contents 2 "" 60)
set(JOB_MODES ${saved_modes})

# The transport programs and the collectives.
rdma_job(ring 4 "" 60 0 "rank 0 of 4 on .*: token 6" "" $<TARGET_FILE:ring>)
foreach(np 2 3 4)
  rdma_job(exchange_${np} ${np} "" 120 0 "rank 0 of ${np}: exchange ok" "" $<TARGET_FILE:exchange>)
endforeach()
rdma_job(flood 2 "" 120 0 "rank 1: flood of 1500 messages: ok" "" $<TARGET_FILE:flood>)
rdma_job(flood_ring 3 "" 120 0 "rank 2: flood of 1500 messages: ok" "" $<TARGET_FILE:flood>)
# Three envelopes per peer: the window and the credits run out all the time.
rdma_job(flood_few_envelopes 3 "MPI_RDMA_NENVELOPE=3" 120 0 "rank 2: flood of 1500 messages: ok" ""
  $<TARGET_FILE:flood>)
# Two envelopes per peer: every consumed slot owes its credit back at once,
# and the finalize must still close every connection cleanly.
foreach(mode RDMA SNDRCV)
  string(TOLOWER ${mode} m)
  rdma_job(flood_two_envelopes_${m} 3 "VXMPI_USE_${mode}=1;MPI_RDMA_NENVELOPE=2" 120 0
    "rank 2: flood of 1500 messages: ok" "" $<TARGET_FILE:flood>)
endforeach()
rdma_job(interpose 3 "" 60 0 "rank 0 of 3: interpose ok" "" $<TARGET_FILE:interpose>)

# The short paths of the blocking and nonblocking sends and receives mixed
# with the engine's requests, at both thread levels, in a window of two
# envelopes, and in the send/receive mode (where only MPI_Isend's path runs);
# and with coalescing off, where every short message takes a slot of its own
# and a sender waits for its peer's credits before the window runs out.
foreach(row "fast|2|" "fast_single|2|MPI_MT_FLAGS=single" "fast_two_envelopes|2|MPI_RDMA_NENVELOPE=2"
        "fast_sndrcv|2|VXMPI_USE_SNDRCV=1" "fast_three|3|MPI_MT_FLAGS=single;MPI_RDMA_NENVELOPE=3"
        "fast_nocoalesce|2|MPI_RDMA_COALESCING=0"
        "fast_nocoalesce_two|3|MPI_RDMA_COALESCING=0;MPI_RDMA_NENVELOPE=2;MPI_MT_FLAGS=single")
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 np)
  list(SUBLIST f 2 -1 env)
  rdma_job(${name} ${np} "${env}" 90 0 "rdma fast paths between ${np} ranks: ok" "" $<TARGET_FILE:rdma_fast>)
endforeach()
rdma_job(flood_nocoalesce 3 "MPI_RDMA_COALESCING=0;MPI_RDMA_NENVELOPE=3" 120 0 "rank 2: flood of 1500 messages: ok"
  "" $<TARGET_FILE:flood>)
rdma_job(modes_nocoalesce 2 "MPI_RDMA_COALESCING=0" 120 0 "" "" $<TARGET_FILE:p2p_modes> unbuffered)
rdma_job(coll_table 3 "" 240 0 "" "" $<TARGET_FILE:coll_table> quick)
rdma_job(coll_table_single 4 "MPI_MT_FLAGS=single" 240 0 "" "" $<TARGET_FILE:coll_table> quick)
rdma_job(coll_args 3 "" 60 0 "" "" $<TARGET_FILE:coll_args>)

# Sizes on both sides of every protocol switch, contiguous and strided,
# expected and unexpected, synchronous, truncated: with the default switches
# (short 16384 bytes, RDMA read from 16384 with the registration cache, 1 MiB
# fragments), with low ones, without RDMA read (the receiver pulls), without
# the registration cache, and between two pairs at once.
rdma_job(sizes 2 "" 120 0 "rdma sizes: 12 sizes between 2 ranks ok" "" $<TARGET_FILE:rdma_sizes>)
rdma_job(sizes_pairs 4 "" 120 0 "rdma sizes: 9 sizes between 4 ranks ok" "" $<TARGET_FILE:rdma_sizes> quick)
rdma_job(sizes_low 2 "MPI_RDMA_MSGSIZE=1024,4096,65536" 120 0 "rdma sizes: 15 sizes between 2 ranks ok" ""
  $<TARGET_FILE:rdma_sizes>)
rdma_job(sizes_noread 2 "MPI_RDMA_READ=0" 120 0 "rdma sizes: 12 sizes" "" $<TARGET_FILE:rdma_sizes>)
rdma_job(sizes_nocache 2 "MPI_NDD=1" 120 0 "rdma sizes: 12 sizes" "" $<TARGET_FILE:rdma_sizes>)

# The other envelope modes: send/receive (slots taken per message from the
# shared pool, sent into receive buffers posted per peer) and the shared
# receive queue (one queue of receive buffers for all peers).
foreach(mode SNDRCV SRQ)
  string(TOLOWER ${mode} m)
  set(menv "VXMPI_USE_${mode}=1")
  rdma_job(${m}_sizes 2 "${menv}" 120 0 "rdma sizes: 12 sizes between 2 ranks ok" "" $<TARGET_FILE:rdma_sizes>)
  rdma_job(${m}_sizes_low 2 "${menv};MPI_RDMA_MSGSIZE=1024,4096,65536" 120 0 "rdma sizes: 15 sizes" ""
    $<TARGET_FILE:rdma_sizes>)
  rdma_job(${m}_modes 2 "${menv}" 120 0 "" "" $<TARGET_FILE:p2p_modes> unbuffered)
  rdma_job(${m}_wildcard 4 "${menv}" 60 0 "" "" $<TARGET_FILE:p2p_wildcard>)
  rdma_job(${m}_probe 2 "${menv}" 60 0 "" "" $<TARGET_FILE:p2p_probe>)
  rdma_job(${m}_trunc 2 "${menv}" 60 0 "" "" $<TARGET_FILE:p2p_trunc>)
  rdma_job(${m}_cancel 2 "${menv}" 60 0 "" "" $<TARGET_FILE:p2p_cancel>)
  rdma_job(${m}_flood_ring 3 "${menv}" 120 0 "rank 2: flood of 1500 messages: ok" "" $<TARGET_FILE:flood>)
  rdma_job(${m}_exchange 4 "${menv}" 120 0 "rank 0 of 4: exchange ok" "" $<TARGET_FILE:exchange>)
  rdma_job(${m}_coll_table 3 "${menv}" 240 0 "" "" $<TARGET_FILE:coll_table> quick)
  rdma_job(${m}_comm_split 4 "${menv}" 90 0 "" "" $<TARGET_FILE:comm_split>)
  rdma_job(${m}_pingpong 2 "${menv}" 120 0 "2097152 +[0-9.]+ +[0-9.]+" "" $<TARGET_FILE:pingpong> 2097152 3)
endforeach()
# Sixteen shared receive buffers for the whole job: the queue runs dry and
# is refilled while a flood is in flight.
rdma_job(srq_few_buffers 3 "VXMPI_USE_SRQ=1;MPI_RDMA_NSRQRECV=16" 120 0 "rank 2: flood of 1500 messages: ok" ""
  $<TARGET_FILE:flood>)

# The benchmark as a short smoke pass past every protocol switch: 3 round
# trips a size up to 2 MiB.
rdma_job(pingpong 2 "" 120 0 "2097152 +[0-9.]+ +[0-9.]+" "" $<TARGET_FILE:pingpong> 2097152 3)

# Settings: bad values are refused with their messages or ignored with a
# warning.
rdma_job(nenvelope_256 2 "MPI_RDMA_NENVELOPE=256" 60 1 ""
  "Less than 256 envelopes supported in rdma mode, current: 256.*Cannot initialize RDMA protocol"
  $<TARGET_FILE:ring>)
rdma_job(nenvelope_255 2 "MPI_RDMA_NENVELOPE=255" 60 0 "token 1" "" $<TARGET_FILE:ring>)
rdma_job(msgsize_bad 2 "MPI_RDMA_MSGSIZE=abc" 60 0 "token 1"
  "WARNING: MPI_RDMA_MSGSIZE set to illegal value abc. Ignoring." $<TARGET_FILE:ring>)
rdma_job(ib_mtu_bad 2 "MPI_IB_MTU=999" 60 1 "" "Wrong MPI_IB_MTU setting.*Can't initialize RDMA device"
  $<TARGET_FILE:ring>)

# Unexpected messages stored while many more pass through every slot of the
# peer, probed, cancelled and received last.  In the send/receive and shared
# receive queue modes stored envelopes point into their slots (up to
# MPI_RDMA_MAXBUFMSG of them, the rest copied); in mode 0 they are copied.
foreach(row "stored|2|" "stored_three|3|MPI_RDMA_NENVELOPE=3"
        "stored_sndrcv|3|VXMPI_USE_SNDRCV=1" "stored_sndrcv_two|2|VXMPI_USE_SNDRCV=1;MPI_RDMA_NENVELOPE=2"
        "stored_sndrcv_cap|3|VXMPI_USE_SNDRCV=1;MPI_RDMA_MAXBUFMSG=5"
        "stored_sndrcv_copied|2|VXMPI_USE_SNDRCV=1;MPI_RDMA_MAXBUFMSG=0"
        "stored_srq|3|VXMPI_USE_SRQ=1" "stored_srq_few|3|VXMPI_USE_SRQ=1;MPI_RDMA_NSRQRECV=16"
        "stored_srq_nocoalesce|2|VXMPI_USE_SRQ=1;MPI_RDMA_COALESCING=0;MPI_MT_FLAGS=single")
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 np)
  list(SUBLIST f 2 -1 env)
  math(EXPR nsend "${np} - 1")
  rdma_job(${name} ${np} "${env}" 120 0 "rdma stored messages from ${nsend} ranks: ok" "" $<TARGET_FILE:rdma_stored>)
endforeach()
# The sender of stored messages killed: the job ends naming it.
foreach(mode SNDRCV SRQ)
  string(TOLOWER ${mode} m)
  rdma_job(stored_killed_${m} 2 "VXMPI_USE_${mode}=1" 60 137 "rank 0 stops"
    "rank 0 \\(pid [0-9]+\\) was killed by signal 9" $<TARGET_FILE:rdma_stored> killed)
endforeach()

# A peer killed in the middle of a long transfer: the job ends naming it.
rdma_job(peer_killed 2 "" 60 137 "rank 1 waiting" "rank 1 \\(pid [0-9]+\\) was killed by signal 9"
  $<TARGET_FILE:rdma_killed>)

# The registration cache.  --cache-stats sets interconnect bit 0x40: every
# rank prints its cache statistics at MPI_Finalize.  A request left over
# under leak checking prints the engine's lists and the cache's state.
set(cache_line "Cache hits: [0-9]+ Cache Misses [0-9]+.*Cache ageouts \\(flushed due to age\\): [0-9]+")
job_test(cache_stats_rdma 2 "${RDMA_OPT};--cache-stats" 0
  "Max pin limit used on this system: [0-9]+.*Cache size 521.*${cache_line}.*Cache ageouts" "" 60
  $<TARGET_FILE:ring>)
job_test(leak_irecv_l_rdma 2 "${RDMA_OPT}" 0
  "Deferred deregistration state:.*Max pin limit used on this system: [0-9]+ \\(prepinned [0-9]+\\).*${cache_line}.*Current pinned memory:.*TOTAL: [0-9]+"
  "Unmatched receive request.*tag=77" 60 $<TARGET_FILE:leak_check> irecv)
set_tests_properties(job.cache_stats_rdma job.leak_irecv_l_rdma PROPERTIES LABELS rdma)
set_tests_properties(job.leak_irecv_l_rdma PROPERTIES ENVIRONMENT "MPI_FLAGS=l")

# An adapter whose attributes the access layer sizes at 0 bytes is skipped:
# the job runs on the other one, or fails when there is none.
rdma_job(query_ca_zero_two_cas 2 "IBAL_SI_CAS=2x1;IBAL_SI_FAIL=query_ca:ca=0:size=0" 60 0 "token 1"
  "ib_query_ca\\(\\): return 0 size" $<TARGET_FILE:ring>)
rdma_job(query_ca_zero_one_ca 2 "IBAL_SI_FAIL=query_ca:ca=0:size=0" 60 1 ""
  "ib_query_ca\\(\\): return 0 size.*didn't find active interface/port" $<TARGET_FILE:ring>)

# mpirun's interconnect options.
job_test(ic_bad 2 "--ic;myrinet" 2 "" "bad --ic value \\(ibal, mx or tcp\\)" 30 ${PROBE} hello)
job_test(ic_tcp_rdma_local 2 "--ic;tcp;--rdma-local" 2 "" "--rdma-local needs an RDMA interconnect" 30
  ${PROBE} hello)
# On one host without --rdma-local the ranks share memory whatever the
# interconnect: no RDMA device is started.
job_test(ic_ibal_one_host 3 "--ic;ibal" 0 "rank 1 of 3: methods 1 1 1" "" 30 ${PROBE} hello)

# A fabric of a name given by the user: never another user's, never kept.
foreach(dev ibal mx)
  string(TOUPPER ${dev} DEV)
  add_test(NAME job.fabric_owner_${dev}
    COMMAND ${CMAKE_COMMAND} -DMPIRUN=${MPIRUN} -DNP=3 "-DOPTS=--ic;${dev};--rdma-local"
            -DVAR=${DEV}_SI_FABRIC -DJOBID=${JOB_PREFIX}-fabown-${dev} -DFABRIC_USER_MARK=${tree_mark}${dev}
            "-DCMD=$<TARGET_FILE:ring>" -DROOT=${CMAKE_BINARY_DIR}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/fabric_owner.cmake)
  # One row at a time adds a user account.
  set_tests_properties(job.fabric_owner_${dev} PROPERTIES TIMEOUT 240 RESOURCE_LOCK user_accounts LABELS rdma)
  job_row(job.fabric_owner_${dev} 3)
endforeach()
