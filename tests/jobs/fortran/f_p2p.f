! Point-to-point from Fortran: every send mode, statuses in arrays,
! MPI_STATUS_IGNORE, send-receive in both forms, buffered sends.
      PROGRAM FP2P
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, I, PEER, N, MODE, CNT, TAG
      INTEGER BUF(100), STATUS(MPI_STATUS_SIZE)
      INTEGER BUFSPACE(2000), BSIZE
      DOUBLE PRECISION DBUF(10)
      LOGICAL FLAG
      CALL START()
      CALL CHECK(NPROCS .EQ. 2, 'two ranks')
      PEER = 1 - MYRANK
      N = 100
      DO MODE = 1, 4
        TAG = 10 + MODE
        IF (MYRANK .EQ. 0) THEN
          DO I = 1, N
            BUF(I) = I * MODE
          END DO
          IF (MODE .EQ. 1) CALL MPI_SEND(BUF, N, MPI_INTEGER, PEER,
     &                                   TAG, MPI_COMM_WORLD, IERR)
          IF (MODE .EQ. 2) CALL MPI_SSEND(BUF, N, MPI_INTEGER, PEER,
     &                                    TAG, MPI_COMM_WORLD, IERR)
          IF (MODE .EQ. 3) THEN
            CALL MPI_BUFFER_ATTACH(BUFSPACE, 8000, IERR)
            CALL CHECK(IERR .EQ. 0, 'buffer_attach')
            CALL MPI_BSEND(BUF, N, MPI_INTEGER, PEER, TAG,
     &                     MPI_COMM_WORLD, IERR)
            CALL MPI_BUFFER_DETACH(BUFSPACE, BSIZE, IERR)
            CALL CHECK(BSIZE .EQ. 8000, 'buffer_detach size')
          END IF
          IF (MODE .EQ. 4) THEN
!           the receiver has posted its receive once it answers
            CALL MPI_RECV(I, 1, MPI_INTEGER, PEER, 99,
     &                    MPI_COMM_WORLD, MPI_STATUS_IGNORE, IERR)
            CALL MPI_RSEND(BUF, N, MPI_INTEGER, PEER, TAG,
     &                     MPI_COMM_WORLD, IERR)
          END IF
          CALL CHECK(IERR .EQ. 0, 'send mode')
        ELSE
          DO I = 1, N
            BUF(I) = -1
          END DO
          IF (MODE .EQ. 4) THEN
            CALL MPI_IRECV(BUF, N, MPI_INTEGER, PEER, TAG,
     &                     MPI_COMM_WORLD, CNT, IERR)
            CALL MPI_SEND(I, 1, MPI_INTEGER, PEER, 99,
     &                    MPI_COMM_WORLD, IERR)
            CALL MPI_WAIT(CNT, STATUS, IERR)
            CALL CHECK(CNT .EQ. MPI_REQUEST_NULL, 'request freed')
          ELSE
            CALL MPI_RECV(BUF, N, MPI_INTEGER, MPI_ANY_SOURCE,
     &                    MPI_ANY_TAG, MPI_COMM_WORLD, STATUS, IERR)
          END IF
          CALL CHECK(IERR .EQ. 0, 'recv')
          CALL CHECK(STATUS(MPI_SOURCE) .EQ. PEER, 'status source')
          CALL CHECK(STATUS(MPI_TAG) .EQ. TAG, 'status tag')
          CALL CHECK(STATUS(MPI_ERROR) .EQ. 0, 'status error')
          CALL MPI_GET_COUNT(STATUS, MPI_INTEGER, CNT, IERR)
          CALL CHECK(CNT .EQ. N, 'get_count')
          DO I = 1, N
            CALL CHECK(BUF(I) .EQ. I * MODE, 'data')
          END DO
        END IF
      END DO
!     what a call does not write keeps the program's value, in either
!     width: the error word after a receive from MPI_PROC_NULL, the whole
!     status after a probe that finds nothing
      STATUS(MPI_ERROR) = 4242
      CALL MPI_RECV(BUF, N, MPI_INTEGER, MPI_PROC_NULL, 0,
     &              MPI_COMM_WORLD, STATUS, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. STATUS(MPI_SOURCE) .EQ.
     &           MPI_PROC_NULL, 'recv from MPI_PROC_NULL')
      CALL CHECK(STATUS(MPI_ERROR) .EQ. 4242, 'proc_null error kept')
      STATUS(MPI_TAG) = 4343
      CALL MPI_IPROBE(PEER, 98, MPI_COMM_WORLD, FLAG, STATUS, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. .NOT. FLAG, 'iprobe finds nothing')
      CALL CHECK(STATUS(MPI_TAG) .EQ. 4343 .AND. STATUS(MPI_ERROR)
     &           .EQ. 4242, 'iprobe status kept')
!     send-receive, and in place
      DO I = 1, 10
        DBUF(I) = MYRANK * 100 + I
      END DO
      CALL MPI_SENDRECV_REPLACE(DBUF, 10, MPI_DOUBLE_PRECISION, PEER,
     &     5, PEER, 5, MPI_COMM_WORLD, STATUS, IERR)
      CALL CHECK(IERR .EQ. 0, 'sendrecv_replace')
      CALL CHECK(DBUF(3) .EQ. PEER * 100 + 3, 'sendrecv_replace data')
      CALL MPI_GET_COUNT(STATUS, MPI_DOUBLE_PRECISION, CNT, IERR)
      CALL CHECK(CNT .EQ. 10, 'sendrecv_replace count')
      CALL MPI_SENDRECV(MYRANK, 1, MPI_INTEGER, PEER, 6, I, 1,
     &     MPI_INTEGER, PEER, 6, MPI_COMM_WORLD, MPI_STATUS_IGNORE,
     &     IERR)
      CALL CHECK(IERR .EQ. 0 .AND. I .EQ. PEER, 'sendrecv')
!     the wide forms send the same message
      CALL MPI_SENDRECVL(MYRANK, 1, MPI_INTEGER, PEER, 7, I, 1,
     &     MPI_INTEGER, PEER, 7, MPI_COMM_WORLD, STATUS, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. I .EQ. PEER, 'sendrecvl')
      CALL CHECK(STATUS(MPI_SOURCE) .EQ. PEER, 'sendrecvl status')
      CALL FINISH('f_p2p')
      END
