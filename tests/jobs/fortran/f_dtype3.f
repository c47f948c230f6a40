! Datatype constructors with scalar arguments and their wide forms: the
! MPI-1 MPI_TYPE_HVECTOR takes a default INTEGER stride, the MPI-2
! MPI_TYPE_CREATE_HVECTOR one of MPI_ADDRESS_KIND; duplicates and their
! contents; names read back into blank-padded variables.  Each type is
! checked by the data it carries to the other rank.
      PROGRAM FDTYPE3
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, I, PEER, W, T1, T2, T3, T4, T5, SZ, NI, NA, ND, COMB
      INTEGER A(20), B(20), CI(4), CT(2), BL(2), DI(2), LEN
      INTEGER(KIND=MPI_ADDRESS_KIND) ASTRIDE, CA(2), LB, EXT
      CHARACTER*20 NAME
!     the stride and a word after it that must not be read with it
      INTEGER STRIDE, JUNK
      COMMON /HVEC/ STRIDE, JUNK
      CALL START()
      PEER = 1 - MYRANK
      CALL MPI_TYPE_SIZE(MPI_INTEGER, W, IERR)
      DO I = 1, 20
        A(I) = I + 100 * MYRANK
      END DO
!     contiguous: A(1..3)
      CALL MPI_TYPE_CONTIGUOUS(3, MPI_INTEGER, T1, IERR)
      CALL MPI_TYPE_COMMIT(T1, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. T1 .GE. 0, 'type_contiguous')
      CALL XCHG3(A, T1, B, 3)
      CALL CHECK(B(1) .EQ. 1 + 100 * PEER .AND.
     &           B(3) .EQ. 3 + 100 * PEER, 'contiguous data')
!     MPI-1 hvector, byte stride of three INTEGERs: A(1), A(4)
      STRIDE = 3 * W
      JUNK = -1
      CALL MPI_TYPE_HVECTOR(2, 1, STRIDE, MPI_INTEGER, T2, IERR)
      CALL MPI_TYPE_COMMIT(T2, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. T2 .GE. 0, 'type_hvector')
      CALL MPI_TYPE_GET_EXTENT(T2, LB, EXT, IERR)
      CALL CHECK(LB .EQ. 0 .AND. EXT .EQ. 4 * W, 'hvector extent')
      CALL XCHG3(A, T2, B, 2)
      CALL CHECK(B(1) .EQ. 1 + 100 * PEER .AND.
     &           B(2) .EQ. 4 + 100 * PEER, 'hvector data')
!     MPI-2 hvector, address-kind stride of two INTEGERs: A(1), A(3)
      ASTRIDE = 2 * W
      CALL MPI_TYPE_CREATE_HVECTOR(2, 1, ASTRIDE, MPI_INTEGER, T3,
     &                             IERR)
      CALL MPI_TYPE_COMMIT(T3, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. T3 .GE. 0, 'type_create_hvector')
      CALL MPI_TYPE_GET_ENVELOPE(T3, NI, NA, ND, COMB, IERR)
      CALL CHECK(COMB .EQ. MPI_COMBINER_HVECTOR .AND. NI .EQ. 2 .AND.
     &           NA .EQ. 1 .AND. ND .EQ. 1, 'create_hvector envelope')
      CA(1) = -1
      CALL MPI_TYPE_GET_CONTENTS(T3, 4, 2, 2, CI, CA, CT, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. CI(1) .EQ. 2 .AND. CI(2) .EQ. 1
     &  .AND. CA(1) .EQ. ASTRIDE .AND. CT(1) .EQ. MPI_INTEGER,
     &  'create_hvector contents')
!     a duplicate carries the same data; its contents name the original
      CALL MPI_TYPE_DUP(T3, T4, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. T4 .GE. 0 .AND. T4 .NE. T3,
     &           'type_dup')
      CALL MPI_TYPE_GET_ENVELOPE(T4, NI, NA, ND, COMB, IERR)
      CALL CHECK(COMB .EQ. MPI_COMBINER_DUP .AND. ND .EQ. 1,
     &           'dup envelope')
      CALL MPI_TYPE_GET_CONTENTS(T4, 4, 2, 2, CI, CA, CT, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. CT(1) .EQ. T3, 'dup contents')
      CALL XCHG3(A, T4, B, 2)
      CALL CHECK(B(1) .EQ. 1 + 100 * PEER .AND.
     &           B(2) .EQ. 3 + 100 * PEER, 'dup data')
!     names: set, then read back blank-padded
      CALL MPI_TYPE_SET_NAME(T4, 'pair  ', IERR)
      NAME = 'xxxxxxxxxxxxxxxxxxxx'
      CALL MPI_TYPE_GET_NAME(T4, NAME, LEN, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. NAME .EQ. 'pair' .AND. LEN .EQ. 6,
     &           'type name')
!     the wide form of an array constructor: A(2..3), A(7)
      BL(1) = 2
      BL(2) = 1
      DI(1) = 1
      DI(2) = 6
      CALL MPI_TYPE_INDEXEDL(2, BL, DI, MPI_INTEGER, T5, IERR)
      CALL MPI_TYPE_COMMIT(T5, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. T5 .GE. 0, 'type_indexedl')
      CALL MPI_TYPE_SIZE(T5, SZ, IERR)
      CALL CHECK(SZ .EQ. 3 * W, 'indexedl size')
      CALL XCHG3(A, T5, B, 3)
      CALL CHECK(B(1) .EQ. 2 + 100 * PEER .AND. B(2) .EQ. 3 + 100 * PEER
     &  .AND. B(3) .EQ. 7 + 100 * PEER, 'indexedl data')
!     freeing gives the null handle; a second free is refused
      CALL MPI_TYPE_FREE(T4, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. T4 .EQ. MPI_DATATYPE_NULL,
     &           'type_free')
      CALL MPI_TYPE_FREE(T4, IERR)
      CALL CHECK(IERR .NE. 0, 'second type_free')
      CALL MPI_TYPE_FREE(T1, IERR)
      CALL MPI_TYPE_FREE(T2, IERR)
      CALL MPI_TYPE_FREE(T3, IERR)
      CALL MPI_TYPE_FREE(T5, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. T5 .EQ. MPI_DATATYPE_NULL,
     &           'type_free of the rest')
      CALL FINISH('f_dtype3')
      END

! Sends one element of type T from A to the other rank and receives N
! INTEGERs into B.
      SUBROUTINE XCHG3(A, T, B, N)
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER A(*), T, B(*), N, IERR, I
      DO I = 1, N
        B(I) = -1
      END DO
      CALL MPI_SENDRECV(A, 1, T, 1 - MYRANK, 7, B, N, MPI_INTEGER,
     &                  1 - MYRANK, 7, MPI_COMM_WORLD,
     &                  MPI_STATUS_IGNORE, IERR)
      CALL CHECK(IERR .EQ. 0, 'sendrecv')
      END
