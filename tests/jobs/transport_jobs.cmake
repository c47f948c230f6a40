# Jobs that exercise the transports between ranks.  A row of transport_job
# runs once per transport mode it is given (JOB_MODES: all of them), with
# mpirun's option JOB_MODE_OPT_<mode>: shared memory, TCP between every pair
# (--no-shm), and every non-shared-memory peer through mpirun's daemon relay
# (--via-daemon).  The tests carry the mode as their CTest label, so
# `ctest -L tcp` runs one mode.
set(JOB_MODES shm tcp daemon)
set(JOB_MODE_OPT_shm "")
set(JOB_MODE_OPT_tcp "--no-shm")
set(JOB_MODE_OPT_daemon "--via-daemon")

add_executable(flood flood.c)
target_link_libraries(flood PRIVATE mtvxmpi)
add_executable(progress_load progress_load.c)
target_link_libraries(progress_load PRIVATE mtvxmpi pthread)
add_executable(tcp_garbage tcp_garbage.cpp)
target_link_libraries(tcp_garbage PRIVATE mtvxmpi_internal)
add_dependencies(tcp_garbage gen_entries)

# transport_job(name "modes" np "env" timeout stdout-regex program [args...])
function(transport_job name modes np env timeout out_re)
  foreach(label ${modes})
    job_test(${name}_${label} ${np} "${JOB_MODE_OPT_${label}}" 0 "${out_re}" "" ${timeout} ${ARGN})
    set_tests_properties(job.${name}_${label} PROPERTIES LABELS "${label}")
    if(env)
      set_tests_properties(job.${name}_${label} PROPERTIES ENVIRONMENT "${env}")
    endif()
  endforeach()
endfunction()

# The ring and the all-pairs exchange (tests/jobs/CMakeLists.txt runs them on
# shared memory) over the network transports.
set(NET_MODES tcp daemon)
transport_job(ring "${NET_MODES}" 4 "" 60 "rank 0 of 4 on .*: token 6" $<TARGET_FILE:ring>)
# More expected connections than MPI_BIND0THRESH: connections from random
# local ports.
job_test(ring_random_ports_tcp 4 "--no-shm" 0 "rank 0 of 4 on .*: token 6" "" 60 $<TARGET_FILE:ring>)
set_tests_properties(job.ring_random_ports_tcp PROPERTIES LABELS tcp ENVIRONMENT "MPI_BIND0THRESH=0")
foreach(np 2 3 4)
  transport_job(exchange_${np} "${NET_MODES}" ${np} "" 240 "rank 0 of ${np}: exchange ok"
    $<TARGET_FILE:exchange>)
endforeach()
# One rank more than this machine's processors.
transport_job(exchange_oversubscribed "${JOB_MODES}" ${nover} "MPI_SHMEMCNTL=2,8;MPI_SHMEMSIZE=128K" 300
  "rank 0 of ${nover}: exchange ok" $<TARGET_FILE:exchange>)
# Floods of unexpected messages: credits and pool slots run out and return.
transport_job(flood "${JOB_MODES}" 2 "" 120 "rank 1: flood of 1500 messages: ok" $<TARGET_FILE:flood>)
transport_job(flood_ring "${JOB_MODES}" 3 "" 120 "rank 2: flood of 1500 messages: ok" $<TARGET_FILE:flood>)
# Traffic that must keep moving at thread level 3: a fan-in of 8 senders to
# a receiver of any source, communicators split and freed in a loop, and
# threads of two processes sending to each other (a thread that waits gives
# the global lock up between its polls and lets the threads spinning for it
# have it first).  A few seconds each, also on two busy processors.
foreach(row "fanin;9;1500" "split;4;300" "pair;2;2000" "fan;2;2000")
  list(GET row 0 what)
  list(GET row 1 np)
  list(GET row 2 rounds)
  transport_job(progress_${what} "${JOB_MODES}" ${np} "" 120 "progress_load ${what}: ok"
    $<TARGET_FILE:progress_load> ${what} ${rounds})
endforeach()
# The threads of the pair and the fan spin for the global lock: beside
# another job on two busy processors they took minutes, so they run alone.
foreach(what pair fan)
  foreach(mode ${JOB_MODES})
    set_tests_properties(job.progress_${what}_${mode} PROPERTIES RESOURCE_LOCK jobs)
  endforeach()
endforeach()
# The benchmark runs in every mode as a short smoke pass (up to 16 KiB, 20
# round trips a size): its figures are for bench/, its data checks count here.
transport_job(pingpong "${JOB_MODES}" 2 "" 120 "16384 +[0-9.]+ +[0-9.]+" $<TARGET_FILE:pingpong> 16384 20)

