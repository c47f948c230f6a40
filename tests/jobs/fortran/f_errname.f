! A rank's error lines begin with the program's name: the rank sends to a
! rank outside the world, which ends it under the default handler.
      PROGRAM FERRNAME
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INTEGER IERR, NP, X
      CALL MPI_INIT(IERR)
      CALL MPI_COMM_SIZE(MPI_COMM_WORLD, NP, IERR)
      X = 0
      CALL MPI_SEND(X, 1, MPI_INTEGER, NP + 5, 0, MPI_COMM_WORLD, IERR)
      CALL MPI_FINALIZE(IERR)
      END
