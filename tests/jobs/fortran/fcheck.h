/* Program units that include this share three INTEGERs through common block FCHECK, matched by
   position. */
! Shared by the Fortran job tests: the rank, the size, the failure count.
      INTEGER MYRANK, NPROCS, NFAIL
      COMMON /FCHECK/ MYRANK, NPROCS, NFAIL
