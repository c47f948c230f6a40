# Jobs over the RDMA transport on one host: mpirun --rdma-local makes the
# ranks of the host share no memory and reach each other through the RDMA
# device (the stand-in InfiniBand library, libibal.so, installed beside the
# MPI library).  The job programs of the other tables run here again in an
# "rdma" transport mode; their tests end in _rdma and carry the label rdma,
# so `ctest -L rdma` runs them all.  Rows across simulated hosts are in
# tests/hosts/CMakeLists.txt.
foreach(prog rdma_sizes rdma_killed rdma_fast rdma_stored)
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

# RDMA: a row in the rdma mode (its test ends in _rdma).
set(RDMA MODES rdma)

# Every rank reaches every other over the device, and MPI_FLAGS=c names it.
job_row(methods ${RDMA} NP 3 OUT "rank 1 of 3: methods 2 1 2" CMD ${PROBE} hello)
job_row(protocol ${RDMA} NP 2 ENV MPI_FLAGS=c OUT " 0 : IBAL.*All Intra-node communication is: IBAL"
  CMD $<TARGET_FILE:pingpong> 1024 3)

# The point-to-point programs at both thread levels (p2p_jobs.cmake), in the
# rdma mode only.
set(P2P_RDMA LEVELS multiple single MODES rdma DISABLED ${P2P_OFF})
job_row(p2p_modes ${P2P_RDMA} NP 2 TIMEOUT 120 CMD ${P2P_MODES} unbuffered)
job_row(p2p_modes_buffered ${P2P_RDMA} DISABLED ${P2P_BSEND_OFF} NP 2 TIMEOUT 120 CMD ${P2P_MODES})
job_row(p2p_wildcard_pair ${P2P_RDMA} NP 2 CMD ${P2P_WILDCARD})
job_row(p2p_wildcard ${P2P_RDMA} NP 4 CMD ${P2P_WILDCARD})
job_row(p2p_order ${P2P_RDMA} NP 2 CMD ${P2P_ORDER})
job_row(p2p_complete ${P2P_RDMA} NP 2 CMD ${P2P_COMPLETE})
job_row(p2p_persist ${P2P_RDMA} NP 2 CMD ${P2P_PERSIST} unbuffered)
job_row(p2p_persist_three ${P2P_RDMA} NP 3 CMD ${P2P_PERSIST} unbuffered)
job_row(p2p_cancel ${P2P_RDMA} NP 2 CMD ${P2P_CANCEL})
job_row(p2p_bsend ${P2P_RDMA} DISABLED ${P2P_BSEND_OFF} NP 2 CMD ${P2P_BSEND})
job_row(p2p_sendrecv ${P2P_RDMA} NP 3 CMD ${P2P_SENDRECV})
job_row(p2p_trunc ${P2P_RDMA} NP 2 CMD ${P2P_TRUNC})
job_row(p2p_probe ${P2P_RDMA} NP 2 CMD ${P2P_PROBE})
job_row(p2p_args ${P2P_RDMA} NP 2 TIMEOUT 30 CMD ${P2P_ARGS})
job_row(p2p_order_nospin ${P2P_RDMA} NP 2 ENV MPI_FLAGS=y0 CMD ${P2P_ORDER})
job_row(p2p_modes_sync ${P2P_RDMA} NP 2 ENV MPI_FLAGS=z TIMEOUT 120 CMD ${P2P_MODES} unbuffered)
job_row(p2p_waitall ${P2P_RDMA} NP 2 TIMEOUT 60 OUT "p2p_waitall: 18 cases ok" CMD ${P2P_WAITALL})
job_row(p2p_runs ${P2P_RDMA} NP 2 TIMEOUT 60 OUT "p2p_runs: 10 rounds ok" CMD ${P2P_RUNS})
# The communicator programs (comm_jobs.cmake).
job_row(comm_dup MODES rdma NP 3 TIMEOUT 120 CMD ${COMM_DUP})
job_row(comm_split MODES rdma NP 4 TIMEOUT 90 CMD ${COMM_SPLIT})
job_row(comm_inter MODES rdma NP 4 TIMEOUT 120 CMD ${COMM_INTER})
job_row(comm_inter_odd MODES rdma NP 3 ENV MPI_MT_FLAGS=single TIMEOUT 120 CMD ${COMM_INTER})
job_row(comm_lockdown_threads MODES rdma NP 3 TIMEOUT 120 CMD ${COMM_LOCKDOWN})
job_row(comm_threads_dup MODES rdma NP 3 TIMEOUT 120 CMD ${COMM_THREADS} dup 2)
job_row(comm_free_pending MODES rdma NP 4 TIMEOUT 90 CMD ${COMM_FREE_PENDING})
job_row(comm_dtype_contents MODES rdma NP 2 CMD ${DTYPE_CONTENTS})