# A TCP peer that writes what cannot be a unit, or closes its stream: the
# receiver ends the job naming it.
foreach(row "flags;unknown flag bits" "length;message length out of range"
            "ack;acknowledgement names no waiting send" "source;source rank 1 is not this peer"
            "close;the peer closed the connection")
  list(GET row 0 what)
  list(GET row 1 text)
  job_test(tcp_garbage_${what} 2 "--no-shm" 1 ""
    "TCP stream of rank 0 \\(pid [0-9]+, socket [0-9]+\\): [^\n]*${text}" 60 $<TARGET_FILE:tcp_garbage> ${what})
  set_tests_properties(job.tcp_garbage_${what} PROPERTIES LABELS tcp)
endforeach()

# Reads of a TCP stream refused for want of socket buffers are retried in
# blocks of VXMPI_WINBUFFIXSIZE bytes (default 65536; option p tells of the
# retry): the messages arrive whole, also when a retry is cut short after its
# first block.  A block size that is refused too ends the job; one of 0 or
# less ends it at the first refusal.
# Row: name;VXMPI_WINBUFFIXSIZE (- unset);refusal mode;refusal limit;exit status;stdout;stderr
add_executable(tcp_enobufs tcp_enobufs.cpp)
target_link_libraries(tcp_enobufs PRIVATE mtvxmpi_internal)
add_dependencies(tcp_enobufs gen_entries)
set(enobufs_ok "rank 1: 5 of 5 messages whole, [0-9]+ reads refused: ok")
foreach(row
    "blocks;4096;above;32768;0;trying smaller blocks \\(4096 bytes\\).*${enobufs_ok};"
    "default;-;above;100000;0;trying smaller blocks \\(65536 bytes\\).*${enobufs_ok};"
    "partial;4096;partial;32768;0;hit with smaller buffer - but partial read complete.*${enobufs_ok};"
    "block_refused;40000;above;32768;1;Hit recv WSAENOBUFS issue hit with smaller buffer\\.\\.\\.\n;rank 0 .*receive: No buffer space available"
    "zero;0;above;32768;1;;Hit recv WSAENOBUFS issue - aborting\n"
    "negative;-8;above;32768;1;;Hit recv WSAENOBUFS issue - aborting\n")
  list(GET row 0 what)
  list(GET row 1 size)
  list(GET row 2 mode)
  list(GET row 3 limit)
  list(GET row 4 status)
  list(GET row 5 out)
  list(GET row 6 err)
  job_test(tcp_enobufs_${what} 2 "--no-shm" ${status} "${out}" "${err}" 60 $<TARGET_FILE:tcp_enobufs> ${mode} ${limit})
  set(env "MPI_FLAGS=p")
  if(NOT size STREQUAL "-")
    list(APPEND env "VXMPI_WINBUFFIXSIZE=${size}")
  endif()
  set_tests_properties(job.tcp_enobufs_${what} PROPERTIES LABELS tcp ENVIRONMENT "${env}")
endforeach()

# A program with functions named like the library's internal helpers: the
# library still calls its own.
add_executable(interpose interpose.c)
target_link_libraries(interpose PRIVATE mtvxmpi)
# Its functions go into its dynamic symbol table, where they would replace
# any library function of the same name that is not local to the library.
set_target_properties(interpose PROPERTIES ENABLE_EXPORTS ON)
transport_job(interpose "${JOB_MODES}" 3 "" 60 "rank 0 of 3: interpose ok" $<TARGET_FILE:interpose>)

# Strangers connect to the ranks' listening ports during start-up: the ranks
# ignore every connection that does not carry the job's key, silent ones
# included, and start without delay.
add_executable(startup_intruder startup_intruder.cpp)
target_include_directories(startup_intruder PRIVATE ${CMAKE_SOURCE_DIR}/src/include)
target_link_libraries(startup_intruder PRIVATE mtvxmpi rt)
foreach(how wrongkey silent short junk other-address flood)
  job_test(startup_intruder_${how} 3 "--no-shm" 0 "rank 0 of 3: [0-9]+ intruders ignored: ok" "" 60
    $<TARGET_FILE:startup_intruder> ${how})
  set_tests_properties(job.startup_intruder_${how} PROPERTIES LABELS tcp)
endforeach()

# Start-up at 16 and 32 ranks on one host: the control segment is backed at
# first touch past its records, and the shared collective areas found through
# the host's tree serve a broadcast and an allreduce.
add_executable(startup_segment startup_segment.c)
target_link_libraries(startup_segment PRIVATE mtvxmpi)
foreach(np 16 32)
  job_test(startup_segment_${np} ${np} "" 0 "rank 0 of ${np}: segment backed [0-9]+ KiB below [0-9]+ KiB, collectives ok" "" 120
    $<TARGET_FILE:startup_segment>)
  set_tests_properties(job.startup_segment_${np} PROPERTIES LABELS shm)
endforeach()
