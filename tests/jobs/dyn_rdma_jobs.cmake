# Connections to processes of other jobs through the RDMA device: two jobs of
# two mpirun runs that meet at a port (dyn_rdma_two.cmake), and spawned
# children, over the InfiniBand stand-in with --rdma-local.  The program
# checks the road from the descriptors a first connection leaves open (none
# over the device, one per remote process over TCP), and the data of every
# message.  Processes whose interconnect words differ, whose slot layouts
# differ, that are on different device fabrics, or on one host with
# VXMP_LOCAL_OFFWORLD=tcp on either side, meet over TCP.  Over MX the jobs
# connect their endpoints.
add_executable(dyn_rdma dyn_rdma.c)
target_link_libraries(dyn_rdma PRIVATE mtvxmpi)
set(DYN_RDMA $<TARGET_FILE:dyn_rdma>)
set(IBAL_LOCAL "--ic;ibal;--rdma-local")

# A row of two jobs (dyn_rdma_two.cmake): server and client ranks (SNP,
# CNP; RANKS: both), their mpirun options (SOPTS, COPTS) and environments
# (SENV, CENV), the road the program must find (ROAD), and FABRIC=own for a
# fabric of each job's own instead of one for both.
set(TWO_JOBS TIMEOUT 120 LABELS dyn rdma SCRIPT dyn_rdma_two.cmake DEFS PROG=${DYN_RDMA})
set(MX_LOCAL "--ic;mx;--rdma-local")
job_row(dyn_rdma_two_jobs RANKS 5 ${TWO_JOBS} SNP=2 CNP=3 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" ROAD=rdma)
job_row(dyn_rdma_three_to_one RANKS 4 ${TWO_JOBS} SNP=3 CNP=1 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" ROAD=rdma)
job_row(dyn_rdma_sendrecv_mode RANKS 4 ${TWO_JOBS} SNP=2 CNP=2 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}"
  SENV=VXMPI_USE_SNDRCV=1 CENV=VXMPI_USE_SNDRCV=1 ROAD=rdma)
job_row(dyn_rdma_srq_mode RANKS 5 ${TWO_JOBS} SNP=2 CNP=3 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" SENV=VXMPI_USE_SRQ=1 CENV=VXMPI_USE_SRQ=1
  ROAD=rdma)
# Two and three envelopes per peer: credits come back after every slot or
# two, also while a process waits in the handshake with the other job and
# while the jobs disconnect, whose processes close their connections in one
# exchange of notices.
set(ENVELOPES_2 SENV=MPI_RDMA_NENVELOPE=2 CENV=MPI_RDMA_NENVELOPE=2 ROAD=rdma)
set(ENVELOPES_3 SENV=MPI_RDMA_NENVELOPE=3 CENV=MPI_RDMA_NENVELOPE=3 ROAD=rdma)
job_row(dyn_rdma_two_envelopes_3_2 RANKS 5 ${TWO_JOBS} SNP=3 CNP=2 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" ${ENVELOPES_2})
job_row(dyn_rdma_two_envelopes_2_3 RANKS 5 ${TWO_JOBS} SNP=2 CNP=3 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" ${ENVELOPES_2})
job_row(dyn_rdma_three_envelopes_3_2 RANKS 5 ${TWO_JOBS} SNP=3 CNP=2 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" ${ENVELOPES_3})
job_row(dyn_rdma_three_envelopes_2_3 RANKS 5 ${TWO_JOBS} SNP=2 CNP=3 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" ${ENVELOPES_3})
# TCP: forced on one side only, other interconnect words (no device, or
# another device), other slot layouts.
job_row(dyn_rdma_offworld_tcp RANKS 4 ${TWO_JOBS} SNP=2 CNP=2 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" CENV=VXMP_LOCAL_OFFWORLD=TCP ROAD=tcp)
job_row(dyn_rdma_other_bits RANKS 4 ${TWO_JOBS} SNP=2 CNP=2 "SOPTS=${IBAL_LOCAL}" ROAD=tcp)
job_row(dyn_rdma_other_layout RANKS 4 ${TWO_JOBS} SNP=2 CNP=2 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" CENV=VXMPI_USE_SNDRCV=1 ROAD=tcp)
job_row(dyn_rdma_ibal_mx RANKS 4 ${TWO_JOBS} SNP=2 CNP=2 "SOPTS=${IBAL_LOCAL}" "COPTS=${MX_LOCAL}" ROAD=tcp)
# Two fabrics: queue pairs or endpoints of one do not reach the other.
job_row(dyn_rdma_own_fabrics RANKS 5 ${TWO_JOBS} SNP=2 CNP=3 "SOPTS=${IBAL_LOCAL}" "COPTS=${IBAL_LOCAL}" ROAD=tcp FABRIC=own)
job_row(dyn_rdma_mx_own_fabrics RANKS 3 ${TWO_JOBS} SNP=1 CNP=2 "SOPTS=${MX_LOCAL}" "COPTS=${MX_LOCAL}" ROAD=tcp
  FABRIC=own)
# Over MX: the two jobs exchange their endpoints and filters over the socket.
job_row(dyn_rdma_mx RANKS 5 ${TWO_JOBS} SNP=2 CNP=3 "SOPTS=${MX_LOCAL}" "COPTS=${MX_LOCAL}" ROAD=rdma)

# Spawned children over the device: a disconnect, and the two orders in which
# parents and children may finalize without one.
# A row of spawned children: parents (NP), then the program's words: the
# children, the road, the end.  Nothing may be reported broken or left open
# at the end.
set(SPAWN_ROW OUT "spawn 0 ok.*child 0 ok|child 0 ok.*spawn 0 ok" TIMEOUT 120 LABELS dyn rdma
  FAIL "is broken|did not end its connection|FAIL " CMD ${DYN_RDMA} spawn)
job_row(dyn_rdma_spawn_disconnect NP 2 OPTS ${IBAL_LOCAL} ${SPAWN_ROW} 2 rdma disconnect)
job_row(dyn_rdma_spawn_disconnect_three NP 2 OPTS ${IBAL_LOCAL}
  ENV MPI_RDMA_NENVELOPE=3 ${SPAWN_ROW} 2 rdma disconnect)
job_row(dyn_rdma_spawn_disconnect_two NP 2 OPTS ${IBAL_LOCAL}
  ENV MPI_RDMA_NENVELOPE=2 ${SPAWN_ROW} 2 rdma disconnect)
job_row(dyn_rdma_spawn_parents_finalize NP 2 OPTS ${IBAL_LOCAL} ${SPAWN_ROW} 3 rdma finalize)
job_row(dyn_rdma_spawn_children_finalize NP 1 OPTS ${IBAL_LOCAL} ${SPAWN_ROW} 2 rdma children_first)
job_row(dyn_rdma_spawn_srq_finalize NP 2 OPTS ${IBAL_LOCAL} ENV VXMPI_USE_SRQ=1 ${SPAWN_ROW} 2 rdma finalize)
job_row(dyn_rdma_spawn_sendrecv_finalize NP 1 OPTS ${IBAL_LOCAL}
  ENV VXMPI_USE_SNDRCV=1 ${SPAWN_ROW} 2 rdma children_first)
job_row(dyn_rdma_spawn_mx NP 2 OPTS ${MX_LOCAL} ${SPAWN_ROW} 2 rdma finalize)

# Two groups of one job that meet at a port, and a join over a socket, with
# the job's ranks on the device.
job_row(dyn_rdma_port_groups NP 4 OPTS ${IBAL_LOCAL} OUT "groups ok" TIMEOUT 90 LABELS dyn rdma
  CMD ${DYN_PORT} groups)
job_row(dyn_rdma_port_join NP 2 OPTS ${IBAL_LOCAL} OUT "join ok" TIMEOUT 90 LABELS dyn rdma CMD ${DYN_PORT} join)