# The transport programs and the collectives.
job_row(ring ${RDMA} NP 4 OUT "rank 0 of 4 on .*: token 6" CMD $<TARGET_FILE:ring>)
foreach(np 2 3 4)
  job_row(exchange_${np} ${RDMA} NP ${np} TIMEOUT 120 OUT "rank 0 of ${np}: exchange ok"
    CMD $<TARGET_FILE:exchange>)
endforeach()
job_row(flood ${RDMA} NP 2 TIMEOUT 120 OUT "rank 1: flood of 1500 messages: ok" CMD $<TARGET_FILE:flood>)
job_row(flood_ring ${RDMA} NP 3 TIMEOUT 120 OUT "rank 2: flood of 1500 messages: ok" CMD $<TARGET_FILE:flood>)
# Three envelopes per peer: the window and the credits run out all the time.
job_row(flood_few_envelopes ${RDMA} NP 3 ENV MPI_RDMA_NENVELOPE=3 TIMEOUT 120
  OUT "rank 2: flood of 1500 messages: ok" CMD $<TARGET_FILE:flood>)
# Two envelopes per peer: every consumed slot owes its credit back at once,
# and the finalize must still close every connection cleanly.
foreach(mode RDMA SNDRCV)
  string(TOLOWER ${mode} m)
  job_row(flood_two_envelopes_${m} ${RDMA} NP 3 ENV VXMPI_USE_${mode}=1 MPI_RDMA_NENVELOPE=2 TIMEOUT 120
    OUT "rank 2: flood of 1500 messages: ok" CMD $<TARGET_FILE:flood>)
endforeach()
job_row(interpose ${RDMA} NP 3 OUT "rank 0 of 3: interpose ok" CMD $<TARGET_FILE:interpose>)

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
  job_row(${name} ${RDMA} NP ${np} ENV ${env} TIMEOUT 90 OUT "rdma fast paths between ${np} ranks: ok"
    CMD $<TARGET_FILE:rdma_fast>)
endforeach()
job_row(flood_nocoalesce ${RDMA} NP 3 ENV MPI_RDMA_COALESCING=0 MPI_RDMA_NENVELOPE=3 TIMEOUT 120
  OUT "rank 2: flood of 1500 messages: ok" CMD $<TARGET_FILE:flood>)
job_row(modes_nocoalesce ${RDMA} NP 2 ENV MPI_RDMA_COALESCING=0 TIMEOUT 120 CMD $<TARGET_FILE:p2p_modes> unbuffered)
job_row(coll_table ${RDMA} NP 3 TIMEOUT 240 CMD $<TARGET_FILE:coll_table> quick)
job_row(coll_table_single ${RDMA} NP 4 ENV MPI_MT_FLAGS=single TIMEOUT 240 CMD $<TARGET_FILE:coll_table> quick)
job_row(coll_args ${RDMA} NP 3 CMD $<TARGET_FILE:coll_args>)

# Sizes on both sides of every protocol switch, contiguous and strided,
# expected and unexpected, synchronous, truncated: with the default switches
# (short 16384 bytes, RDMA read from 16384 with the registration cache, 1 MiB
# fragments), with low ones, without RDMA read (the receiver pulls), without
# the registration cache, and between two pairs at once.
job_row(sizes ${RDMA} NP 2 TIMEOUT 120 OUT "rdma sizes: 12 sizes between 2 ranks ok" CMD $<TARGET_FILE:rdma_sizes>)
job_row(sizes_pairs ${RDMA} NP 4 TIMEOUT 120 OUT "rdma sizes: 9 sizes between 4 ranks ok"
  CMD $<TARGET_FILE:rdma_sizes> quick)
job_row(sizes_low ${RDMA} NP 2 ENV MPI_RDMA_MSGSIZE=1024,4096,65536 TIMEOUT 120
  OUT "rdma sizes: 15 sizes between 2 ranks ok" CMD $<TARGET_FILE:rdma_sizes>)
job_row(sizes_noread ${RDMA} NP 2 ENV MPI_RDMA_READ=0 TIMEOUT 120 OUT "rdma sizes: 12 sizes"
  CMD $<TARGET_FILE:rdma_sizes>)
job_row(sizes_nocache ${RDMA} NP 2 ENV MPI_NDD=1 TIMEOUT 120 OUT "rdma sizes: 12 sizes"
  CMD $<TARGET_FILE:rdma_sizes>)

