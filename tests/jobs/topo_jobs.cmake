# Process-topology job tests: cartesian, graph and distributed-graph
# communicators with real traffic along their edges, MPI_Dims_create, the
# error classes of bad input, and reordering with its report.  Rows: job_row
# (tests/job_rows.cmake), in the transport modes of MODES (the TCP and daemon
# tests end in _tcp and _daemon).  A program exits non-zero on any wrong
# result.
set(TOPO_PROGRAMS topo_cart topo_graph topo_dist topo_reorder)
foreach(prog ${TOPO_PROGRAMS})
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

foreach(prog ${TOPO_PROGRAMS})
  string(TOUPPER ${prog} PROG)
  set(${PROG} $<TARGET_FILE:${prog}>)
endforeach()

foreach(np 1 2 3 4 5 6)
  job_row(topo_cart_${np} MODES shm PLAIN_SHM NP ${np} OUT "rank 0 of ${np}: cart ok" CMD ${TOPO_CART})
  job_row(topo_graph_${np} MODES shm PLAIN_SHM NP ${np} OUT "rank 0 of ${np}: graph ok" CMD ${TOPO_GRAPH})
  job_row(topo_dist_${np} MODES shm PLAIN_SHM NP ${np} OUT "rank 0 of ${np}: dist graph ok" CMD ${TOPO_DIST})
endforeach()
job_row(topo_cart_8 MODES shm PLAIN_SHM NP 8 TIMEOUT 90 OUT "rank 0 of 8: cart ok" CMD ${TOPO_CART})
job_row(topo_dist_8 MODES shm PLAIN_SHM NP 8 TIMEOUT 90 OUT "rank 0 of 8: dist graph ok" CMD ${TOPO_DIST})
# Over TCP and through the daemons: the exchanges of construction and use.
job_row(topo_cart_net MODES tcp daemon PLAIN_SHM NP 4 TIMEOUT 90 OUT "rank 0 of 4: cart ok" CMD ${TOPO_CART})
job_row(topo_graph_net MODES tcp daemon PLAIN_SHM NP 5 TIMEOUT 90 OUT "rank 0 of 5: graph ok" CMD ${TOPO_GRAPH})
job_row(topo_dist_net MODES tcp daemon PLAIN_SHM NP 5 TIMEOUT 90 OUT "rank 0 of 5: dist graph ok" CMD ${TOPO_DIST})
# Argument checking on, and below thread level 3.
job_row(topo_cart_checked MODES shm PLAIN_SHM NP 5 ENV MPI_FLAGS=Eon OUT "cart ok" CMD ${TOPO_CART} checked)
job_row(topo_graph_checked MODES shm PLAIN_SHM NP 4 ENV MPI_FLAGS=Eon OUT "graph ok" CMD ${TOPO_GRAPH} checked)
job_row(topo_cart_single MODES shm PLAIN_SHM NP 3 ENV MPI_MT_FLAGS=single OUT "cart ok" CMD ${TOPO_CART})
job_row(topo_dist_single MODES shm PLAIN_SHM NP 4 ENV MPI_MT_FLAGS=single OUT "dist graph ok" CMD ${TOPO_DIST})
# Under MPI_FLAGS=M below level 3 the constructors pass the lockdown token.
job_row(topo_cart_mix MODES shm PLAIN_SHM NP 4 ENV MPI_MT_FLAGS=single MPI_FLAGS=M OUT "cart ok" CMD ${TOPO_CART})
job_row(topo_dist_mix MODES shm PLAIN_SHM NP 3 ENV MPI_MT_FLAGS=single MPI_FLAGS=M OUT "dist graph ok"
  CMD ${TOPO_DIST})
# The reordering report of rank 0: on one host, and with every process a
# host of its own, no order is cheaper and the order stays.
set(REORDER_RE "Reordering ranks for the call\nMPI_Cart_create\\(comm\\(size=4\\), ndims=2,\n                dims=\\[2 2\\], periods=\\[true false\\], reorder=true\\)\nDefault mapping of processes would result communication paths\n.*Reordering will not reduce overall communication cost\\.\nVoid the optimization and adopted unreordered mapping\\.\n.*MPI_Graph_create\\(comm\\(size=4\\), nnodes=4, \\.\\.\\., reorder=true\\)")
job_row(topo_reorder_report MODES shm tcp PLAIN_SHM NP 4 ENV MPI_FLAGS=o OUT "${REORDER_RE}" CMD ${TOPO_REORDER})
job_row(topo_reorder_quiet MODES shm PLAIN_SHM NP 6 OUT "rank 0 of 6: reorder ok" CMD ${TOPO_REORDER})
