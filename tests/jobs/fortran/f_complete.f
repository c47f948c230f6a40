! Nonblocking and persistent requests from Fortran with every wait and
! test routine, probes, counts and cancellation.
      PROGRAM FCOMPL
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, I, K, PEER, IDX, OUTC
      INTEGER REQ(4), IND(4), ST(MPI_STATUS_SIZE, 4)
      INTEGER STATUS(MPI_STATUS_SIZE)
      INTEGER SBUF(4), RBUF(4), ONE(1)
      LOGICAL FLAG
      CALL START()
      PEER = 1 - MYRANK
!     waitall over four nonblocking receives and sends
      DO I = 1, 4
        SBUF(I) = MYRANK * 10 + I
        RBUF(I) = -1
      END DO
      DO I = 1, 2
        CALL MPI_IRECV(RBUF(I), 1, MPI_INTEGER, PEER, I,
     &                 MPI_COMM_WORLD, REQ(I), IERR)
        CALL MPI_ISEND(SBUF(I), 1, MPI_INTEGER, PEER, I,
     &                 MPI_COMM_WORLD, REQ(I + 2), IERR)
      END DO
      CALL MPI_WAITALL(4, REQ, ST, IERR)
      CALL CHECK(IERR .EQ. 0, 'waitall')
      DO I = 1, 4
        CALL CHECK(REQ(I) .EQ. MPI_REQUEST_NULL, 'waitall handles')
      END DO
      CALL CHECK(RBUF(2) .EQ. PEER * 10 + 2, 'waitall data')
      CALL CHECK(ST(MPI_TAG, 2) .EQ. 2, 'waitall status tag')
      CALL CHECK(ST(MPI_SOURCE, 1) .EQ. PEER, 'waitall status src')
!     persistent requests: startall, then waitany and waitsome
      CALL MPI_RECV_INIT(RBUF(1), 1, MPI_INTEGER, PEER, 20,
     &                   MPI_COMM_WORLD, REQ(1), IERR)
      CALL MPI_SEND_INIT(SBUF(1), 1, MPI_INTEGER, PEER, 20,
     &                   MPI_COMM_WORLD, REQ(2), IERR)
      DO K = 1, 3
        SBUF(1) = K + MYRANK
        CALL MPI_STARTALL(2, REQ, IERR)
        CALL CHECK(IERR .EQ. 0, 'startall')
        CALL MPI_WAITANY(2, REQ, IDX, STATUS, IERR)
        CALL CHECK(IERR .EQ. 0 .AND. IDX .GE. 1 .AND. IDX .LE. 2,
     &             'waitany index')
        CALL CHECK(REQ(IDX) .NE. MPI_REQUEST_NULL, 'persistent kept')
        CALL MPI_WAITSOME(2, REQ, OUTC, IND, ST, IERR)
        CALL CHECK(IERR .EQ. 0 .AND. OUTC .EQ. 1, 'waitsome count')
        CALL CHECK(IND(1) .EQ. 3 - IDX, 'waitsome index')
        CALL CHECK(RBUF(1) .EQ. K + PEER, 'persistent data')
      END DO
!     all inactive now: waitany answers MPI_UNDEFINED
      CALL MPI_WAITANY(2, REQ, IDX, STATUS, IERR)
      CALL CHECK(IDX .EQ. MPI_UNDEFINED, 'waitany inactive')
      CALL MPI_REQUEST_FREE(REQ(1), IERR)
      CALL CHECK(REQ(1) .EQ. MPI_REQUEST_NULL, 'request_free')
      CALL MPI_REQUEST_FREE(REQ(2), IERR)
