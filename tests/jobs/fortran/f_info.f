! Info objects from Fortran: keys and values stripped of blanks going
! in, blank-padded coming out; the LOGICAL flags; MPI_PCONTROL.
      PROGRAM FINFO
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      INTEGER IERR, INFO, DUP, NK, VL, CLS, IE
      LOGICAL FLAG
      CHARACTER*8 VAL
      CHARACTER*3 SHORT
      CHARACTER*(MPI_MAX_INFO_KEY) KEY
      CHARACTER*254 KEY254
      CALL START()
      CALL MPI_PCONTROL(3, IERR)
      CALL CHECK(IERR .EQ. 0, 'pcontrol')
      CALL MPIQV_TRACE_OFF(IERR)
      CALL CHECK(IERR .EQ. 0, 'mpiqv_trace_off')
      CALL MPIQV_TRACE_ON(IERR)
      CALL CHECK(IERR .EQ. 0, 'mpiqv_trace_on')
      CALL MPI_INFO_CREATE(INFO, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. INFO .GE. 0, 'info_create')
      CALL MPI_INFO_SET(INFO, '  color  ', ' red ', IERR)
      CALL MPI_INFO_SET(INFO, 'shape', 'triangle', IERR)
      CALL CHECK(IERR .EQ. 0, 'info_set')
      CALL MPI_INFO_GET_NKEYS(INFO, NK, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. NK .EQ. 2, 'get_nkeys')
      VAL = 'xxxxxxxx'
      CALL MPI_INFO_GET(INFO, 'color', 8, VAL, FLAG, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. FLAG .AND. VAL .EQ. 'red     ',
     &           'info_get stripped and padded')
      CALL MPI_INFO_GET_VALUELEN(INFO, 'color', VL, FLAG, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. FLAG .AND. VL .EQ. 3, 'valuelen')
!     a value that fills the whole variable, no blank after it
      SHORT = '???'
      CALL MPI_INFO_GET(INFO, 'shape', 3, SHORT, FLAG, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. FLAG .AND. SHORT .EQ. 'tri',
     &           'info_get truncated')
!     a valuelen above the variable's length is refused
      CALL MPI_INFO_GET(INFO, 'shape', 4, SHORT, FLAG, IERR)
      CALL MPI_ERROR_CLASS(IERR, CLS, IE)
      CALL CHECK(CLS .EQ. MPI_ERR_INFO_VALUE, 'valuelen too long')
!     a missing key: flag false, value untouched
      VAL = 'kept'
      CALL MPI_INFO_GET(INFO, 'size', 8, VAL, FLAG, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. .NOT. FLAG .AND. VAL .EQ. 'kept',
     &           'missing key')
      CALL MPI_INFO_GET_NTHKEY(INFO, 1, KEY, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. KEY .EQ. 'shape', 'get_nthkey')
      CALL MPI_INFO_GET_NTHKEY(INFO, 0, KEY254, IERR)
      CALL MPI_ERROR_CLASS(IERR, CLS, IE)
      CALL CHECK(CLS .EQ. MPI_ERR_INFO_KEY, 'nthkey short variable')
      CALL MPI_INFO_DUP(INFO, DUP, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. DUP .GE. 0 .AND. DUP .NE. INFO,
     &           'info_dup')
      CALL MPI_INFO_DELETE(DUP, ' color', IERR)
      CALL MPI_INFO_GET_NKEYS(DUP, NK, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. NK .EQ. 1, 'info_delete')
      CALL MPI_INFO_GET_NKEYS(INFO, NK, IERR)
      CALL CHECK(NK .EQ. 2, 'dup kept apart')
      CALL MPI_INFO_FREE(DUP, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. DUP .EQ. MPI_INFO_NULL, 'info_free')
      CALL MPI_INFO_FREE(INFO, IERR)
      CALL FINISH('f_info')
      END
