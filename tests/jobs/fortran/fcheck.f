! Helpers of the Fortran job tests: CHECK counts a failed condition and
! says which; FINISH ends the program non-zero when any check failed.
      SUBROUTINE CHECK(OK, WHAT)
      IMPLICIT NONE
      INCLUDE 'fcheck.h'
      LOGICAL OK
      CHARACTER*(*) WHAT
      IF (.NOT. OK) THEN
        PRINT *, 'rank', MYRANK, ': wrong: ', WHAT
        NFAIL = NFAIL + 1
      END IF
      END

      SUBROUTINE FINISH(NAME)
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      CHARACTER*(*) NAME
      INTEGER IERR
      IF (NFAIL .NE. 0) THEN
        PRINT *, 'rank', MYRANK, ': ', NAME, ' failed'
        STOP 1
      END IF
      CALL MPI_FINALIZE(IERR)
      IF (IERR .NE. 0) STOP 2
      IF (MYRANK .EQ. 0) PRINT *, NAME, ' ok, integer kind', KIND(0)
      END

      SUBROUTINE START()
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR
      NFAIL = 0
      CALL MPI_INIT(IERR)
      IF (IERR .NE. 0) STOP 3
      CALL MPI_COMM_RANK(MPI_COMM_WORLD, MYRANK, IERR)
      CALL MPI_COMM_SIZE(MPI_COMM_WORLD, NPROCS, IERR)
      CALL MPI_COMM_SET_ERRHANDLER(MPI_COMM_WORLD, MPI_ERRORS_RETURN,
     &                             IERR)
      IF (IERR .NE. 0) STOP 4
      END