# The other envelope modes: send/receive (slots taken per message from the
# shared pool, sent into receive buffers posted per peer) and the shared
# receive queue (one queue of receive buffers for all peers).
foreach(mode SNDRCV SRQ)
  string(TOLOWER ${mode} m)
  set(menv "VXMPI_USE_${mode}=1")
  job_row(${m}_sizes ${RDMA} NP 2 ENV ${menv} TIMEOUT 120 OUT "rdma sizes: 12 sizes between 2 ranks ok"
    CMD $<TARGET_FILE:rdma_sizes>)
  job_row(${m}_sizes_low ${RDMA} NP 2 ENV ${menv} MPI_RDMA_MSGSIZE=1024,4096,65536 TIMEOUT 120
    OUT "rdma sizes: 15 sizes" CMD $<TARGET_FILE:rdma_sizes>)
  job_row(${m}_modes ${RDMA} NP 2 ENV ${menv} TIMEOUT 120 CMD $<TARGET_FILE:p2p_modes> unbuffered)
  job_row(${m}_wildcard ${RDMA} NP 4 ENV ${menv} CMD $<TARGET_FILE:p2p_wildcard>)
  job_row(${m}_probe ${RDMA} NP 2 ENV ${menv} CMD $<TARGET_FILE:p2p_probe>)
  job_row(${m}_trunc ${RDMA} NP 2 ENV ${menv} CMD $<TARGET_FILE:p2p_trunc>)
  job_row(${m}_cancel ${RDMA} NP 2 ENV ${menv} CMD $<TARGET_FILE:p2p_cancel>)
  job_row(${m}_flood_ring ${RDMA} NP 3 ENV ${menv} TIMEOUT 120 OUT "rank 2: flood of 1500 messages: ok"
    CMD $<TARGET_FILE:flood>)
  job_row(${m}_exchange ${RDMA} NP 4 ENV ${menv} TIMEOUT 120 OUT "rank 0 of 4: exchange ok"
    CMD $<TARGET_FILE:exchange>)
  job_row(${m}_coll_table ${RDMA} NP 3 ENV ${menv} TIMEOUT 240 CMD $<TARGET_FILE:coll_table> quick)
  job_row(${m}_comm_split ${RDMA} NP 4 ENV ${menv} TIMEOUT 90 CMD $<TARGET_FILE:comm_split>)
  job_row(${m}_pingpong ${RDMA} NP 2 ENV ${menv} TIMEOUT 120 OUT "2097152 +[0-9.]+ +[0-9.]+"
    CMD $<TARGET_FILE:pingpong> 2097152 3)
endforeach()
# Sixteen shared receive buffers for the whole job: the queue runs dry and
# is refilled while a flood is in flight.
job_row(srq_few_buffers ${RDMA} NP 3 ENV VXMPI_USE_SRQ=1 MPI_RDMA_NSRQRECV=16 TIMEOUT 120
  OUT "rank 2: flood of 1500 messages: ok" CMD $<TARGET_FILE:flood>)

# The benchmark as a short smoke pass past every protocol switch: 3 round
# trips a size up to 2 MiB.
job_row(pingpong ${RDMA} NP 2 TIMEOUT 120 OUT "2097152 +[0-9.]+ +[0-9.]+" CMD $<TARGET_FILE:pingpong> 2097152 3)

# Settings: bad values are refused with their messages or ignored with a
# warning.
job_row(nenvelope_256 ${RDMA} NP 2 ENV MPI_RDMA_NENVELOPE=256 STATUS 1
  ERR "Less than 256 envelopes supported in rdma mode, current: 256.*Cannot initialize RDMA protocol"
    CMD $<TARGET_FILE:ring>)
job_row(nenvelope_255 ${RDMA} NP 2 ENV MPI_RDMA_NENVELOPE=255 OUT "token 1" CMD $<TARGET_FILE:ring>)
job_row(msgsize_bad ${RDMA} NP 2 ENV MPI_RDMA_MSGSIZE=abc OUT "token 1"
  ERR "WARNING: MPI_RDMA_MSGSIZE set to illegal value abc. Ignoring." CMD $<TARGET_FILE:ring>)
job_row(ib_mtu_bad ${RDMA} NP 2 ENV MPI_IB_MTU=999 STATUS 1
  ERR "Wrong MPI_IB_MTU setting.*Can't initialize RDMA device" CMD $<TARGET_FILE:ring>)
