! Communicators from Fortran: duplicate with attributes copied by the
! predefined and Fortran copy functions, split, compare, free, and
! intercommunicators.
      PROGRAM FCOMM
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, DUP, SPLIT, NONE, RES, K1, K2, GRP, SZ, RK
      INTEGER INTER, MERGED, HALF, RLEAD
      INTEGER(KIND=MPI_ADDRESS_KIND) VAL, EXTRA
      LOGICAL FLAG
      CALL START()
      EXTRA = 0
      CALL MPI_COMM_CREATE_KEYVAL(MPI_COMM_DUP_FN,
     &     MPI_COMM_NULL_DELETE_FN, K1, EXTRA, IERR)
      CALL MPI_KEYVAL_CREATE(MPI_NULL_COPY_FN, MPI_NULL_DELETE_FN, K2,
     &     EXTRA, IERR)
      VAL = 7
      CALL MPI_COMM_SET_ATTR(MPI_COMM_WORLD, K1, VAL, IERR)
      CALL MPI_ATTR_PUT(MPI_COMM_WORLD, K2, 9, IERR)
      CALL MPI_COMM_DUP(MPI_COMM_WORLD, DUP, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. DUP .GT. MPI_COMM_SELF, 'comm_dup')
      CALL MPI_COMM_GET_ATTR(DUP, K1, VAL, FLAG, IERR)
      CALL CHECK(FLAG .AND. VAL .EQ. 7, 'MPI_COMM_DUP_FN copied')
      CALL MPI_COMM_GET_ATTR(DUP, K2, VAL, FLAG, IERR)
      CALL CHECK(.NOT. FLAG, 'MPI_NULL_COPY_FN not copied')
      CALL MPI_COMM_COMPARE(MPI_COMM_WORLD, DUP, RES, IERR)
      CALL CHECK(RES .EQ. MPI_CONGRUENT, 'comm_compare')
      CALL MPI_COMM_GROUP(DUP, GRP, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. GRP .GE. 0, 'comm_group')
      CALL MPI_COMM_FREE(DUP, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. DUP .EQ. MPI_COMM_NULL, 'comm_free')
!     split into halves; MPI_UNDEFINED gives the null handle
      HALF = MOD(MYRANK, 2)
      CALL MPI_COMM_SPLIT(MPI_COMM_WORLD, HALF, -MYRANK, SPLIT, IERR)
      CALL MPI_COMM_SIZE(SPLIT, SZ, IERR)
      CALL MPI_COMM_RANK(SPLIT, RK, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. (NPROCS + 1 - HALF) / 2,
     &           'split size')
      CALL CHECK(RK .EQ. SZ - 1 - MYRANK / 2, 'split key order')
      CALL MPI_COMM_SPLIT(MPI_COMM_WORLD, MPI_UNDEFINED, 0, NONE, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. NONE .EQ. MPI_COMM_NULL,
     &           'split undefined')
!     an intercommunicator between the halves, merged again; the leader
!     of each half is its rank 0, the highest world rank of that parity
      RLEAD = NPROCS - 1
      IF (MOD(RLEAD, 2) .EQ. HALF) RLEAD = RLEAD - 1
      CALL MPI_INTERCOMM_CREATE(SPLIT, 0, MPI_COMM_WORLD, RLEAD, 5,
     &                          INTER, IERR)
      CALL CHECK(IERR .EQ. 0, 'intercomm_create')
      CALL MPI_COMM_TEST_INTER(INTER, FLAG, IERR)
      CALL CHECK(FLAG, 'comm_test_inter')
      CALL MPI_COMM_REMOTE_SIZE(INTER, SZ, IERR)
      CALL CHECK(SZ .EQ. (NPROCS + HALF) / 2, 'remote size')
      CALL MPI_INTERCOMM_MERGE(INTER, HALF .EQ. 1, MERGED, IERR)
      CALL MPI_COMM_SIZE(MERGED, SZ, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. NPROCS, 'intercomm_merge')
      CALL MPI_COMM_FREE(MERGED, IERR)
      CALL MPI_COMM_FREE(INTER, IERR)
      CALL MPI_COMM_FREE(SPLIT, IERR)
      CALL MPI_COMM_FREE_KEYVAL(K1, IERR)
      CALL MPI_KEYVAL_FREE(K2, IERR)
      CALL FINISH('f_comm')
      END
