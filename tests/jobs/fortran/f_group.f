! Groups from Fortran: size, rank, set operations, inclusion and
! exclusion by INTEGER rank arrays, rank translation, free.
      PROGRAM FGROUP
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, WG, G1, G2, GU, GI, GD, SZ, RK, RES
      INTEGER R(4), R2(4), RG(3, 2), GR
      CALL START()
      CALL MPI_COMM_GROUP(MPI_COMM_WORLD, WG, IERR)
      CALL MPI_GROUP_SIZE(WG, SZ, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. NPROCS, 'group_size')
      CALL MPI_GROUP_RANK(WG, RK, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. RK .EQ. MYRANK, 'group_rank')
!     G1 = {2, 0}, G2 = world less {0}
      R(1) = 2
      R(2) = 0
      CALL MPI_GROUP_INCL(WG, 2, R, G1, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. G1 .GE. 0, 'group_incl')
      CALL MPI_GROUP_RANK(G1, RK, IERR)
      IF (MYRANK .EQ. 2) CALL CHECK(RK .EQ. 0, 'rank in incl')
      IF (MYRANK .EQ. 1) CALL CHECK(RK .EQ. MPI_UNDEFINED,
     &                              'rank outside incl')
      CALL MPI_GROUP_EXCL(WG, 1, R(2), G2, IERR)
      CALL MPI_GROUP_SIZE(G2, SZ, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. NPROCS - 1, 'group_excl')
!     translate G1's ranks 0 and 1 into the world group: 2 and 0
      R(1) = 0
      R(2) = 1
      R2(1) = -5
      R2(2) = -5
      CALL MPI_GROUP_TRANSLATE_RANKS(G1, 2, R, WG, R2, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. R2(1) .EQ. 2 .AND. R2(2) .EQ. 0,
     &           'translate_ranks')
      CALL MPI_GROUP_UNION(G1, G2, GU, IERR)
      CALL MPI_GROUP_SIZE(GU, SZ, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. NPROCS, 'group_union')
      CALL MPI_GROUP_COMPARE(GU, WG, RES, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. RES .EQ. MPI_SIMILAR, 'compare')
      CALL MPI_GROUP_INTERSECTION(G1, G2, GI, IERR)
      CALL MPI_GROUP_SIZE(GI, SZ, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. 1, 'group_intersection')
      CALL MPI_GROUP_DIFFERENCE(G1, G2, GD, IERR)
      CALL MPI_GROUP_TRANSLATE_RANKS(GD, 1, R, WG, R2, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. R2(1) .EQ. 0, 'group_difference')
      CALL MPI_GROUP_COMPARE(G1, G1, RES, IERR)
      CALL CHECK(RES .EQ. MPI_IDENT, 'compare ident')
!     ranges: (0, last, 2) and, excluded, the same triplet
      RG(1, 1) = 0
      RG(2, 1) = NPROCS - 1
      RG(3, 1) = 2
      CALL MPI_GROUP_RANGE_INCL(WG, 1, RG, GR, IERR)
      CALL MPI_GROUP_SIZE(GR, SZ, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. (NPROCS + 1) / 2,
     &           'group_range_incl')
      CALL MPI_GROUP_TRANSLATE_RANKS(GR, 1, R(2), WG, R2, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. R2(1) .EQ. 2, 'range_incl ranks')
      CALL MPI_GROUP_FREE(GR, IERR)
      CALL MPI_GROUP_RANGE_EXCL(WG, 1, RG, GR, IERR)
      CALL MPI_GROUP_SIZE(GR, SZ, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. SZ .EQ. NPROCS / 2,
     &           'group_range_excl')
      CALL MPI_GROUP_FREE(GR, IERR)
!     a rank out of range is refused
      R(1) = NPROCS
      CALL MPI_GROUP_INCL(WG, 1, R, GD, IERR)
      CALL CHECK(IERR .NE. 0, 'incl out of range')
      CALL MPI_GROUP_FREE(G1, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. G1 .EQ. MPI_GROUP_NULL, 'free')
      CALL MPI_GROUP_FREE(G2, IERR)
      CALL MPI_GROUP_FREE(GU, IERR)
      CALL FINISH('f_group')
      END
