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

# dyn_rdma_two(name server-ranks client-ranks "server options" "client options"
#              "server environment" "client environment" road [own])
# ("own": each job on a fabric of its own instead of one for both)
function(dyn_rdma_two name snp cnp sopts copts senv cenv road)
  add_test(NAME job.dyn_rdma_${name}
    COMMAND ${CMAKE_COMMAND} -DMPIRUN=${MPIRUN} -DPROG=${DYN_RDMA} -DJOBID=${JOB_PREFIX}-dr-${name}
            -DROOT=${CMAKE_BINARY_DIR} -DSNP=${snp} -DCNP=${cnp} "-DSOPTS=${sopts}" "-DCOPTS=${copts}"
            "-DSENV=${senv}" "-DCENV=${cenv}" -DROAD=${road} -DFABRIC=${ARGN}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/dyn_rdma_two.cmake)
  set_tests_properties(job.dyn_rdma_${name} PROPERTIES TIMEOUT 120 LABELS "dyn;rdma")
  math(EXPR ranks "${snp} + ${cnp}")
  job_row(job.dyn_rdma_${name} ${ranks})
endfunction()

dyn_rdma_two(two_jobs 2 3 "${IBAL_LOCAL}" "${IBAL_LOCAL}" "" "" rdma)
dyn_rdma_two(three_to_one 3 1 "${IBAL_LOCAL}" "${IBAL_LOCAL}" "" "" rdma)
dyn_rdma_two(sendrecv_mode 2 2 "${IBAL_LOCAL}" "${IBAL_LOCAL}" "VXMPI_USE_SNDRCV=1" "VXMPI_USE_SNDRCV=1" rdma)
dyn_rdma_two(srq_mode 2 3 "${IBAL_LOCAL}" "${IBAL_LOCAL}" "VXMPI_USE_SRQ=1" "VXMPI_USE_SRQ=1" rdma)
# Two and three envelopes per peer: credits come back after every slot or
# two, also while a process waits in the handshake with the other job and
# while the jobs disconnect, whose processes close their connections in one
# exchange of notices.
foreach(row "two|2|3;2" "two|2|2;3" "three|3|3;2" "three|3|2;3")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 word)
  list(GET row 1 n)
  list(GET row 2 snp)
  list(GET row 3 cnp)
  dyn_rdma_two(${word}_envelopes_${snp}_${cnp} ${snp} ${cnp} "${IBAL_LOCAL}" "${IBAL_LOCAL}"
    "MPI_RDMA_NENVELOPE=${n}" "MPI_RDMA_NENVELOPE=${n}" rdma)
endforeach()
# TCP: forced on one side only, other interconnect words (no device, or
# another device), other slot layouts.
dyn_rdma_two(offworld_tcp 2 2 "${IBAL_LOCAL}" "${IBAL_LOCAL}" "" "VXMP_LOCAL_OFFWORLD=TCP" tcp)
dyn_rdma_two(other_bits 2 2 "${IBAL_LOCAL}" "" "" "" tcp)
dyn_rdma_two(other_layout 2 2 "${IBAL_LOCAL}" "${IBAL_LOCAL}" "" "VXMPI_USE_SNDRCV=1" tcp)
dyn_rdma_two(ibal_mx 2 2 "${IBAL_LOCAL}" "--ic;mx;--rdma-local" "" "" tcp)
# Two fabrics: queue pairs or endpoints of one do not reach the other.
dyn_rdma_two(own_fabrics 2 3 "${IBAL_LOCAL}" "${IBAL_LOCAL}" "" "" tcp own)
dyn_rdma_two(mx_own_fabrics 1 2 "--ic;mx;--rdma-local" "--ic;mx;--rdma-local" "" "" tcp own)
# Over MX: the two jobs exchange their endpoints and filters over the socket.
dyn_rdma_two(mx 2 3 "--ic;mx;--rdma-local" "--ic;mx;--rdma-local" "" "" rdma)

# Spawned children over the device: a disconnect, and the two orders in which
# parents and children may finalize without one.
# dyn_rdma_spawn(name parents children "mpirun options" "environment" road end)
function(dyn_rdma_spawn name np nchild opts env road end)
  job_test(dyn_rdma_${name} ${np} "${opts}" 0 "spawn 0 ok.*child 0 ok|child 0 ok.*spawn 0 ok" "" 120
    ${DYN_RDMA} spawn ${nchild} ${road} ${end})
  # Nothing may be reported broken or left open at the end.
  set_tests_properties(job.dyn_rdma_${name} PROPERTIES LABELS "dyn;rdma"
    FAIL_REGULAR_EXPRESSION "is broken|did not end its connection|FAIL ")
  if(env)
    set_tests_properties(job.dyn_rdma_${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()
dyn_rdma_spawn(spawn_disconnect 2 2 "${IBAL_LOCAL}" "" rdma disconnect)
dyn_rdma_spawn(spawn_disconnect_three 2 2 "${IBAL_LOCAL}" "MPI_RDMA_NENVELOPE=3" rdma disconnect)
dyn_rdma_spawn(spawn_disconnect_two 2 2 "${IBAL_LOCAL}" "MPI_RDMA_NENVELOPE=2" rdma disconnect)
dyn_rdma_spawn(spawn_parents_finalize 2 3 "${IBAL_LOCAL}" "" rdma finalize)
dyn_rdma_spawn(spawn_children_finalize 1 2 "${IBAL_LOCAL}" "" rdma children_first)
dyn_rdma_spawn(spawn_srq_finalize 2 2 "${IBAL_LOCAL}" "VXMPI_USE_SRQ=1" rdma finalize)
dyn_rdma_spawn(spawn_sendrecv_finalize 1 2 "${IBAL_LOCAL}" "VXMPI_USE_SNDRCV=1" rdma children_first)
dyn_rdma_spawn(spawn_mx 2 2 "--ic;mx;--rdma-local" "" rdma finalize)

# Two groups of one job that meet at a port, and a join over a socket, with
# the job's ranks on the device.
foreach(row "groups;4;groups ok" "join;2;join ok")
  list(GET row 0 what)
  list(GET row 1 np)
  list(GET row 2 out)
  job_test(dyn_rdma_port_${what} ${np} "${IBAL_LOCAL}" 0 "${out}" "" 90 ${DYN_PORT} ${what})
  set_tests_properties(job.dyn_rdma_port_${what} PROPERTIES LABELS "dyn;rdma")
endforeach()
