# Job tests of the point-to-point collective algorithms (called directly, as
# the collective entries call them under MPI_FLAGS P), the intercommunicator
# collectives and the low-priority broadcast.  Rows: job_row (tests/
# job_rows.cmake), each in one transport mode (MODE shm, tcp or daemon: see
# transport_jobs.cmake).
add_executable(pt2pt_algos pt2pt_algos.cpp)
target_link_libraries(pt2pt_algos PRIVATE mtvxmpi_internal)
add_dependencies(pt2pt_algos gen_entries)

set(ALGOS $<TARGET_FILE:pt2pt_algos>)
job_row(pt2pt_algos_one MODE shm NP 1 CMD ${ALGOS} all)
job_row(pt2pt_algos_two MODE shm NP 2 TIMEOUT 120 CMD ${ALGOS} all)
job_row(pt2pt_algos_three MODE shm NP 3 TIMEOUT 120 CMD ${ALGOS} all)
job_row(pt2pt_algos_four MODE shm NP 4 TIMEOUT 180 CMD ${ALGOS} all)
job_row(pt2pt_algos_four_single MODE shm NP 4 ENV MPI_MT_FLAGS=single TIMEOUT 180 CMD ${ALGOS} all)
job_row(pt2pt_algos_three_tcp MODE tcp NP 3 TIMEOUT 180 CMD ${ALGOS} all)
job_row(pt2pt_algos_four_daemon MODE daemon NP 4 TIMEOUT 240 CMD ${ALGOS} all)

# Low-priority broadcasts, repeated, with single copy and with MPI_2BCOPY
# (through the root's shared heap); "early": the root returns before the
# receivers enter.  On the network modes every rank is a host of its own and
# the broadcast is the hierarchical one.
add_executable(lp_bcast lp_bcast.c)
target_link_libraries(lp_bcast PRIVATE mtvxmpi)
set(LPB $<TARGET_FILE:lp_bcast>)
job_row(pt2pt_lp_bcast_4 MODE shm NP 4 TIMEOUT 120 CMD ${LPB} early)
job_row(pt2pt_lp_bcast_4_2bcopy MODE shm NP 4 ENV MPI_2BCOPY=1 TIMEOUT 120 CMD ${LPB} early)
job_row(pt2pt_lp_bcast_2_2bcopy MODE shm NP 2 ENV MPI_2BCOPY=1 TIMEOUT 120 CMD ${LPB} early)
job_row(pt2pt_lp_bcast_3_single MODE shm NP 3 ENV MPI_MT_FLAGS=single TIMEOUT 120 CMD ${LPB} early)
job_row(pt2pt_lp_bcast_3_tcp MODE tcp NP 3 TIMEOUT 180 CMD ${LPB})
job_row(pt2pt_lp_bcast_3_daemon MODE daemon NP 3 TIMEOUT 180 CMD ${LPB})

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
  job_row(pt2pt_inter_1_3 MODE shm NP 4 TIMEOUT 120 CMD ${INTER} 1)
  job_row(pt2pt_inter_3_1 MODE shm NP 4 TIMEOUT 120 CMD ${INTER} 3)
  job_row(pt2pt_inter_2_5 MODE shm NP 7 TIMEOUT 180 CMD ${INTER} 2)
  job_row(pt2pt_inter_3_3 MODE shm NP 6 TIMEOUT 180 CMD ${INTER} 3)
  job_row(pt2pt_inter_1_3_p MODE shm NP 4 ENV MPI_FLAGS=P TIMEOUT 120 CMD ${INTER} 1)
  job_row(pt2pt_inter_2_5_p MODE shm NP 7 ENV MPI_FLAGS=P TIMEOUT 180 CMD ${INTER} 2)
  job_row(pt2pt_inter_3_3_single MODE shm NP 6 ENV MPI_MT_FLAGS=single TIMEOUT 180 CMD ${INTER} 3)
  job_row(pt2pt_inter_1_3_tcp MODE tcp NP 4 TIMEOUT 180 CMD ${INTER} 1)
  job_row(pt2pt_inter_2_5_tcp_p MODE tcp NP 7 ENV MPI_FLAGS=P TIMEOUT 240 CMD ${INTER} 2)
  job_row(pt2pt_inter_3_1_daemon MODE daemon NP 4 TIMEOUT 240 CMD ${INTER} 3)
  set(TABLE $<TARGET_FILE:coll_table>)
  foreach(np 1 2 3)
    job_row(pt2pt_table_p_${np} MODE shm NP ${np} ENV MPI_FLAGS=P TIMEOUT 240 CMD ${TABLE})
  endforeach()
  job_row(pt2pt_table_p_single MODE shm NP 3 ENV MPI_FLAGS=P MPI_MT_FLAGS=single TIMEOUT 240 CMD ${TABLE} quick)
  job_row(pt2pt_table_p_tcp MODE tcp NP 3 ENV MPI_FLAGS=P TIMEOUT 240 CMD ${TABLE} quick)
  job_row(pt2pt_table_p_daemon MODE daemon NP 3 ENV MPI_FLAGS=P TIMEOUT 240 CMD ${TABLE} quick)
endif()