# Queue depths that are no whole numbers are warned of and ignored: the
# depths by window and peers stay.
foreach(var MPI_IB_MAX_SQE MPI_IB_MAX_CQE)
  string(TOLOWER ${var} low)
  job_row(${low}_bad ${RDMA} NP 2 ENV ${var}=abc OUT "token 1"
    ERR "Warning: ${var}=abc: expected an integer[a-z0-9 ]*; ignored" CMD $<TARGET_FILE:ring>)
endforeach()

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
  job_row(${name} ${RDMA} NP ${np} ENV ${env} TIMEOUT 120 OUT "rdma stored messages from ${nsend} ranks: ok"
    CMD $<TARGET_FILE:rdma_stored>)
endforeach()
# The sender of stored messages killed: the job ends naming it.
foreach(mode SNDRCV SRQ)
  string(TOLOWER ${mode} m)
  job_row(stored_killed_${m} ${RDMA} NP 2 ENV VXMPI_USE_${mode}=1 STATUS 137 OUT "rank 0 stops"
    ERR "rank 0 \\(pid [0-9]+\\) was killed by signal 9" CMD $<TARGET_FILE:rdma_stored> killed)
endforeach()

# A peer killed in the middle of a long transfer: the job ends naming it.
job_row(peer_killed ${RDMA} NP 2 STATUS 137 OUT "rank 1 waiting"
  ERR "rank 1 \\(pid [0-9]+\\) was killed by signal 9" CMD $<TARGET_FILE:rdma_killed>)

# The registration cache.  --cache-stats sets interconnect bit 0x40: every
# rank prints its cache statistics at MPI_Finalize.  A request left over
# under leak checking prints the engine's lists and the cache's state.
set(cache_line "Cache hits: [0-9]+ Cache Misses [0-9]+.*Cache ageouts \\(flushed due to age\\): [0-9]+")
job_row(cache_stats ${RDMA} NP 2 OPTS --cache-stats CMD $<TARGET_FILE:ring>
  OUT "Max pin limit used on this system: [0-9]+.*Cache size 521.*${cache_line}.*Cache ageouts")
job_row(leak_irecv_l ${RDMA} NP 2 ENV MPI_FLAGS=l ERR "Unmatched receive request.*tag=77"
  CMD $<TARGET_FILE:leak_check> irecv
  OUT "Deferred deregistration state:.*Max pin limit used on this system: [0-9]+ \\(prepinned [0-9]+\\).*${cache_line}.*Current pinned memory:.*TOTAL: [0-9]+")

# An adapter whose attributes the access layer sizes at 0 bytes is skipped:
# the job runs on the other one, or fails when there is none.
job_row(query_ca_zero_two_cas ${RDMA} NP 2 ENV IBAL_SI_CAS=2x1 IBAL_SI_FAIL=query_ca:ca=0:size=0 OUT "token 1"
  ERR "ib_query_ca\\(\\): return 0 size" CMD $<TARGET_FILE:ring>)
job_row(query_ca_zero_one_ca ${RDMA} NP 2 ENV IBAL_SI_FAIL=query_ca:ca=0:size=0 STATUS 1
  ERR "ib_query_ca\\(\\): return 0 size.*didn't find active interface/port" CMD $<TARGET_FILE:ring>)

# mpirun's interconnect options.
job_row(ic_bad NP 2 OPTS --ic myrinet STATUS 2 ERR "bad --ic value \\(ibal, mx or tcp\\)" TIMEOUT 30
  CMD ${PROBE} hello)
job_row(ic_tcp_rdma_local NP 2 OPTS --ic tcp --rdma-local STATUS 2 ERR "--rdma-local needs an RDMA interconnect"
  TIMEOUT 30 CMD ${PROBE} hello)
# On one host without --rdma-local the ranks share memory whatever the
# interconnect: no RDMA device is started.
job_row(ic_ibal_one_host NP 3 OPTS --ic ibal OUT "rank 1 of 3: methods 1 1 1" TIMEOUT 30 CMD ${PROBE} hello)

# A fabric of a name given by the user: never another user's, never kept.
# One row at a time adds a user account.
set(FABRIC_OWNER RANKS 3 TIMEOUT 240 LOCK user_accounts LABELS rdma SCRIPT fabric_owner.cmake
  DEFS NP=3 "CMD=$<TARGET_FILE:ring>")
job_row(fabric_owner_ibal ${FABRIC_OWNER} "OPTS=${JOB_MODE_OPT_rdma}" VAR=IBAL_SI_FABRIC
  FABRIC_USER_MARK=${JOB_TREE_MARK}ibal)
job_row(fabric_owner_mx ${FABRIC_OWNER} "OPTS=${JOB_MODE_OPT_mx}" VAR=MX_SI_FABRIC
  FABRIC_USER_MARK=${JOB_TREE_MARK}mx)
