! One-sided communication from Fortran over memory from MPI_ALLOC_MEM: the
! window's attributes, fence epochs with put, get and accumulate, a
! post/start/complete/wait epoch watched with MPI_WIN_TEST, and a passive
! target epoch.  Address-kind arguments are INTEGER(MPI_ADDRESS_KIND)
! variables in both INTEGER widths.
      PROGRAM FWIN
      USE ISO_C_BINDING
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER N
      PARAMETER (N = 8)
      INTEGER IERR, WIN, ISZ, DU, I, NEXT, PREV, G, GW, GO, RES
      INTEGER(KIND=MPI_ADDRESS_KIND) SIZE, BASEPTR, VAL, DISP, ZPTR
      TYPE(C_PTR) CP
      INTEGER, POINTER :: WBUF(:)
      INTEGER A(N)
      LOGICAL FLAG
      CALL START()
      NEXT = MOD(MYRANK + 1, NPROCS)
      PREV = MOD(MYRANK + NPROCS - 1, NPROCS)
      CALL MPI_TYPE_SIZE(MPI_INTEGER, ISZ, IERR)
!     the window's memory, reached through a Fortran pointer
      SIZE = N * ISZ
      BASEPTR = 0
      CALL MPI_ALLOC_MEM(SIZE, MPI_INFO_NULL, BASEPTR, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. BASEPTR .NE. 0, 'alloc_mem')
      IF (NFAIL .NE. 0) CALL FINISH('f_win')
      CP = TRANSFER(BASEPTR, CP)
      CALL C_F_POINTER(CP, WBUF, (/ N /))
      DO I = 1, N
        WBUF(I) = 100 * MYRANK + I
      END DO
!     a zero size gives the null address
      SIZE = 0
      ZPTR = -1
      CALL MPI_ALLOC_MEM(SIZE, MPI_INFO_NULL, ZPTR, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. ZPTR .EQ. 0, 'alloc_mem of 0 bytes')
      SIZE = N * ISZ
      CALL MPI_WIN_CREATE(WBUF, SIZE, ISZ, MPI_INFO_NULL,
     &                    MPI_COMM_WORLD, WIN, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. WIN .GE. 0, 'win_create')
!     the predefined attributes: the base is the memory's address
      VAL = -1
      CALL MPI_WIN_GET_ATTR(WIN, MPI_WIN_BASE, VAL, FLAG, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. FLAG .AND. VAL .EQ. BASEPTR,
     &           'MPI_WIN_BASE')
      CALL MPI_WIN_GET_ATTR(WIN, MPI_WIN_SIZE, VAL, FLAG, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. FLAG .AND. VAL .EQ. SIZE,
     &           'MPI_WIN_SIZE')
      CALL MPI_WIN_GET_ATTR(WIN, MPI_WIN_DISP_UNIT, VAL, FLAG, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. FLAG .AND. VAL .EQ. ISZ,
     &           'MPI_WIN_DISP_UNIT')
      CALL MPI_WIN_GET_GROUP(WIN, G, IERR)
      CALL MPI_COMM_GROUP(MPI_COMM_WORLD, GW, IERR)
      CALL MPI_GROUP_COMPARE(G, GW, RES, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. RES .EQ. MPI_IDENT, 'win_get_group')
      CALL MPI_GROUP_FREE(G, IERR)
