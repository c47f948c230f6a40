! Datatype constructors with INTEGER arrays, their queries, and the
! Fortran 90 kinds: each built type is checked by its size and extent
! and by the data it carries between two ranks.
      PROGRAM FDTYPE2
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, I, PEER, T1, T2, T3, T4, T5, T6, SZ, F1, F2
      INTEGER BL(3), DI(3), TYPES(2), NI, NA, ND, COMB, W
      INTEGER(KIND=MPI_ADDRESS_KIND) AD(3), LB, EXT
      INTEGER A(20), B(20), IEXT(2), CI(8), CT(2)
      INTEGER(KIND=MPI_ADDRESS_KIND) CA(2)
      INTEGER STATUS(MPI_STATUS_SIZE)
      CALL START()
      PEER = 1 - MYRANK
!     W: the bytes of a default INTEGER (8 in the 8-byte mode)
      CALL MPI_TYPE_SIZE(MPI_INTEGER, W, IERR)
      CALL CHECK(W .EQ. KIND(0), 'integer size')
      DO I = 1, 20
        A(I) = I + 100 * MYRANK
      END DO
!     indexed: A(2), A(5..6), A(10..12)
      BL(1) = 1
      BL(2) = 2
      BL(3) = 3
      DI(1) = 1
      DI(2) = 4
      DI(3) = 9
      CALL MPI_TYPE_INDEXED(3, BL, DI, MPI_INTEGER, T1, IERR)
      CALL MPI_TYPE_COMMIT(T1, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. T1 .GE. 0, 'type_indexed')
      CALL MPI_TYPE_SIZE(T1, SZ, IERR)
      CALL CHECK(SZ .EQ. 6 * W, 'indexed size')
!     the MPI-1 results are default INTEGERs: the next word is untouched
      IEXT(2) = 77
      CALL MPI_TYPE_EXTENT(T1, IEXT, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. IEXT(1) .EQ. 11 * W .AND.
     &           IEXT(2) .EQ. 77, 'indexed extent')
      CALL MPI_TYPE_LB(T1, IEXT, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. IEXT(1) .EQ. W .AND. IEXT(2) .EQ. 77,
     &           'indexed lb')
      CALL MPI_TYPE_UB(T1, IEXT, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. IEXT(1) .EQ. 12 * W .AND.
     &           IEXT(2) .EQ. 77, 'indexed ub')
      CALL MPI_TYPE_GET_TRUE_EXTENT(T1, LB, EXT, IERR)
      CALL CHECK(LB .EQ. W .AND. EXT .EQ. 11 * W,
     &           'indexed true extent')
      CALL MPI_TYPE_GET_ENVELOPE(T1, NI, NA, ND, COMB, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. COMB .EQ. MPI_COMBINER_INDEXED
     &           .AND. NI .EQ. 7 .AND. NA .EQ. 0 .AND. ND .EQ. 1,
     &           'indexed envelope')
!     the contents: count, block lengths, displacements; the old type
      CALL MPI_TYPE_GET_CONTENTS(T1, 8, 2, 2, CI, CA, CT, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. CI(1) .EQ. 3 .AND. CI(2) .EQ. 1
     &  .AND. CI(4) .EQ. 3 .AND. CI(5) .EQ. 1 .AND. CI(7) .EQ. 9
     &  .AND. CT(1) .EQ. MPI_INTEGER, 'get_contents')
      CALL XCHG(A, T1, B, 6)
      CALL CHECK(B(1) .EQ. 2 + 100 * PEER .AND. B(2) .EQ. 5 + 100 * PEER
     &  .AND. B(6) .EQ. 12 + 100 * PEER, 'indexed data')
!     hindexed with INTEGER byte displacements: the same layout
      DI(1) = W
      DI(2) = 4 * W
      DI(3) = 9 * W
      CALL MPI_TYPE_HINDEXED(3, BL, DI, MPI_INTEGER, T2, IERR)
      CALL MPI_TYPE_COMMIT(T2, IERR)
      CALL CHECK(IERR .EQ. 0, 'type_hindexed')
      CALL XCHG(A, T2, B, 6)
      CALL CHECK(B(3) .EQ. 6 + 100 * PEER .AND. B(4) .EQ. 10 + 100*PEER,
     &           'hindexed data')
!     create_hindexed with address-kind displacements
      AD(1) = W
      AD(2) = 4 * W
      AD(3) = 9 * W
      CALL MPI_TYPE_CREATE_HINDEXED(3, BL, AD, MPI_INTEGER, T3, IERR)
      CALL MPI_TYPE_COMMIT(T3, IERR)
      CALL CHECK(IERR .EQ. 0, 'type_create_hindexed')
      CALL XCHG(A, T3, B, 6)
      CALL CHECK(B(5) .EQ. 11 + 100 * PEER, 'create_hindexed data')
