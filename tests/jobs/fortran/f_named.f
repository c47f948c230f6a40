! Named datatypes of the sized complex kinds and of the C types, from
! Fortran: their names, sizes and extents, a message of each, and the
! sum and product of every complex one (two ranks).
      PROGRAM FNAMED
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER NT
      PARAMETER (NT = 18)
      INTEGER TYPES(NT), SIZES(NT), I, J, IERR, SZ, LEN, PEER
      INTEGER(KIND=MPI_ADDRESS_KIND) LB, EXT
      INTEGER*1 B1(72), B2(72)
      CHARACTER*25 NAMES(NT)
      CHARACTER*(MPI_MAX_OBJECT_NAME) NAME
      COMPLEX*8 C8(2)
      COMPLEX*16 C16(2)
      COMPLEX(KIND=16) C32(2)
      COMPLEX(KIND=10) C10(2)
      DATA TYPES /MPI_COMPLEX8, MPI_COMPLEX16, MPI_COMPLEX32,
     &     MPI_C_BOOL, MPI_INT8_T, MPI_INT16_T, MPI_INT32_T,
     &     MPI_INT64_T, MPI_UINT8_T, MPI_UINT16_T, MPI_UINT32_T,
     &     MPI_UINT64_T, MPI_C_COMPLEX, MPI_C_FLOAT_COMPLEX,
     &     MPI_C_DOUBLE_COMPLEX, MPI_C_LONG_DOUBLE_COMPLEX, MPI_AINT,
     &     MPI_OFFSET/
      DATA SIZES /8, 16, 32, 1, 1, 2, 4, 8, 1, 2, 4, 8, 8, 8, 16, 32,
     &     8, 8/
      DATA NAMES /'MPI_COMPLEX8', 'MPI_COMPLEX16', 'MPI_COMPLEX32',
     &     'MPI_C_BOOL', 'MPI_INT8_T', 'MPI_INT16_T', 'MPI_INT32_T',
     &     'MPI_INT64_T', 'MPI_UINT8_T', 'MPI_UINT16_T',
     &     'MPI_UINT32_T', 'MPI_UINT64_T', 'MPI_C_COMPLEX',
     &     'MPI_C_COMPLEX', 'MPI_C_DOUBLE_COMPLEX',
     &     'MPI_C_LONG_DOUBLE_COMPLEX', 'MPI_AINT', 'MPI_OFFSET'/
      CALL START()
      PEER = 1 - MYRANK
      DO I = 1, NT
        NAME = ' '
        CALL MPI_TYPE_GET_NAME(TYPES(I), NAME, LEN, IERR)
        CALL CHECK(IERR .EQ. 0 .AND. NAME .EQ. NAMES(I) .AND.
     &             LEN .EQ. LEN_TRIM(NAMES(I)), NAMES(I))
        CALL MPI_TYPE_SIZE(TYPES(I), SZ, IERR)
        CALL MPI_TYPE_GET_EXTENT(TYPES(I), LB, EXT, IERR)
        CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. SIZES(I) .AND.
     &             LB .EQ. 0 .AND. EXT .EQ. SIZES(I), 'size and extent')
!       two items of the type, to the other rank and back from it
        DO J = 1, 72
          B1(J) = INT(MOD(J + 7 * MYRANK + I, 100), 1)
          B2(J) = 0
        END DO
        CALL MPI_SENDRECV(B1, 2, TYPES(I), PEER, I, B2, 2, TYPES(I),
     &                    PEER, I, MPI_COMM_WORLD, MPI_STATUS_IGNORE,
     &                    IERR)
        CALL CHECK(IERR .EQ. 0, 'sendrecv')
        DO J = 1, 2 * SIZES(I)
          CALL CHECK(B2(J) .EQ. MOD(J + 7 * PEER + I, 100), NAMES(I))
        END DO
        CALL CHECK(B2(2 * SIZES(I) + 1) .EQ. 0, 'message length')
      END DO
!     rank r holds (r+1, r+2) and (r+1, -r): their sums and products
      C8(1) = CMPLX(MYRANK + 1, MYRANK + 2)
      C8(2) = CMPLX(MYRANK + 1, -MYRANK)
      CALL MPI_ALLREDUCE(MPI_IN_PLACE, C8, 2, MPI_COMPLEX8, MPI_SUM,
     &                   MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. C8(1) .EQ. (3, 5) .AND.
     &           C8(2) .EQ. (3, -1), 'complex8 sum')
      C8(1) = CMPLX(MYRANK + 1, MYRANK + 2)
      C8(2) = CMPLX(MYRANK + 1, -MYRANK)
      CALL MPI_ALLREDUCE(MPI_IN_PLACE, C8, 2, MPI_C_FLOAT_COMPLEX,
     &                   MPI_PROD, MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. C8(1) .EQ. (-4, 7) .AND.
     &           C8(2) .EQ. (2, -1), 'c_float_complex product')
      C16(1) = DCMPLX(MYRANK + 1, MYRANK + 2)
      C16(2) = DCMPLX(MYRANK + 1, -MYRANK)
      CALL MPI_ALLREDUCE(MPI_IN_PLACE, C16, 2, MPI_COMPLEX16, MPI_PROD,
     &                   MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. C16(1) .EQ. (-4D0, 7D0) .AND.
     &           C16(2) .EQ. (2D0, -1D0), 'complex16 product')
      C16(1) = DCMPLX(MYRANK + 1, MYRANK + 2)
      CALL MPI_ALLREDUCE(MPI_IN_PLACE, C16, 1, MPI_C_DOUBLE_COMPLEX,
     &                   MPI_SUM, MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. C16(1) .EQ. (3D0, 5D0),
     &           'c_double_complex sum')
      C32(1) = CMPLX(MYRANK + 1, MYRANK + 2, KIND=16)
      C32(2) = CMPLX(MYRANK + 1, -MYRANK, KIND=16)
      CALL MPI_ALLREDUCE(MPI_IN_PLACE, C32, 2, MPI_COMPLEX32, MPI_PROD,
     &                   MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. C32(1) .EQ. CMPLX(-4, 7, KIND=16)
     &           .AND. C32(2) .EQ. CMPLX(2, -1, KIND=16),
     &           'complex32 product')
      C32(1) = CMPLX(MYRANK + 1, MYRANK + 2, KIND=16)
      CALL MPI_ALLREDUCE(MPI_IN_PLACE, C32, 1, MPI_COMPLEX32, MPI_SUM,
     &                   MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. C32(1) .EQ. CMPLX(3, 5, KIND=16),
     &           'complex32 sum')
      C10(1) = CMPLX(MYRANK + 1, MYRANK + 2, KIND=10)
      C10(2) = CMPLX(MYRANK + 1, -MYRANK, KIND=10)
      CALL MPI_ALLREDUCE(MPI_IN_PLACE, C10, 2,
     &                   MPI_C_LONG_DOUBLE_COMPLEX, MPI_PROD,
     &                   MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. C10(1) .EQ. CMPLX(-4, 7, KIND=10)
     &           .AND. C10(2) .EQ. CMPLX(2, -1, KIND=10),
     &           'c_long_double_complex product')
      CALL FINISH('f_named')
      END
