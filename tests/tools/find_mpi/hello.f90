! Rank 0 prints the number of ranks and the sum of their ranks.
program f_hello
  implicit none
  include 'mpif.h'
  integer :: ierr, rank, nprocs, total
  call MPI_INIT(ierr)
  call MPI_COMM_RANK(MPI_COMM_WORLD, rank, ierr)
  call MPI_COMM_SIZE(MPI_COMM_WORLD, nprocs, ierr)
  call MPI_ALLREDUCE(rank, total, 1, MPI_INTEGER, MPI_SUM, MPI_COMM_WORLD, ierr)
  if (rank == 0) print '(a,i0,a,i0)', 'f_hello: ', nprocs, ' ranks, sum ', total
  call MPI_FINALIZE(ierr)
end program f_hello