!     fence epoch: my rank into element 1 of the next rank, element 2 of
!     the previous rank read, every rank's rank added into element 3 of
!     rank 0
      CALL MPI_WIN_FENCE(MPI_MODE_NOPRECEDE, WIN, IERR)
      CALL CHECK(IERR .EQ. 0, 'win_fence')
      A(1) = MYRANK
      DISP = 0
      CALL MPI_PUT(A(1), 1, MPI_INTEGER, NEXT, DISP, 1, MPI_INTEGER,
     &             WIN, IERR)
      CALL CHECK(IERR .EQ. 0, 'put')
      DISP = 1
      A(2) = -1
      CALL MPI_GET(A(2), 1, MPI_INTEGER, PREV, DISP, 1, MPI_INTEGER,
     &             WIN, IERR)
      CALL CHECK(IERR .EQ. 0, 'get')
      A(3) = MYRANK + 1
      DISP = 2
      CALL MPI_ACCUMULATE(A(3), 1, MPI_INTEGER, 0, DISP, 1,
     &                    MPI_INTEGER, MPI_SUM, WIN, IERR)
      CALL CHECK(IERR .EQ. 0, 'accumulate')
      CALL MPI_WIN_FENCE(MPI_MODE_NOSUCCEED, WIN, IERR)
      CALL CHECK(WBUF(1) .EQ. PREV, 'put data')
      CALL CHECK(A(2) .EQ. 100 * PREV + 2, 'get data')
      IF (MYRANK .EQ. 0) CALL CHECK(WBUF(3) .EQ. 3 +
     &                  NPROCS * (NPROCS + 1) / 2, 'accumulate data')
!     general active target: rank 1 puts into rank 0, which waits with
!     MPI_WIN_TEST (the flag is the C value 1)
      IF (NPROCS .GE. 2 .AND. MYRANK .LE. 1) THEN
        CALL MPI_GROUP_INCL(GW, 1, 1 - MYRANK, GO, IERR)
        IF (MYRANK .EQ. 0) THEN
          CALL MPI_WIN_POST(GO, 0, WIN, IERR)
          CALL CHECK(IERR .EQ. 0, 'win_post')
          FLAG = .FALSE.
          DO WHILE (.NOT. FLAG .AND. IERR .EQ. 0)
            CALL MPI_WIN_TEST(WIN, FLAG, IERR)
          END DO
          CALL CHECK(IERR .EQ. 0 .AND. FLAG, 'win_test')
          CALL CHECK(WBUF(4) .EQ. 77, 'data of the post epoch')
        ELSE
          CALL MPI_WIN_START(GO, 0, WIN, IERR)
          CALL CHECK(IERR .EQ. 0, 'win_start')
          A(4) = 77
          DISP = 3
          CALL MPI_PUT(A(4), 1, MPI_INTEGER, 0, DISP, 1, MPI_INTEGER,
     &                 WIN, IERR)
          CALL MPI_WIN_COMPLETE(WIN, IERR)
          CALL CHECK(IERR .EQ. 0, 'win_complete')
        END IF
        CALL MPI_GROUP_FREE(GO, IERR)
      END IF
!     passive target: every rank writes its rank + 1 into its own element
!     5 + r of rank 0 under an exclusive lock
      A(5) = MYRANK + 1
      DISP = 4 + MYRANK
      IF (DISP .LT. N) THEN
        CALL MPI_WIN_LOCK(MPI_LOCK_EXCLUSIVE, 0, 0, WIN, IERR)
        CALL CHECK(IERR .EQ. 0, 'win_lock')
        CALL MPI_PUT(A(5), 1, MPI_INTEGER, 0, DISP, 1, MPI_INTEGER,
     &               WIN, IERR)
        CALL MPI_WIN_UNLOCK(0, WIN, IERR)
        CALL CHECK(IERR .EQ. 0, 'win_unlock')
      END IF
      CALL MPI_BARRIER(MPI_COMM_WORLD, IERR)
      IF (MYRANK .EQ. 0) THEN
        CALL MPI_WIN_LOCK(MPI_LOCK_SHARED, 0, 0, WIN, IERR)
        DO I = 0, MIN(NPROCS, N - 4) - 1
          CALL CHECK(WBUF(5 + I) .EQ. I + 1, 'data of the lock epoch')
        END DO
        CALL MPI_WIN_UNLOCK(0, WIN, IERR)
      END IF
      CALL MPI_GROUP_FREE(GW, IERR)
      CALL MPI_WIN_FREE(WIN, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. WIN .EQ. MPI_WIN_NULL, 'win_free')
      CALL MPI_FREE_MEM(WBUF, IERR)
      CALL CHECK(IERR .EQ. 0, 'free_mem')
      CALL FINISH('f_win')
      END
