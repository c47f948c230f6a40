# Process-topology job tests: cartesian, graph and distributed-graph
# communicators with real traffic along their edges, MPI_Dims_create, the
# error classes of bad input, and reordering with its report.  Each row: test
# name, program, ranks, transport modes (a ;-list of JOB_MODES), environment
# (a ;-list, quoted), timeout in seconds, stdout regex, then the program's
# arguments (the TCP and daemon rows end in _tcp and _daemon).  A program
# exits non-zero on any wrong result.
set(TOPO_PROGRAMS topo_cart topo_graph topo_dist topo_reorder)
foreach(prog ${TOPO_PROGRAMS})
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

function(topo_job name prog np modes env timeout out_re)
  foreach(mode ${modes})
    set(test topo_${name})
    if(NOT mode STREQUAL "shm")
      set(test ${test}_${mode})
    endif()
    job_test(${test} ${np} "${JOB_MODE_OPT_${mode}}" 0 "${out_re}" "" ${timeout}
      $<TARGET_FILE:${prog}> ${ARGN})
    set_tests_properties(job.${test} PROPERTIES LABELS "${mode}")
    if(env)
      set_tests_properties(job.${test} PROPERTIES ENVIRONMENT "${env}")
    endif()
  endforeach()
endfunction()

foreach(np 1 2 3 4 5 6)
  topo_job(cart_${np} topo_cart ${np} "shm" "" 60 "rank 0 of ${np}: cart ok")
  topo_job(graph_${np} topo_graph ${np} "shm" "" 60 "rank 0 of ${np}: graph ok")
  topo_job(dist_${np} topo_dist ${np} "shm" "" 60 "rank 0 of ${np}: dist graph ok")
endforeach()
topo_job(cart_8 topo_cart 8 "shm" "" 90 "rank 0 of 8: cart ok")
topo_job(dist_8 topo_dist 8 "shm" "" 90 "rank 0 of 8: dist graph ok")
# Over TCP and through the daemons: the exchanges of construction and use.
topo_job(cart_net topo_cart 4 "tcp;daemon" "" 90 "rank 0 of 4: cart ok")
topo_job(graph_net topo_graph 5 "tcp;daemon" "" 90 "rank 0 of 5: graph ok")
topo_job(dist_net topo_dist 5 "tcp;daemon" "" 90 "rank 0 of 5: dist graph ok")
# Argument checking on, and below thread level 3.
topo_job(cart_checked topo_cart 5 "shm" "MPI_FLAGS=Eon" 60 "cart ok" checked)
topo_job(graph_checked topo_graph 4 "shm" "MPI_FLAGS=Eon" 60 "graph ok" checked)
topo_job(cart_single topo_cart 3 "shm" "MPI_MT_FLAGS=single" 60 "cart ok")
topo_job(dist_single topo_dist 4 "shm" "MPI_MT_FLAGS=single" 60 "dist graph ok")
# Under MPI_FLAGS=M below level 3 the constructors pass the lockdown token.
topo_job(cart_mix topo_cart 4 "shm" "MPI_MT_FLAGS=single;MPI_FLAGS=M" 60 "cart ok")
topo_job(dist_mix topo_dist 3 "shm" "MPI_MT_FLAGS=single;MPI_FLAGS=M" 60 "dist graph ok")
# The reordering report of rank 0: on one host, and with every process a
# host of its own, no order is cheaper and the order stays.
set(REORDER_RE "Reordering ranks for the call\nMPI_Cart_create\\(comm\\(size=4\\), ndims=2,\n                dims=\\[2 2\\], periods=\\[true false\\], reorder=true\\)\nDefault mapping of processes would result communication paths\n.*Reordering will not reduce overall communication cost\\.\nVoid the optimization and adopted unreordered mapping\\.\n.*MPI_Graph_create\\(comm\\(size=4\\), nnodes=4, \\.\\.\\., reorder=true\\)")
topo_job(reorder_report topo_reorder 4 "shm;tcp" "MPI_FLAGS=o" 60 "${REORDER_RE}")
topo_job(reorder_quiet topo_reorder 6 "shm" "" 60 "rank 0 of 6: reorder ok")
