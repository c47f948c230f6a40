! A free-form program with mpif.h, built by mpif90 and run by mpiexec -n.
program fhello
  implicit none
  include 'mpif.h'
  integer :: ierr, rank, nprocs, total
  integer :: status(MPI_STATUS_SIZE)
  call MPI_INIT(ierr)
  call MPI_COMM_RANK(MPI_COMM_WORLD, rank, ierr)
  call MPI_COMM_SIZE(MPI_COMM_WORLD, nprocs, ierr)
  if (rank == 0) then
    call MPI_RECV(total, 1, MPI_INTEGER, 1, 0, MPI_COMM_WORLD, status, ierr)
    if (ierr /= 0 .or. total /= 41 .or. status(MPI_SOURCE) /= 1) stop 1
    print '(a,i0,a)', 'free-form hello from ', nprocs, ' ranks'
  else if (rank == 1) then
    call MPI_SEND(41, 1, MPI_INTEGER, 0, 0, MPI_COMM_WORLD, ierr)
  end if
  call MPI_FINALIZE(ierr)
end program fhello
