! MPI_WTIME is the wall clock itself: it answers before MPI_INIT and
! after MPI_FINALIZE as between them, positive and never going back.
      PROGRAM FWTIME
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      DOUBLE PRECISION T0, T1, T2
      T0 = MPI_WTIME()
      CALL START()
      T1 = MPI_WTIME()
      CALL CHECK(T0 .GT. 0D0, 'wtime before MPI_INIT')
      CALL CHECK(T1 .GE. T0, 'wtime after MPI_INIT')
      CALL FINISH('f_wtime')
      T2 = MPI_WTIME()
      IF (T2 .LT. T1) THEN
        PRINT *, 'rank', MYRANK, ': wrong: wtime after MPI_FINALIZE'
        STOP 5
      END IF
      END
