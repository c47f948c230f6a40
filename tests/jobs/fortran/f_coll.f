! Collectives from Fortran: in place and not, count and displacement
! arrays, datatype arrays, and reductions with Fortran user operators.
      PROGRAM FCOLL
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      EXTERNAL MYSUM
      INTEGER IERR, I, OP, N, ROOT
      INTEGER A(16), B(16), CNTS(16), DISPS(16), TYPES(16)
      LOGICAL COMM
      INTEGER NCALLS, LASTTYPE
      COMMON /OPCALLS/ NCALLS, LASTTYPE
      CALL START()
      N = NPROCS
      NCALLS = 0
      LASTTYPE = -1
      CALL MPI_BARRIER(MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0, 'barrier')
!     broadcast from the last rank
      ROOT = N - 1
      A(1) = MYRANK + 10
      CALL MPI_BCAST(A, 1, MPI_INTEGER, ROOT, MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. A(1) .EQ. ROOT + 10, 'bcast')
!     allreduce, then in place
      A(1) = MYRANK + 1
      A(2) = 2 * (MYRANK + 1)
      CALL MPI_ALLREDUCE(A, B, 2, MPI_INTEGER, MPI_SUM,
     &                   MPI_COMM_WORLD, IERR)
      CALL CHECK(B(1) .EQ. N * (N + 1) / 2 .AND.
     &           B(2) .EQ. N * (N + 1), 'allreduce')
      CALL MPI_ALLREDUCE(MPI_IN_PLACE, A, 2, MPI_INTEGER, MPI_MAX,
     &                   MPI_COMM_WORLD, IERR)
      CALL CHECK(A(1) .EQ. N .AND. A(2) .EQ. 2 * N,
     &           'allreduce in place')
!     a Fortran user operator
      CALL MPI_OP_CREATE(MYSUM, .TRUE., OP, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. OP .GE. 0, 'op_create')
      CALL MPI_OP_COMMUTATIVE(OP, COMM, IERR)
      CALL CHECK(COMM, 'op_commutative')
      A(1) = MYRANK + 1
      A(2) = 1
      CALL MPI_ALLREDUCE(A, B, 2, MPI_INTEGER, OP, MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. B(1) .EQ. N * (N + 1) / 2 .AND.
     &           B(2) .EQ. N, 'allreduce with a user operator')
!     the operator runs where the reduction combines values, which need
!     not be every rank (a leaf of a tree only sends): every call saw the
!     datatype's Fortran index, and some rank made one
      CALL CHECK(NCALLS .EQ. 0 .OR. LASTTYPE .EQ. MPI_INTEGER,
     &           'user op datatype')
      CALL MPI_ALLREDUCE(NCALLS, I, 1, MPI_INTEGER, MPI_SUM,
     &                   MPI_COMM_WORLD, IERR)
      IF (N .GT. 1) CALL CHECK(I .GT. 0, 'user op call')
      CALL MPI_REDUCE(A, B, 2, MPI_INTEGER, OP, 0, MPI_COMM_WORLD, IERR)
      IF (MYRANK .EQ. 0) CALL CHECK(B(1) .EQ. N * (N + 1) / 2,
     &                              'reduce with a user operator')
      B(1) = 5
      B(2) = 6
      CALL MPI_REDUCE_LOCAL(A, B, 2, MPI_INTEGER, OP, IERR)
      CALL CHECK(B(1) .EQ. 5 + MYRANK + 1 .AND. B(2) .EQ. 7,
     &           'reduce_local')
      CALL MPI_SCAN(A, B, 1, MPI_INTEGER, OP, MPI_COMM_WORLD, IERR)
      CALL CHECK(B(1) .EQ. (MYRANK + 1) * (MYRANK + 2) / 2, 'scan')
      CALL MPI_OP_FREE(OP, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. OP .EQ. MPI_OP_NULL, 'op_free')
!     a second free, and a predefined operator, are refused
      CALL MPI_OP_FREE(OP, IERR)
      CALL CHECK(IERR .NE. 0 .AND. OP .EQ. MPI_OP_NULL,
     &           'op_free of the null operator')
      OP = MPI_SUM
      CALL MPI_OP_FREE(OP, IERR)
      CALL CHECK(IERR .NE. 0 .AND. OP .EQ. MPI_SUM,
     &           'op_free of a predefined operator')
      CALL MPI_OP_COMMUTATIVE(MPI_SUM, COMM, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. COMM, 'MPI_SUM commutative')
      CALL MPI_OP_CREATE(MYSUM, .FALSE., OP, IERR)
      CALL MPI_OP_COMMUTATIVE(OP, COMM, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. .NOT. COMM, 'op not commutative')
      CALL MPI_OP_FREE(OP, IERR)
!     gathers with counts and displacements: rank r gives r+1 values
      DO I = 1, MYRANK + 1
        A(I) = 100 * MYRANK + I
      END DO
      DO I = 1, N
        CNTS(I) = I
        DISPS(I) = (I - 1) * I / 2
      END DO
      CALL MPI_ALLGATHERV(A, MYRANK + 1, MPI_INTEGER, B, CNTS, DISPS,
     &                    MPI_INTEGER, MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0, 'allgatherv')
      CALL CHECK(B(DISPS(N) + N) .EQ. 100 * (N - 1) + N,
     &           'allgatherv data')
      CALL MPI_GATHER(MYRANK, 1, MPI_INTEGER, B, 1, MPI_INTEGER, 0,
     &                MPI_COMM_WORLD, IERR)
      IF (MYRANK .EQ. 0) CALL CHECK(B(N) .EQ. N - 1, 'gather')
!     reduce_scatter: rank r receives r+1 sums
      DO I = 1, N * (N + 1) / 2
        A(I) = I
      END DO
      CALL MPI_REDUCE_SCATTER(A, B, CNTS, MPI_INTEGER, MPI_SUM,
     &                        MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. B(1) .EQ. N * (DISPS(MYRANK+1) + 1),
     &           'reduce_scatter')
!     alltoallw: one integer to every rank, datatypes by rank
      DO I = 1, N
        A(I) = 10 * MYRANK + I - 1
        CNTS(I) = 1
        TYPES(I) = MPI_INTEGER
      END DO
      CALL MPI_TYPE_SIZE(MPI_INTEGER, I, IERR)
      DO ROOT = 1, N
        DISPS(ROOT) = (ROOT - 1) * I
      END DO
      CALL MPI_ALLTOALLW(A, CNTS, DISPS, TYPES, B, CNTS, DISPS, TYPES,
     &                   MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. B(N) .EQ. 10 * (N - 1) + MYRANK,
     &           'alltoallw')
      CALL FINISH('f_coll')
      END

      SUBROUTINE MYSUM(IN, INOUT, LEN, TYPE)
      IMPLICIT NONE
      INTEGER LEN, TYPE, I
      INTEGER IN(LEN), INOUT(LEN)
      INTEGER NCALLS, LASTTYPE
      COMMON /OPCALLS/ NCALLS, LASTTYPE
      NCALLS = NCALLS + 1
      LASTTYPE = TYPE
      DO I = 1, LEN
        INOUT(I) = INOUT(I) + IN(I)
      END DO
      END