!     start and test, testall, testany, testsome
      CALL MPI_SEND_INIT(SBUF(2), 1, MPI_INTEGER, PEER, 30,
     &                   MPI_COMM_WORLD, REQ(3), IERR)
      CALL MPI_START(REQ(3), IERR)
      CALL MPI_IPROBE(PEER, 30, MPI_COMM_WORLD, FLAG, STATUS, IERR)
      DO WHILE (.NOT. FLAG)
        CALL MPI_IPROBE(PEER, 30, MPI_COMM_WORLD, FLAG, STATUS, IERR)
      END DO
      CALL CHECK(STATUS(MPI_TAG) .EQ. 30, 'iprobe status')
      CALL MPI_PROBE(PEER, 30, MPI_COMM_WORLD, STATUS, IERR)
      CALL MPI_GET_COUNT(STATUS, MPI_INTEGER, I, IERR)
      CALL CHECK(I .EQ. 1, 'probe count')
      CALL MPI_IRECV(RBUF(3), 1, MPI_INTEGER, PEER, 30,
     &               MPI_COMM_WORLD, REQ(4), IERR)
      FLAG = .FALSE.
      DO WHILE (.NOT. FLAG)
        CALL MPI_TEST(REQ(4), FLAG, STATUS, IERR)
      END DO
      CALL CHECK(REQ(4) .EQ. MPI_REQUEST_NULL, 'test released')
      CALL CHECK(STATUS(MPI_SOURCE) .EQ. PEER, 'test status')
      FLAG = .FALSE.
      DO WHILE (.NOT. FLAG)
        CALL MPI_TESTALL(1, REQ(3), FLAG, MPI_STATUSES_IGNORE, IERR)
      END DO
      CALL CHECK(REQ(3) .NE. MPI_REQUEST_NULL, 'testall persistent')
      CALL MPI_REQUEST_FREE(REQ(3), IERR)
      CALL MPI_ISEND(SBUF(3), 1, MPI_INTEGER, PEER, 40,
     &               MPI_COMM_WORLD, REQ(1), IERR)
      CALL MPI_IRECV(RBUF(4), 1, MPI_INTEGER, PEER, 40,
     &               MPI_COMM_WORLD, REQ(2), IERR)
      OUTC = 0
      DO WHILE (OUTC .EQ. 0)
        CALL MPI_TESTSOME(2, REQ, OUTC, IND, MPI_STATUSES_IGNORE,
     &                    IERR)
      END DO
      DO I = 1, OUTC
        CALL CHECK(REQ(IND(I)) .EQ. MPI_REQUEST_NULL, 'testsome')
      END DO
      FLAG = .FALSE.
      DO WHILE (.NOT. FLAG)
        CALL MPI_TESTANY(2, REQ, IDX, FLAG, STATUS, IERR)
      END DO
      CALL CHECK(REQ(1) .EQ. MPI_REQUEST_NULL, 'testany req 1')
      CALL CHECK(REQ(2) .EQ. MPI_REQUEST_NULL, 'testany req 2')
      CALL CHECK(RBUF(4) .EQ. PEER * 10 + 3, 'testsome data')
!     a receive that never matches, cancelled
      CALL MPI_IRECV(ONE, 1, MPI_INTEGER, PEER, 77, MPI_COMM_WORLD,
     &               REQ(1), IERR)
      CALL MPI_CANCEL(REQ(1), IERR)
      CALL CHECK(IERR .EQ. 0 .AND. REQ(1) .NE. MPI_REQUEST_NULL,
     &           'cancel')
!     (the tag of a cancelled receive, and the error word in the status
!     of a null request, keep the program's values in either width)
      STATUS(MPI_TAG) = 4242
      CALL MPI_WAIT(REQ(1), STATUS, IERR)
      CALL MPI_TEST_CANCELLED(STATUS, FLAG, IERR)
      CALL CHECK(FLAG, 'test_cancelled')
      CALL CHECK(REQ(1) .EQ. MPI_REQUEST_NULL, 'cancelled freed')
      CALL CHECK(STATUS(MPI_TAG) .EQ. 4242, 'cancelled tag kept')
      CALL MPI_IRECV(ONE, 1, MPI_INTEGER, PEER, 78, MPI_COMM_WORLD,
     &               REQ(1), IERR)
      CALL MPI_CANCEL(REQ(1), IERR)
      ST(MPI_TAG, 1) = 4343
      CALL MPI_WAITALL(1, REQ, ST, IERR)
      CALL MPI_TEST_CANCELLED(ST(1, 1), FLAG, IERR)
      CALL CHECK(FLAG .AND. ST(MPI_TAG, 1) .EQ. 4343,
     &           'waitall cancelled tag kept')
!     request_get_status on a null request
      STATUS(MPI_ERROR) = 4444
      CALL MPI_REQUEST_GET_STATUS(MPI_REQUEST_NULL, FLAG, STATUS, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. FLAG, 'request_get_status')
      CALL CHECK(STATUS(MPI_ERROR) .EQ. 4444, 'null request error kept')
      CALL MPI_STATUS_SET_CANCELLED(STATUS, .FALSE., IERR)
      CALL MPI_TEST_CANCELLED(STATUS, FLAG, IERR)
      CALL CHECK(.NOT. FLAG, 'status_set_cancelled')
      CALL MPI_STATUS_SET_ELEMENTS(STATUS, MPI_INTEGER, 3, IERR)
      CALL MPI_GET_ELEMENTS(STATUS, MPI_INTEGER, I, IERR)
      CALL CHECK(I .EQ. 3, 'status_set_elements')
      CALL FINISH('f_complete')
      END
