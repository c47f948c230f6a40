! Topologies from Fortran: a periodic ring of all ranks as a Cartesian
! communicator, its queries, shifts and a sub-grid; dims_create; a
! ring graph and its queries.
      PROGRAM FTOPO
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, CART, SUB, GRA, ND, ST, SRC, DST, RK, NN, NE, I
      INTEGER DIMS(2), COORDS(2), NB(4), IDX(8), EDG(16), D2(2)
      LOGICAL PER(2), REM(2), PER2(2)
      CALL START()
      DIMS(1) = NPROCS
      DIMS(2) = 1
      PER(1) = .TRUE.
      PER(2) = .FALSE.
      CALL MPI_CART_CREATE(MPI_COMM_WORLD, 2, DIMS, PER, .FALSE., CART,
     &                     IERR)
      CALL CHECK(IERR .EQ. 0 .AND. CART .NE. MPI_COMM_NULL,
     &           'cart_create')
      CALL MPI_TOPO_TEST(CART, ST, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. ST .EQ. MPI_CART, 'topo_test')
      CALL MPI_CARTDIM_GET(CART, ND, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. ND .EQ. 2, 'cartdim_get')
      PER2(1) = .FALSE.
      PER2(2) = .TRUE.
      CALL MPI_CART_GET(CART, 2, D2, PER2, COORDS, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. D2(1) .EQ. NPROCS .AND. PER2(1)
     &  .AND. .NOT. PER2(2) .AND. COORDS(1) .EQ. MYRANK, 'cart_get')
      CALL MPI_CART_COORDS(CART, MYRANK, 2, COORDS, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. COORDS(1) .EQ. MYRANK .AND.
     &           COORDS(2) .EQ. 0, 'cart_coords')
      CALL MPI_CART_RANK(CART, COORDS, RK, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. RK .EQ. MYRANK, 'cart_rank')
      CALL MPI_CART_SHIFT(CART, 0, 1, SRC, DST, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. DST .EQ. MOD(MYRANK + 1, NPROCS)
     &  .AND. SRC .EQ. MOD(MYRANK + NPROCS - 1, NPROCS), 'cart_shift')
      REM(1) = .FALSE.
      REM(2) = .TRUE.
      CALL MPI_CART_SUB(CART, REM, SUB, IERR)
      CALL MPI_CARTDIM_GET(SUB, ND, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. ND .EQ. 1, 'cart_sub')
      D2(1) = 0
      D2(2) = 0
      CALL MPI_DIMS_CREATE(6, 2, D2, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. D2(1) .EQ. 3 .AND. D2(2) .EQ. 2,
     &           'dims_create')
!     a ring graph: node i joined to i-1 and i+1
      DO I = 1, NPROCS
        IDX(I) = 2 * I
        EDG(2 * I - 1) = MOD(I - 2 + NPROCS, NPROCS)
        EDG(2 * I) = MOD(I, NPROCS)
      END DO
      CALL MPI_GRAPH_CREATE(MPI_COMM_WORLD, NPROCS, IDX, EDG, .FALSE.,
     &                      GRA, IERR)
      CALL CHECK(IERR .EQ. 0, 'graph_create')
      CALL MPI_GRAPHDIMS_GET(GRA, NN, NE, IERR)
      CALL CHECK(NN .EQ. NPROCS .AND. NE .EQ. 2 * NPROCS, 'graphdims')
      CALL MPI_GRAPH_NEIGHBORS_COUNT(GRA, MYRANK, NN, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. NN .EQ. 2, 'neighbors_count')
      CALL MPI_GRAPH_NEIGHBORS(GRA, MYRANK, 4, NB, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. NB(2) .EQ. MOD(MYRANK + 1, NPROCS),
     &           'graph_neighbors')
      CALL MPI_GRAPH_GET(GRA, 8, 16, IDX, EDG, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. IDX(NPROCS) .EQ. 2 * NPROCS,
     &           'graph_get')
      CALL MPI_COMM_FREE(GRA, IERR)
      CALL MPI_COMM_FREE(SUB, IERR)
      CALL MPI_COMM_FREE(CART, IERR)
      CALL FINISH('f_topo')
      END