!     indexed block: A(1..2), A(8..9), A(15..16)
      DI(1) = 0
      DI(2) = 7
      DI(3) = 14
      CALL MPI_TYPE_CREATE_INDEXED_BLOCK(3, 2, DI, MPI_INTEGER, T4,
     &                                   IERR)
      CALL MPI_TYPE_COMMIT(T4, IERR)
      CALL CHECK(IERR .EQ. 0, 'type_create_indexed_block')
      CALL XCHG(A, T4, B, 6)
      CALL CHECK(B(3) .EQ. 8 + 100 * PEER .AND. B(6) .EQ. 16 + 100*PEER,
     &           'indexed block data')
!     struct with INTEGER displacements, then resized to 12 bytes
      BL(1) = 1
      BL(2) = 1
      DI(1) = 0
      DI(2) = 2 * W
      TYPES(1) = MPI_INTEGER
      TYPES(2) = MPI_INTEGER
      CALL MPI_TYPE_STRUCT(2, BL, DI, TYPES, T5, IERR)
      CALL CHECK(IERR .EQ. 0, 'type_struct')
      EXT = 4 * W
      CALL MPI_TYPE_CREATE_RESIZED(T5, 0_MPI_ADDRESS_KIND, EXT, T6,
     &                             IERR)
      CALL MPI_TYPE_COMMIT(T6, IERR)
      CALL MPI_TYPE_GET_EXTENT(T6, LB, EXT, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. LB .EQ. 0 .AND. EXT .EQ. 4 * W,
     &           'resized extent')
!     a derived old type comes back as the same handle, a new reference
      CALL MPI_TYPE_GET_CONTENTS(T6, 0, 2, 1, CI, CA, CT, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. CT(1) .EQ. T5 .AND. CA(2) .EQ. 4 * W,
     &           'contents of resized')
      CALL MPI_TYPE_FREE(CT(1), IERR)
      CALL CHECK(IERR .EQ. 0, 'free returned type')
      CALL MPI_SENDRECV(A, 3, T6, PEER, 7, B, 6, MPI_INTEGER, PEER, 7,
     &                  MPI_COMM_WORLD, STATUS, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. B(2) .EQ. 3 + 100 * PEER .AND.
     &  B(3) .EQ. 5 + 100 * PEER .AND. B(6) .EQ. 11 + 100 * PEER,
     &  'resized struct data')
!     an invalid old type is reported, newtype -1
      T5 = 12345
      CALL MPI_TYPE_INDEXED(3, BL, DI, -7, T5, IERR)
      CALL CHECK(IERR .NE. 0 .AND. T5 .EQ. -1, 'bad old type')
!     Fortran 90 kinds: the same arguments give the same handle
      CALL MPI_TYPE_CREATE_F90_INTEGER(5, F1, IERR)
      CALL MPI_TYPE_CREATE_F90_INTEGER(5, F2, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. F1 .EQ. F2, 'f90 integer')
      CALL MPI_TYPE_SIZE(F1, SZ, IERR)
      CALL CHECK(SZ .EQ. 4, 'f90 integer size')
      CALL MPI_TYPE_CREATE_F90_REAL(6, 30, F1, IERR)
      CALL MPI_TYPE_CREATE_F90_REAL(6, 30, F2, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. F1 .EQ. F2, 'f90 real')
      CALL MPI_TYPE_CREATE_F90_COMPLEX(15, 300, F1, IERR)
      CALL MPI_TYPE_SIZE(F1, SZ, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. 16, 'f90 complex')
      CALL MPI_TYPE_MATCH_SIZE(MPI_TYPECLASS_REAL, 8, F1, IERR)
      CALL MPI_TYPE_MATCH_SIZE(MPI_TYPECLASS_REAL, 8, F2, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. F1 .EQ. F2, 'match_size')
      CALL MPI_TYPE_SIZE(F1, SZ, IERR)
      CALL CHECK(SZ .EQ. 8, 'match_size size')
      CALL MPI_TYPE_FREE(T1, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. T1 .EQ. MPI_DATATYPE_NULL, 'free')
      CALL FINISH('f_dtype2')
      END

! Sends one element of TYPE from A to the peer, receives N INTEGERs.
      SUBROUTINE XCHG(A, TYPE, B, N)
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER A(*), TYPE, B(*), N, I, IERR
      INTEGER STATUS(MPI_STATUS_SIZE)
      DO I = 1, N
        B(I) = 0
      END DO
      CALL MPI_SENDRECV(A, 1, TYPE, 1 - MYRANK, 5, B, N, MPI_INTEGER,
     &                  1 - MYRANK, 5, MPI_COMM_WORLD, STATUS, IERR)
      CALL CHECK(IERR .EQ. 0, 'sendrecv')
      END
