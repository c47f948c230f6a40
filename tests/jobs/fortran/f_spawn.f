! Spawning from Fortran: commands and argument arrays given as blank-padded
! CHARACTER arrays ended by a blank element, MPI_ARGV_NULL, the error codes
! in the program's INTEGER width or MPI_ERRCODES_IGNORE.  The program spawns
! copies of itself; each child sends its arguments and its MPI_APPNUM to the
! parent's rank 0 over the intercommunicator, which compares them with what
! was asked (the command's index for MPI_COMM_SPAWN_MULTIPLE).
      PROGRAM FSPAWN
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, PARENT, INTER, I, SZ
      INTEGER ERRS(2), MAXP(2), INFOS(2)
      CHARACTER*512 PROG, CMD, CMDS(2)
      CHARACTER*12 ARGV(5)
      CHARACTER*8 ARGVS(2,3)
      CHARACTER*12 EXPECT(4,2)
      INTEGER NEXP(2)
      CALL START()
      CALL MPI_COMM_GET_PARENT(PARENT, IERR)
      IF (PARENT .NE. MPI_COMM_NULL) THEN
        CALL CHILD(PARENT)
        CALL FINISH('f_spawn child')
        STOP
      END IF
      CALL CHECK(IERR .EQ. 0, 'get_parent without a parent')
      CALL GET_COMMAND_ARGUMENT(0, PROG)
!     a command with leading blanks and a second word; arguments with
!     blanks around them, inside them, and one that fills its element
      CMD = '  ' // TRIM(PROG) // ' extra'
      ARGV(1) = '1'
      ARGV(2) = '  -v'
      ARGV(3) = 'a b'
      ARGV(4) = 'abcdefghijkl'
      ARGV(5) = ' '
      ERRS(1) = -7
      ERRS(2) = -7
      CALL MPI_COMM_SPAWN(CMD, ARGV, 2, MPI_INFO_NULL, 0,
     &                    MPI_COMM_WORLD, INTER, ERRS, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. INTER .GE. 0, 'comm_spawn')
      CALL CHECK(ERRS(1) .EQ. 0 .AND. ERRS(2) .EQ. 0,
     &           'spawn error codes')
      CALL MPI_COMM_REMOTE_SIZE(INTER, SZ, IERR)
      CALL CHECK(SZ .EQ. 2, 'spawn remote size')
      EXPECT(1,1) = '1'
      EXPECT(2,1) = '-v'
      EXPECT(3,1) = 'a'
      EXPECT(4,1) = 'abcdefghijkl'
      NEXP(1) = 4
      NEXP(2) = 4
      DO I = 1, 4
        EXPECT(I,2) = EXPECT(I,1)
      END DO
      CALL HEAR(INTER, 2, EXPECT, NEXP, 0)
      CALL MPI_COMM_DISCONNECT(INTER, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. INTER .EQ. MPI_COMM_NULL,
     &           'disconnect')
!     two commands of one process each: column i of ARGVS is command i's
      CMDS(1) = PROG
      CMDS(2) = ' ' // PROG
      ARGVS(1,1) = '2'
      ARGVS(1,2) = ' x  y'
      ARGVS(1,3) = ' '
      ARGVS(2,1) = '3'
      ARGVS(2,2) = ' '
      ARGVS(2,3) = 'unread'
      MAXP(1) = 1
      MAXP(2) = 1
      INFOS(1) = MPI_INFO_NULL
      INFOS(2) = MPI_INFO_NULL
      CALL MPI_COMM_SPAWN_MULTIPLE(2, CMDS, ARGVS, MAXP, INFOS, 0,
     &     MPI_COMM_WORLD, INTER, MPI_ERRCODES_IGNORE, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. INTER .GE. 0, 'spawn_multiple')
      EXPECT(1,1) = '2'
      EXPECT(2,1) = 'x'
      NEXP(1) = 2
      EXPECT(1,2) = '3'
      NEXP(2) = 1
      CALL HEAR(INTER, 2, EXPECT, NEXP, 1)
      CALL MPI_COMM_DISCONNECT(INTER, IERR)
!     no arguments at all
      CALL MPI_COMM_SPAWN(PROG, MPI_ARGV_NULL, 1, MPI_INFO_NULL, 0,
     &     MPI_COMM_WORLD, INTER, MPI_ERRCODES_IGNORE, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. INTER .GE. 0, 'spawn argv null')
      NEXP(1) = 0
      CALL HEAR(INTER, 1, EXPECT, NEXP, 0)
      CALL MPI_COMM_DISCONNECT(INTER, IERR)
!     no command at the root: refused before anything is started
      CALL MPI_COMM_SET_ERRHANDLER(MPI_COMM_SELF, MPI_ERRORS_RETURN,
     &                             IERR)
      CALL MPI_COMM_SPAWN_MULTIPLE(0, CMDS, MPI_ARGVS_NULL, MAXP,
     &     INFOS, 0, MPI_COMM_SELF, INTER, MPI_ERRCODES_IGNORE, IERR)
      CALL CHECK(MOD(IERR, 16384) .EQ. 1548, 'spawn_multiple count 0')
      CALL FINISH('f_spawn')
      END

! The parent's rank 0 hears from each of the N children of INTER: its
! argument count, its parent handle, the parent's size and its MPI_APPNUM,
! then each of its arguments; NEXP(r+1) and EXPECT(*, r+1) are what child r
! was given, and its MPI_APPNUM must be r * STEP.
      SUBROUTINE HEAR(INTER, N, EXPECT, NEXP, STEP)
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER INTER, N, NEXP(N), STEP, R, I, IERR, GOT(4)
      CHARACTER*12 EXPECT(4, N)
      CHARACTER*32 ARG
      IF (MYRANK .NE. 0) RETURN
      DO R = 0, N - 1
        CALL MPI_RECV(GOT, 4, MPI_INTEGER, R, 1, INTER,
     &                MPI_STATUS_IGNORE, IERR)
        CALL CHECK(IERR .EQ. 0 .AND. GOT(1) .EQ. NEXP(R + 1),
     &             'child argument count')
        CALL CHECK(GOT(2) .EQ. 43, 'child parent handle')
        CALL CHECK(GOT(3) .EQ. NPROCS, 'child parent size')
        IF (GOT(4) .NE. R * STEP) THEN
          PRINT *, 'child', R, ' appnum', GOT(4), ', want', R * STEP
          CALL CHECK(.FALSE., 'child appnum')
        END IF
        DO I = 1, GOT(1)
          CALL MPI_RECV(ARG, 32, MPI_CHARACTER, R, 2, INTER,
     &                  MPI_STATUS_IGNORE, IERR)
          IF (I .GT. NEXP(R + 1)) THEN
            CALL CHECK(.FALSE., 'child argument beyond those given')
          ELSE IF (ARG .NE. EXPECT(I, R + 1)) THEN
            PRINT *, 'child', R, ' argument', I, ': [', TRIM(ARG), ']'
            CALL CHECK(.FALSE., 'child argument')
          END IF
        END DO
      END DO
      END

! A child: tells the parent's rank 0 what it was started with.
      SUBROUTINE CHILD(PARENT)
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER PARENT, IERR, I, INFO(4)
      INTEGER(KIND=MPI_ADDRESS_KIND) APPNUM
      LOGICAL FLAG
      CHARACTER*32 ARG
      INFO(1) = COMMAND_ARGUMENT_COUNT()
      INFO(2) = PARENT
      CALL MPI_COMM_REMOTE_SIZE(PARENT, INFO(3), IERR)
      APPNUM = -1
      CALL MPI_COMM_GET_ATTR(MPI_COMM_WORLD, MPI_APPNUM, APPNUM, FLAG,
     &                       IERR)
      INFO(4) = -1
      IF (FLAG) INFO(4) = INT(APPNUM)
      CALL MPI_SEND(INFO, 4, MPI_INTEGER, 0, 1, PARENT, IERR)
      CALL CHECK(IERR .EQ. 0, 'child send')
      DO I = 1, INFO(1)
        CALL GET_COMMAND_ARGUMENT(I, ARG)
        CALL MPI_SEND(ARG, 32, MPI_CHARACTER, 0, 2, PARENT, IERR)
      END DO
      CALL MPI_COMM_DISCONNECT(PARENT, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. PARENT .EQ. MPI_COMM_NULL,
     &           'child disconnect')
      END
