C     Built by mpif77 and mpif90 at test time: finds mpif.h and the
C     library of its tree.
      program hello
      implicit none
      include 'mpif.h'
      integer v, sv, ierr
      call MPI_GET_VERSION(v, sv, ierr)
      if (ierr .ne. MPI_SUCCESS) stop 1
      print '(a,i0,a,i0)', 'version ', v, '.', sv
      end
