# Job tests of the point-to-point collective algorithms (called directly, as
# the collective entries call them under MPI_FLAGS P), the intercommunicator
# collectives and the low-priority broadcast.  Rows: name, ranks, transport
# mode (shm, tcp, daemon: see transport_jobs.cmake), environment (a ;-list,
# quoted), timeout, then the program and its arguments.
add_executable(pt2pt_algos pt2pt_algos.cpp)
target_link_libraries(pt2pt_algos PRIVATE mtvxmpi_internal)
add_dependencies(pt2pt_algos gen_entries)

function(pt2pt_coll_job name np mode env timeout)
  job_test(pt2pt_${name} ${np} "${JOB_MODE_OPT_${mode}}" 0 "" "" ${timeout} ${ARGN})
  set_tests_properties(job.pt2pt_${name} PROPERTIES LABELS "${mode}")
  if(env)
    set_tests_properties(job.pt2pt_${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

set(ALGOS $<TARGET_FILE:pt2pt_algos>)
pt2pt_coll_job(algos_one 1 shm "" 60 ${ALGOS} all)
pt2pt_coll_job(algos_two 2 shm "" 120 ${ALGOS} all)
pt2pt_coll_job(algos_three 3 shm "" 120 ${ALGOS} all)
pt2pt_coll_job(algos_four 4 shm "" 180 ${ALGOS} all)
pt2pt_coll_job(algos_four_single 4 shm "MPI_MT_FLAGS=single" 180 ${ALGOS} all)
pt2pt_coll_job(algos_three_tcp 3 tcp "" 180 ${ALGOS} all)
pt2pt_coll_job(algos_four_daemon 4 daemon "" 240 ${ALGOS} all)

# Low-priority broadcasts, repeated, with single copy and with MPI_2BCOPY
# (through the root's shared heap); "early": the root returns before the
# receivers enter.  On the network modes every rank is a host of its own and
# the broadcast is the hierarchical one.
add_executable(lp_bcast lp_bcast.c)
target_link_libraries(lp_bcast PRIVATE mtvxmpi)
set(LPB $<TARGET_FILE:lp_bcast>)
pt2pt_coll_job(lp_bcast_4 4 shm "" 120 ${LPB} early)
pt2pt_coll_job(lp_bcast_4_2bcopy 4 shm "MPI_2BCOPY=1" 120 ${LPB} early)
pt2pt_coll_job(lp_bcast_2_2bcopy 2 shm "MPI_2BCOPY=1" 120 ${LPB} early)
pt2pt_coll_job(lp_bcast_3_single 3 shm "MPI_MT_FLAGS=single" 120 ${LPB} early)
pt2pt_coll_job(lp_bcast_3_tcp 3 tcp "" 180 ${LPB})
pt2pt_coll_job(lp_bcast_3_daemon 3 daemon "" 180 ${LPB})

# Rows that run through the collective entries (present with their case
# table): intercommunicator collectives on groups of 1 + 3, 3 + 1, 2 + 5 and
# 3 + 3 ranks, with the local steps on the default road and under MPI_FLAGS
# P; and the collective case table (see coll_jobs.cmake) under MPI_FLAGS P,
# every collective through the point-to-point algorithms, on 1 to 3 ranks,
# below thread level 3 and in the network modes.
if(TARGET coll_table)
  add_executable(inter_coll inter_coll.c)
  target_link_libraries(inter_coll PRIVATE mtvxmpi)
  set(INTER $<TARGET_FILE:inter_coll>)
  pt2pt_coll_job(inter_1_3 4 shm "" 120 ${INTER} 1)
  pt2pt_coll_job(inter_3_1 4 shm "" 120 ${INTER} 3)
  pt2pt_coll_job(inter_2_5 7 shm "" 180 ${INTER} 2)
  pt2pt_coll_job(inter_3_3 6 shm "" 180 ${INTER} 3)
  pt2pt_coll_job(inter_1_3_p 4 shm "MPI_FLAGS=P" 120 ${INTER} 1)
  pt2pt_coll_job(inter_2_5_p 7 shm "MPI_FLAGS=P" 180 ${INTER} 2)
  pt2pt_coll_job(inter_3_3_single 6 shm "MPI_MT_FLAGS=single" 180 ${INTER} 3)
  pt2pt_coll_job(inter_1_3_tcp 4 tcp "" 180 ${INTER} 1)
  pt2pt_coll_job(inter_2_5_tcp_p 7 tcp "MPI_FLAGS=P" 240 ${INTER} 2)
  pt2pt_coll_job(inter_3_1_daemon 4 daemon "" 240 ${INTER} 3)
  set(TABLE $<TARGET_FILE:coll_table>)
  foreach(np 1 2 3)
    pt2pt_coll_job(table_p_${np} ${np} shm "MPI_FLAGS=P" 240 ${TABLE})
  endforeach()
  pt2pt_coll_job(table_p_single 3 shm "MPI_FLAGS=P;MPI_MT_FLAGS=single" 240 ${TABLE} quick)
  pt2pt_coll_job(table_p_tcp 3 tcp "MPI_FLAGS=P" 240 ${TABLE} quick)
  pt2pt_coll_job(table_p_daemon 3 daemon "MPI_FLAGS=P" 240 ${TABLE} quick)
endif()
