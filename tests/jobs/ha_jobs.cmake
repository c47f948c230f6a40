# High-availability mode with the rebuilding duplication (--ha-rebuild):
# MPI_Comm_dup gives the members that still reach one another a communicator
# of their own.  The program's words: the case, and the ranks it concerns
# (tests/jobs/ha_rebuild.cpp).  Every rank left checks its communicator and
# finalizes; a rank that goes ends with status 0, and so does the job.
add_executable(ha_rebuild ha_rebuild.cpp)
target_link_libraries(ha_rebuild PRIVATE mtvxmpi_internal)
add_dependencies(ha_rebuild gen_entries)
set(HA_REBUILD OPTS --ha-rebuild LABELS tcp TIMEOUT 90 CMD $<TARGET_FILE:ha_rebuild>)
job_row(ha_rebuild_alive NP 4 OUT "rank 3: rebuilt 4 ok" ${HA_REBUILD} alive)
job_row(ha_rebuild_dead_last NP 4 OUT "rank 0: rebuilt 3 ok" ${HA_REBUILD} dead 3)
job_row(ha_rebuild_dead_first NP 4 OUT "rank 3: rebuilt 3 ok" ${HA_REBUILD} dead 0)
job_row(ha_rebuild_dead_middle NP 5 OUT "rank 4: rebuilt 4 ok" ${HA_REBUILD} dead 2)
job_row(ha_rebuild_lost NP 4 OUT "rank 3: rebuilt 3 ok" ${HA_REBUILD} lost 1)
job_row(ha_rebuild_lost_row NP 4 OUT "rank 1: rebuilt 3 ok" ${HA_REBUILD} lost_row 3)
job_row(ha_rebuild_lost_row_first NP 4 OUT "rank 3: rebuilt 3 ok" ${HA_REBUILD} lost_row 0)
job_row(ha_rebuild_cut NP 4 OUT "rank 2: excluded ok" ${HA_REBUILD} cut 1 2)
# The HA word's bits reach the ranks: the mode, and the port-failover
# variable with or without the mode.
set(HA_WORDS LABELS tcp CMD $<TARGET_FILE:ha_rebuild> words)
job_row(ha_word_failover NP 2 OPTS --ha-port-failover OUT "rank 1: hamode 0x0 failover 1" ${HA_WORDS})
job_row(ha_word_ha_failover NP 2 OPTS --ha --ha-port-failover OUT "rank 1: hamode 0x1 failover 1" ${HA_WORDS})
job_row(ha_word_rebuild NP 2 OPTS --ha-rebuild OUT "rank 1: hamode 0x21 failover unset" ${HA_WORDS})
job_row(ha_word_all NP 2 OPTS --ha-port-failover --ha-rebuild OUT "rank 1: hamode 0x21 failover 1" ${HA_WORDS})
