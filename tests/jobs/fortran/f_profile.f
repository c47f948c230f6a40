! Calls each routine that the profiling library of the test counts once,
! every rank alike, and checks the results; the library prints the counts.
      PROGRAM FPROF
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INTEGER IERR, RANK, NP, PEER, BUF, GOT, SUM, HLEN
      INTEGER REQS(2), STATS(MPI_STATUS_SIZE, 2), STAT(MPI_STATUS_SIZE)
      CHARACTER*256 HOST
! ---- MPI_TYPE_GET_CONTENTS and the clocks: declarations
      INTEGER NT, CINTS(1), CTYPES(1)
      INTEGER(KIND=MPI_ADDRESS_KIND) CADDRS(1)
      DOUBLE PRECISION T0, TICK
! ---- end
      CALL MPI_INIT(IERR)
      CALL MPI_COMM_RANK(MPI_COMM_WORLD, RANK, IERR)
      CALL MPI_COMM_SIZE(MPI_COMM_WORLD, NP, IERR)
      IF (NP .NE. 2) STOP 2
      PEER = 1 - RANK
      BUF = 10 + RANK
      GOT = -1
      IF (RANK .EQ. 0) THEN
        CALL MPI_SEND(BUF, 1, MPI_INTEGER, PEER, 1, MPI_COMM_WORLD,
     &                IERR)
        CALL MPI_RECV(GOT, 1, MPI_INTEGER, PEER, 2, MPI_COMM_WORLD,
     &                STAT, IERR)
      ELSE
        CALL MPI_RECV(GOT, 1, MPI_INTEGER, PEER, 1, MPI_COMM_WORLD,
     &                STAT, IERR)
        CALL MPI_SEND(BUF, 1, MPI_INTEGER, PEER, 2, MPI_COMM_WORLD,
     &                IERR)
      END IF
      IF (GOT .NE. 10 + PEER) STOP 3
      GOT = -1
      CALL MPI_IRECV(GOT, 1, MPI_INTEGER, PEER, 3, MPI_COMM_WORLD,
     &               REQS(1), IERR)
      CALL MPI_ISEND(BUF, 1, MPI_INTEGER, PEER, 3, MPI_COMM_WORLD,
     &               REQS(2), IERR)
      CALL MPI_WAITALL(2, REQS, STATS, IERR)
      IF (GOT .NE. 10 + PEER .OR. IERR .NE. 0) STOP 4
      CALL MPI_BARRIER(MPI_COMM_WORLD, IERR)
      IF (IERR .NE. 0) STOP 5
      CALL MPI_ALLREDUCE(BUF, SUM, 1, MPI_INTEGER, MPI_SUM,
     &                   MPI_COMM_WORLD, IERR)
      IF (SUM .NE. 21) STOP 6
      CALL MPI_COMM_SET_NAME(MPI_COMM_WORLD, 'profiled', IERR)
      CALL MPI_GET_PROCESSOR_NAME(HOST, HLEN, IERR)
      IF (IERR .NE. 0 .OR. HLEN .LE. 0) STOP 7
! ---- MPI_TYPE_GET_CONTENTS and the clocks: one call each
      CALL MPI_TYPE_CONTIGUOUS(2, MPI_INTEGER, NT, IERR)
      CALL MPI_TYPE_GET_CONTENTS(NT, 1, 0, 1, CINTS, CADDRS, CTYPES,
     &                           IERR)
      IF (IERR .NE. 0 .OR. CINTS(1) .NE. 2) STOP 9
      IF (CTYPES(1) .NE. MPI_INTEGER) STOP 10
      CALL MPI_TYPE_FREE(NT, IERR)
      T0 = MPI_WTIME()
      TICK = MPI_WTICK()
      IF (T0 .LE. 0D0 .OR. TICK .LE. 0D0) STOP 11
! ---- end
      CALL MPI_FINALIZE(IERR)
      IF (IERR .NE. 0) STOP 8
      END
