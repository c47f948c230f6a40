! The C datatypes named from Fortran: every one of them by its handle,
! its size and name, distinct handles but for the one alias, and a value
! of a few of them sent to the other rank and back (two ranks).
      PROGRAM FCTYPES
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER NT
      PARAMETER (NT = 25)
      INTEGER TYPES(NT), SIZES(NT), I, J, IERR, SZ, LEN, PEER
      CHARACTER*22 NAMES(NT)
      CHARACTER*(MPI_MAX_OBJECT_NAME) NAME
      INTEGER*4 I4(2), J4(2)
      INTEGER*8 I8, J8
      DOUBLE PRECISION D, E
      CHARACTER*1 C, CC
      DATA TYPES /MPI_CHAR, MPI_WCHAR, MPI_SIGNED_CHAR, MPI_SHORT,
     &     MPI_INT, MPI_LONG_LONG_INT, MPI_LONG_LONG, MPI_LONG,
     &     MPI_FLOAT, MPI_DOUBLE, MPI_LONG_DOUBLE, MPI_UNSIGNED_CHAR,
     &     MPI_UNSIGNED_SHORT, MPI_UNSIGNED, MPI_UNSIGNED_LONG_LONG,
     &     MPI_UNSIGNED_LONG, MPI_2INT, MPI_2FLOAT, MPI_2DOUBLE,
     &     MPI_SHORT_INT, MPI_LONG_INT, MPI_LONG_LONG_INT_INT,
     &     MPI_FLOAT_INT, MPI_DOUBLE_INT, MPI_LONG_DOUBLE_INT/
      DATA SIZES /1, 4, 1, 2, 4, 8, 8, 8, 4, 8, 16, 1, 2, 4, 8, 8, 8,
     &     8, 16, 6, 12, 12, 8, 12, 20/
      DATA NAMES /'MPI_CHAR', 'MPI_WCHAR', 'MPI_SIGNED_CHAR',
     &     'MPI_SHORT', 'MPI_INT', 'MPI_INT8', 'MPI_INT8', 'MPI_LONG',
     &     'MPI_FLOAT', 'MPI_DOUBLE', 'MPI_LONG_DOUBLE',
     &     'MPI_UNSIGNED_CHAR', 'MPI_UNSIGNED_SHORT', 'MPI_UNSIGNED',
     &     'MPI_UINT8', 'MPI_UNSIGNED_LONG', 'MPI_2INT', 'MPI_2FLOAT',
     &     'MPI_2DOUBLE', 'MPI_SHORT_INT', 'MPI_LONG_INT',
     &     'MPI_INT8_INT', 'MPI_FLOAT_INT', 'MPI_DOUBLE_INT',
     &     'MPI_LONG_DOUBLE_INT'/
      CALL START()
      PEER = 1 - MYRANK
      DO I = 1, NT
        CALL CHECK(TYPES(I) .NE. MPI_DATATYPE_NULL, NAMES(I))
        NAME = ' '
        CALL MPI_TYPE_GET_NAME(TYPES(I), NAME, LEN, IERR)
        CALL CHECK(IERR .EQ. 0 .AND. NAME .EQ. NAMES(I) .AND.
     &             LEN .EQ. LEN_TRIM(NAMES(I)), NAMES(I))
        SZ = -1
        CALL MPI_TYPE_SIZE(TYPES(I), SZ, IERR)
        CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. SIZES(I), NAMES(I))
!       one handle per type; MPI_LONG_LONG names MPI_LONG_LONG_INT
        DO J = 1, I - 1
          CALL CHECK((TYPES(J) .EQ. TYPES(I)) .EQV. (I .EQ. 7 .AND.
     &               J .EQ. 6), 'distinct handles')
        END DO
      END DO
!     a value of a few of them, to the other rank and back from it
      I4(1) = 100 + MYRANK
      J4(1) = -1
      CALL MPI_SENDRECV(I4, 1, MPI_INT, PEER, 1, J4, 1, MPI_INT,
     &                  PEER, 1, MPI_COMM_WORLD,
     &                  MPI_STATUS_IGNORE, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. J4(1) .EQ. 100 + PEER, 'MPI_INT')
      D = 0.5D0 + MYRANK
      E = -1D0
      CALL MPI_SENDRECV(D, 1, MPI_DOUBLE, PEER, 2, E, 1, MPI_DOUBLE,
     &                  PEER, 2, MPI_COMM_WORLD,
     &                  MPI_STATUS_IGNORE, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. E .EQ. 0.5D0 + PEER, 'MPI_DOUBLE')
      C = CHAR(ICHAR('a') + MYRANK)
      CC = ' '
      CALL MPI_SENDRECV(C, 1, MPI_CHAR, PEER, 3, CC, 1, MPI_CHAR,
     &                  PEER, 3, MPI_COMM_WORLD,
     &                  MPI_STATUS_IGNORE, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. CC .EQ. CHAR(ICHAR('a') + PEER),
     &           'MPI_CHAR')
      I8 = 5000000000_8 + MYRANK
      J8 = 0
      CALL MPI_SENDRECV(I8, 1, MPI_LONG, PEER, 4, J8, 1, MPI_LONG,
     &                  PEER, 4, MPI_COMM_WORLD,
     &                  MPI_STATUS_IGNORE, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. J8 .EQ. 5000000000_8 + PEER,
     &           'MPI_LONG')
      I4(1) = 7 + MYRANK
      I4(2) = MYRANK
      J4(1) = -1
      J4(2) = -1
      CALL MPI_SENDRECV(I4, 1, MPI_2INT, PEER, 5, J4, 1, MPI_2INT,
     &                  PEER, 5, MPI_COMM_WORLD,
     &                  MPI_STATUS_IGNORE, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. J4(1) .EQ. 7 + PEER .AND.
     &           J4(2) .EQ. PEER, 'MPI_2INT')
!     a reduction over MPI_2INT pairs: the larger value and its rank
      I4(1) = 10 - MYRANK
      I4(2) = MYRANK
      CALL MPI_ALLREDUCE(I4, J4, 1, MPI_2INT, MPI_MAXLOC,
     &                   MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. J4(1) .EQ. 10 .AND. J4(2) .EQ. 0,
     &           'MPI_2INT maxloc')
      CALL FINISH('f_ctypes')
      END
