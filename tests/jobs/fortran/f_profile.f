! Calls each routine that the profiling library of the test counts once,
! every rank alike, and checks the results; the library prints the counts.
! Two routines are called once more by the callbacks they run: a delete
! callback deletes another attribute, an error handler calls the error
! handler again; those calls are the program's own and counted too.
      PROGRAM FPROF
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      EXTERNAL DELFN, EHFN
      INTEGER IERR, RANK, NP, PEER, BUF, GOT, SUM, HLEN, EH
      INTEGER REQS(2), STATS(MPI_STATUS_SIZE, 2), STAT(MPI_STATUS_SIZE)
      INTEGER(KIND=MPI_ADDRESS_KIND) VAL, EXTRA
      LOGICAL FLAG
      CHARACTER*256 HOST
      INTEGER KEYS(2), NEH
      COMMON /PROF/ KEYS, NEH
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
      EXTRA = 0
      VAL = 5
      CALL MPI_COMM_CREATE_KEYVAL(MPI_COMM_NULL_COPY_FN, DELFN,
     &                            KEYS(1), EXTRA, IERR)
      CALL MPI_COMM_CREATE_KEYVAL(MPI_COMM_NULL_COPY_FN, DELFN,
     &                            KEYS(2), EXTRA, IERR)
      CALL MPI_COMM_SET_ATTR(MPI_COMM_WORLD, KEYS(1), VAL, IERR)
      CALL MPI_COMM_SET_ATTR(MPI_COMM_WORLD, KEYS(2), VAL, IERR)
      CALL MPI_COMM_DELETE_ATTR(MPI_COMM_WORLD, KEYS(1), IERR)
      IF (IERR .NE. 0) STOP 12
      CALL MPI_COMM_GET_ATTR(MPI_COMM_WORLD, KEYS(2), VAL, FLAG, IERR)
      IF (IERR .NE. 0 .OR. FLAG) STOP 13
      CALL MPI_COMM_FREE_KEYVAL(KEYS(1), IERR)
      CALL MPI_COMM_FREE_KEYVAL(KEYS(2), IERR)
      NEH = 0
      CALL MPI_COMM_CREATE_ERRHANDLER(EHFN, EH, IERR)
      CALL MPI_COMM_SET_ERRHANDLER(MPI_COMM_WORLD, EH, IERR)
      CALL MPI_COMM_CALL_ERRHANDLER(MPI_COMM_WORLD, MPI_ERR_OTHER,
     &                              IERR)
      IF (NEH .NE. 2) STOP 14
      CALL MPI_COMM_SET_ERRHANDLER(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL,
     &                             IERR)
      CALL MPI_ERRHANDLER_FREE(EH, IERR)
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

! The delete callback of both keys: the first one's deletes the second.
      SUBROUTINE DELFN(COMM, KEYVAL, VAL, EXTRA, IERR)
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INTEGER COMM, KEYVAL, IERR
      INTEGER(KIND=MPI_ADDRESS_KIND) VAL, EXTRA
      INTEGER KEYS(2), NEH
      COMMON /PROF/ KEYS, NEH
      IERR = 0
      IF (KEYVAL .EQ. KEYS(1)) THEN
        CALL MPI_COMM_DELETE_ATTR(COMM, KEYS(2), IERR)
      END IF
      END

! The error handler: its first call calls the handler again.
      SUBROUTINE EHFN(COMM, CODE)
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INTEGER COMM, CODE, IERR
      INTEGER KEYS(2), NEH
      COMMON /PROF/ KEYS, NEH
      NEH = NEH + 1
      IF (NEH .EQ. 1) CALL MPI_COMM_CALL_ERRHANDLER(COMM, CODE, IERR)
      END
