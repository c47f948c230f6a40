! Rank 1 stops without MPI_FINALIZE while rank 0 waits in a receive from
! it: the job ends, naming rank 1.
      PROGRAM FUNFIN
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INTEGER IERR, RANK, V
      INTEGER STATUS(MPI_STATUS_SIZE)
      CALL MPI_INIT(IERR)
      CALL MPI_COMM_RANK(MPI_COMM_WORLD, RANK, IERR)
      IF (RANK .EQ. 1) STOP
      IF (RANK .EQ. 0) THEN
         CALL MPI_RECV(V, 1, MPI_INTEGER, 1, 0, MPI_COMM_WORLD,
     &        STATUS, IERR)
      END IF
      CALL MPI_FINALIZE(IERR)
      END
