! Derived datatypes from Fortran: vectors, a struct of absolute
! addresses sent from MPI_BOTTOM, packing and unpacking.
      PROGRAM FDTYPE
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, I, PEER, VEC, STRT, SZ, POS, CNT
      INTEGER A(20), B(20), BL(2), TYPES(2)
      INTEGER(KIND=MPI_ADDRESS_KIND) DISP(2), LB, EXT, ADDR
      DOUBLE PRECISION D(4), E(4)
      CHARACTER*1 PACKED(200)
      INTEGER STATUS(MPI_STATUS_SIZE)
      CALL START()
      PEER = 1 - MYRANK
!     every other integer of A
      CALL MPI_TYPE_VECTOR(5, 1, 2, MPI_INTEGER, VEC, IERR)
      CALL MPI_TYPE_COMMIT(VEC, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. VEC .GE. 0, 'type_vector')
      CALL MPI_TYPE_SIZE(VEC, SZ, IERR)
      CALL MPI_TYPE_GET_EXTENT(VEC, LB, EXT, IERR)
      CALL CHECK(EXT .EQ. 9 * SZ / 5, 'vector extent')
      DO I = 1, 20
        A(I) = I + 100 * MYRANK
        B(I) = 0
      END DO
      CALL MPI_SENDRECV(A, 1, VEC, PEER, 1, B, 5, MPI_INTEGER, PEER, 1,
     &                  MPI_COMM_WORLD, STATUS, IERR)
      CALL CHECK(IERR .EQ. 0, 'sendrecv vector')
      DO I = 1, 5
        CALL CHECK(B(I) .EQ. 2 * I - 1 + 100 * PEER, 'vector data')
      END DO
!     a struct of absolute addresses: A(3..6) and D(2..3), from
!     MPI_BOTTOM
      CALL MPI_GET_ADDRESS(A(3), DISP(1), IERR)
      CALL MPI_GET_ADDRESS(D(2), DISP(2), IERR)
      CALL MPI_GET_ADDRESS(MPI_BOTTOM, ADDR, IERR)
      CALL CHECK(ADDR .EQ. 0, 'address of MPI_BOTTOM')
      BL(1) = 4
      BL(2) = 2
      TYPES(1) = MPI_INTEGER
      TYPES(2) = MPI_DOUBLE_PRECISION
      CALL MPI_TYPE_CREATE_STRUCT(2, BL, DISP, TYPES, STRT, IERR)
      CALL MPI_TYPE_COMMIT(STRT, IERR)
      CALL CHECK(IERR .EQ. 0, 'type_create_struct')
      DO I = 1, 4
        D(I) = I * 0.5D0 + MYRANK
        E(I) = 0
      END DO
      IF (MYRANK .EQ. 0) THEN
        CALL MPI_SEND(MPI_BOTTOM, 1, STRT, PEER, 2, MPI_COMM_WORLD,
     &                IERR)
        CALL CHECK(IERR .EQ. 0, 'send from MPI_BOTTOM')
      ELSE
        DO I = 1, 20
          A(I) = 0
        END DO
        CALL MPI_RECV(MPI_BOTTOM, 1, STRT, PEER, 2, MPI_COMM_WORLD,
     &                STATUS, IERR)
        CALL CHECK(IERR .EQ. 0, 'recv into MPI_BOTTOM')
        CALL CHECK(A(3) .EQ. 3 .AND. A(6) .EQ. 6 .AND. A(7) .EQ. 0,
     &             'struct integers')
        CALL CHECK(D(2) .EQ. 1D0 .AND. D(3) .EQ. 1.5D0 .AND.
     &             D(4) .EQ. 3D0, 'struct doubles')
      END IF
      CALL MPI_TYPE_FREE(STRT, IERR)
      CALL CHECK(STRT .EQ. MPI_DATATYPE_NULL, 'type_free')
!     pack an integer vector and doubles, unpack them
      CALL MPI_PACK_SIZE(4, MPI_DOUBLE_PRECISION, MPI_COMM_WORLD, SZ,
     &                   IERR)
      CALL CHECK(SZ .GE. 32, 'pack_size')
      DO I = 1, 20
        A(I) = I
      END DO
      POS = 0
      CALL MPI_PACK(A, 1, VEC, PACKED, 200, POS, MPI_COMM_WORLD, IERR)
      CALL MPI_PACK(D, 4, MPI_DOUBLE_PRECISION, PACKED, 200, POS,
     &              MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0, 'pack')
      CNT = POS
      POS = 0
      CALL MPI_UNPACK(PACKED, CNT, POS, B, 5, MPI_INTEGER,
     &                MPI_COMM_WORLD, IERR)
      CALL MPI_UNPACK(PACKED, CNT, POS, E, 4, MPI_DOUBLE_PRECISION,
     &                MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. POS .EQ. CNT, 'unpack')
      CALL CHECK(B(5) .EQ. 9 .AND. E(4) .EQ. D(4), 'unpacked data')
      CALL MPI_TYPE_FREE(VEC, IERR)
      CALL FINISH('f_dtype')
      END
