! MPI_INSTR from Fortran: the calls made through the bindings are timed
! and their messages recorded as those of C calls are.  Rank 1 receives
! three messages of 100 bytes from rank 0, then both take part in a
! broadcast of 400 bytes; after MPI_FINALIZE rank 0 reads the report
! back (its path is the prefix of MPI_INSTR with .instr).  It says
! "<file name of the prefix> ok".
      PROGRAM FINSTR
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, I, BUF(100)
      CHARACTER*512 PATH, TAIL
      CALL GET_ENVIRONMENT_VARIABLE('MPI_INSTR', PATH)
      I = INDEX(PATH, ':')
      IF (I .GT. 0) PATH(I:) = ' '
      TAIL = PATH(INDEX(PATH, '/', .TRUE.)+1:)
      PATH = TRIM(PATH) // '.instr'
!     a report left by an earlier run goes first
      OPEN(UNIT=11, FILE=PATH, STATUS='OLD', IOSTAT=IERR)
      IF (IERR .EQ. 0) CLOSE(11, STATUS='DELETE', IOSTAT=IERR)
      CALL START()
      CALL CHECK(NPROCS .EQ. 2, 'two ranks')
      CALL CHECK(PATH .NE. '.instr', 'MPI_INSTR set')
      DO I = 1, 3
        IF (MYRANK .EQ. 0) CALL MPI_SEND(BUF, 100, MPI_BYTE, 1, 5,
     &                                   MPI_COMM_WORLD, IERR)
        IF (MYRANK .EQ. 1) CALL MPI_RECV(BUF, 100, MPI_BYTE, 0, 5,
     &                 MPI_COMM_WORLD, MPI_STATUS_IGNORE, IERR)
        CALL CHECK(IERR .EQ. 0, 'send or receive')
      END DO
      CALL MPI_BCAST(BUF, 400, MPI_BYTE, 0, MPI_COMM_WORLD, IERR)
      CALL CHECK(IERR .EQ. 0, 'bcast')
      CALL MPI_FINALIZE(IERR)
      IF (IERR .NE. 0) STOP 2
      IF (MYRANK .EQ. 0) CALL REPORT(PATH)
      IF (NFAIL .NE. 0) STOP 1
      IF (MYRANK .EQ. 0) PRINT *, TRIM(TAIL), ' ok, integer kind',
     &                            KIND(0)
      END

! Reads the report: the calls of each rank's routines, and rank 0's
! messages to rank 1 (its three sends and, credited to it, the
! broadcast that rank 1 received).
      SUBROUTINE REPORT(PATH)
      IMPLICIT NONE
      INCLUDE 'fcheck.h'
      CHARACTER*(*) PATH
      CHARACTER*200 LINE
      CHARACTER*32 NAME
      INTEGER IOS, SECT, RANK, L, R, PEER, MSGS, LO, HI, NSEEN
      DOUBLE PRECISION CALLS, BYTES
      OPEN(UNIT=11, FILE=PATH, STATUS='OLD', ACTION='READ',
     &     IOSTAT=IOS)
      CALL CHECK(IOS .EQ. 0, 'report written')
      IF (IOS .NE. 0) RETURN
      SECT = 0
      RANK = -1
      NSEEN = 0
      DO
        READ(11, '(A)', IOSTAT=IOS) LINE
        IF (IOS .NE. 0) EXIT
        IF (LINE .EQ. ' Routine Summary by Rank:') SECT = 1
        IF (LINE .EQ. ' Message Summary by Rank Pair:') SECT = 2
        L = LEN_TRIM(LINE)
        IF (SECT .GT. 0 .AND. L .EQ. 5) THEN
          READ(LINE, *, IOSTAT=IOS) R
          IF (IOS .EQ. 0) RANK = R
        END IF
        IF (SECT .EQ. 1 .AND. LINE(1:11) .EQ. '        MPI') THEN
          READ(LINE, *) NAME, CALLS
          IF (NAME .EQ. 'MPI_Send') THEN
            CALL CHECK(RANK .EQ. 0 .AND. CALLS .EQ. 3D0, 'MPI_Send row')
            NSEEN = NSEEN + 1
          ELSE IF (NAME .EQ. 'MPI_Recv') THEN
            CALL CHECK(RANK .EQ. 1 .AND. CALLS .EQ. 3D0, 'MPI_Recv row')
            NSEEN = NSEEN + 1
          ELSE IF (NAME .EQ. 'MPI_Bcast' .OR. NAME .EQ. 'MPI_Init'
     &             .OR. NAME .EQ. 'MPI_Finalize') THEN
            CALL CHECK(CALLS .EQ. 1D0, 'one call')
            NSEEN = NSEEN + 1
          END IF
        END IF
        IF (SECT .EQ. 2 .AND. INDEX(LINE, '(') .GT. 0 .AND.
     &      INDEX(LINE, 'SRank') .EQ. 0) THEN
          READ(LINE(1:INDEX(LINE, '(')-1), *) PEER, MSGS
          READ(LINE(INDEX(LINE, '(')+1:INDEX(LINE, ')')-1), *) LO, HI
          READ(LINE(INDEX(LINE, ')')+1:), *) BYTES
          CALL CHECK(RANK .EQ. 0 .AND. PEER .EQ. 1, 'only 0 sends to 1')
          CALL CHECK(MSGS .EQ. 4 .AND. LO .EQ. 100 .AND. HI .EQ. 400
     &               .AND. BYTES .EQ. 700D0, 'messages from 0 to 1')
          NSEEN = NSEEN + 1
        END IF
      END DO
      CLOSE(11)
!     MPI_Send, MPI_Recv, 2 x 3 rows of one call, one message row
      CALL CHECK(NSEEN .EQ. 9, 'rows of the report')
      END
