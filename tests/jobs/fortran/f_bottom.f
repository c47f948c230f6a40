! Addresses from Fortran are absolute, as from C, and MPI_BOTTOM stands
! for address 0 wherever a buffer is taken: a struct of two variables
! made from MPI_GET_ADDRESS moves from and into MPI_BOTTOM by send and
! receive, broadcast and pack; a type whose displacements come from
! LOC does the same.
      PROGRAM FBOTTOM
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, I, PEER, STRT, HIND, POS, IA
      INTEGER N(3), BL(2), TYPES(2)
      INTEGER(KIND=MPI_ADDRESS_KIND) DISP(2), ADDR
      DOUBLE PRECISION X(2)
      CHARACTER*1 PACKED(100)
      INTEGER STATUS(MPI_STATUS_SIZE)
      CALL START()
      PEER = 1 - MYRANK
      CALL MPI_GET_ADDRESS(N, DISP(1), IERR)
      CALL CHECK(IERR .EQ. 0 .AND. DISP(1) .EQ. LOC(N),
     &           'get_address is absolute')
      CALL MPI_GET_ADDRESS(X(2), DISP(2), IERR)
      CALL CHECK(DISP(2) .EQ. LOC(X(2)), 'get_address of an element')
      CALL MPI_GET_ADDRESS(MPI_BOTTOM, ADDR, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. ADDR .EQ. 0, 'address of MPI_BOTTOM')
!     an INTEGER of this width holds an address only in the 8-byte mode
      IF (KIND(0) .EQ. 8) THEN
        CALL MPI_ADDRESS(X, IA, IERR)
        CALL CHECK(IERR .EQ. 0 .AND. IA .EQ. LOC(X), 'address')
      END IF
!     three integers and the second double, from and into MPI_BOTTOM
      BL(1) = 3
      BL(2) = 1
      TYPES(1) = MPI_INTEGER
      TYPES(2) = MPI_DOUBLE_PRECISION
      CALL MPI_TYPE_CREATE_STRUCT(2, BL, DISP, TYPES, STRT, IERR)
      CALL MPI_TYPE_COMMIT(STRT, IERR)
      CALL CHECK(IERR .EQ. 0, 'type_create_struct')
      CALL FILL(N, X, MYRANK)
      IF (MYRANK .EQ. 0) THEN
        CALL MPI_SEND(MPI_BOTTOM, 1, STRT, PEER, 1, MPI_COMM_WORLD,
     &                IERR)
        CALL CHECK(IERR .EQ. 0, 'send from MPI_BOTTOM')
      ELSE
        CALL MPI_RECV(MPI_BOTTOM, 1, STRT, PEER, 1, MPI_COMM_WORLD,
     &                STATUS, IERR)
        CALL CHECK(IERR .EQ. 0, 'recv into MPI_BOTTOM')
        CALL SAME(N, X, PEER, 'received struct')
      END IF
!     a broadcast from MPI_BOTTOM with the same type
      CALL FILL(N, X, MYRANK + 5)
      CALL MPI_BCAST(MPI_BOTTOM, 1, STRT, 1, MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0, 'bcast at MPI_BOTTOM')
      CALL SAME(N, X, 6, 'broadcast struct')
!     packed from MPI_BOTTOM, unpacked into MPI_BOTTOM
      POS = 0
      CALL MPI_PACK(MPI_BOTTOM, 1, STRT, PACKED, 100, POS,
     &              MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0, 'pack from MPI_BOTTOM')
      CALL FILL(N, X, 0)
      POS = 0
      CALL MPI_UNPACK(PACKED, 100, POS, MPI_BOTTOM, 1, STRT,
     &                MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0, 'unpack into MPI_BOTTOM')
      CALL SAME(N, X, 6, 'unpacked struct')
      CALL MPI_TYPE_FREE(STRT, IERR)
!     the doubles of X at their LOC: a type of absolute addresses
      CALL MPI_TYPE_CREATE_HINDEXED(1, 2, LOC(X), MPI_DOUBLE_PRECISION,
     &                              HIND, IERR)
      CALL MPI_TYPE_COMMIT(HIND, IERR)
      CALL FILL(N, X, MYRANK + 2)
      CALL MPI_SENDRECV_REPLACE(MPI_BOTTOM, 1, HIND, PEER, 3, PEER, 3,
     &                          MPI_COMM_WORLD, STATUS, IERR)
      CALL CHECK(IERR .EQ. 0, 'sendrecv_replace at MPI_BOTTOM')
      CALL CHECK(X(1) .EQ. (PEER + 2) * 1.5D0 .AND.
     &           X(2) .EQ. (PEER + 2) * 2.5D0, 'doubles at their LOC')
      CALL MPI_TYPE_FREE(HIND, IERR)
      CALL FINISH('f_bottom')
      END

! The values of rank R: N = R*10 + 1..3, X = R*1.5, R*2.5.
      SUBROUTINE FILL(N, X, R)
      IMPLICIT NONE
      INTEGER N(3), R, I
      DOUBLE PRECISION X(2)
      DO I = 1, 3
        N(I) = R * 10 + I
      END DO
      X(1) = R * 1.5D0
      X(2) = R * 2.5D0
      END

! Whether the struct's parts (N, X(2)) hold the values of rank R.
      SUBROUTINE SAME(N, X, R, WHAT)
      IMPLICIT NONE
      INTEGER N(3), R
      DOUBLE PRECISION X(2)
      CHARACTER*(*) WHAT
      CALL CHECK(N(1) .EQ. R * 10 + 1 .AND. N(3) .EQ. R * 10 + 3 .AND.
     &           X(2) .EQ. R * 2.5D0, WHAT)
      END
