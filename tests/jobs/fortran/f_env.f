! Environment, error codes and strings, error handlers written in
! Fortran, object names, and bad input from Fortran.
      PROGRAM FENV
      IMPLICIT NONE
      INCLUDE 'mpif.h'
      INCLUDE 'fcheck.h'
      EXTERNAL MYHANDLER
      INTEGER IERR, I, V, SV, LEN, CLS, CODE, EH, EH2, BAD
      INTEGER BIG, CNT, J, K, IDX, OUTC
      INTEGER REQS(1), INDS(1), STS(MPI_STATUS_SIZE, 1)
      CHARACTER*8 RNAME(7)
      LOGICAL FLAG
      CHARACTER*255 PNAME
      CHARACTER*254 SHORTNAME
      CHARACTER*1 ONE
      CHARACTER*80 TEXT
      CHARACTER*64 CNAME
      CHARACTER*3 TINY
      DOUBLE PRECISION T0, T1
      INTEGER HCOMM, HCODE, HCALLS
      COMMON /HANDLED/ HCOMM, HCODE, HCALLS
      DATA RNAME /'waitall', 'testall', 'waitany', 'testany',
     &     'waitsome', 'testsome', 'startall'/
      CALL MPI_INITIALIZED(FLAG, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. .NOT. FLAG, 'initialized before')
      CALL START()
      CALL MPI_INITIALIZED(FLAG, IERR)
      CALL CHECK(FLAG, 'initialized after')
      CALL MPI_GET_VERSION(V, SV, IERR)
      CALL CHECK(V .EQ. 2 .AND. SV .EQ. 2, 'get_version')
      CALL MPI_QUERY_THREAD(I, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. I .GE. MPI_THREAD_SINGLE,
     &           'query_thread')
      T0 = MPI_WTIME()
      T1 = MPI_WTIME()
      CALL CHECK(T1 .GE. T0 .AND. MPI_WTICK() .GT. 0D0, 'wtime')
!     processor name: at least 255 characters, blank-padded
      PNAME = 'x'
      CALL MPI_GET_PROCESSOR_NAME(PNAME, LEN, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. LEN .GT. 0, 'processor name')
      CALL CHECK(PNAME(LEN+1:) .EQ. ' ', 'processor name padding')
      SHORTNAME = 'untouched'
      CALL MPI_GET_PROCESSOR_NAME(SHORTNAME, LEN, IERR)
      CALL MPI_ERROR_CLASS(IERR, CLS, I)
      CALL CHECK(MOD(IERR, 4096) .EQ. 527,
     &           'short processor name')
      CALL CHECK(SHORTNAME .EQ. 'untouched', 'short name untouched')
!     error strings: blank padding, too-short buffers
      CALL MPI_ERROR_STRING(MPI_ERR_TAG, TEXT, LEN, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. LEN .GT. 0, 'error_string')
      CALL CHECK(TEXT(LEN+1:) .EQ. ' ', 'error_string padding')
      CALL MPI_ERROR_STRING(MPI_ERR_TAG, ONE, LEN, IERR)
      CALL CHECK(MOD(IERR, 4096) .EQ. 527, 'error_string too short')
!     user error classes, codes and strings
      CALL MPI_ADD_ERROR_CLASS(CLS, IERR)
      CALL MPI_ADD_ERROR_CODE(CLS, CODE, IERR)
      CALL MPI_ADD_ERROR_STRING(CODE, '  my error  ', IERR)
      CALL CHECK(IERR .EQ. 0, 'add_error_string')
      CALL MPI_ERROR_STRING(CODE, TEXT, LEN, IERR)
      CALL CHECK(TEXT .EQ. 'my error' .AND. LEN .EQ. 8,
     &           'added string trimmed')
      CALL MPI_ERROR_CLASS(CODE, I, IERR)
      CALL CHECK(I .EQ. CLS, 'error_class of added code')
!     invalid handles: the class of the error, returned
      BAD = 12345
      CALL MPI_SEND(I, 1, MPI_INTEGER, 0, 0, BAD, IERR)
      CALL MPI_ERROR_CLASS(IERR, CLS, I)
      CALL CHECK(CLS .EQ. MPI_ERR_COMM, 'invalid comm class')
      CALL MPI_SEND(I, 1, BAD, 0, 0, MPI_COMM_WORLD, IERR)
      CALL MPI_ERROR_CLASS(IERR, CLS, I)
      CALL CHECK(CLS .EQ. MPI_ERR_TYPE, 'invalid type class')
      CALL MPI_COMM_SIZE(-1, I, IERR)
      CALL MPI_ERROR_CLASS(IERR, CLS, I)
      CALL CHECK(CLS .EQ. MPI_ERR_COMM, 'null comm class')
!     8-byte mode: values that do not fit 32 bits give ierr 12
      IF (KIND(0) .EQ. 8) THEN
        BIG = 65536
        BIG = BIG * 32768
        CALL MPI_SEND(I, 1, MPI_INTEGER, 0, BIG, MPI_COMM_WORLD, IERR)
        CALL CHECK(MOD(IERR, 4096) .EQ. 12, 'tag of 2**31')
        CALL MPI_SENDRECV(I, 1, MPI_INTEGER, MPI_PROC_NULL, BIG, V, 1,
     &       MPI_INTEGER, MPI_PROC_NULL, 0, MPI_COMM_WORLD,
     &       MPI_STATUS_IGNORE, IERR)
        CALL CHECK(IERR .EQ. 0, 'unchecked tag of MPI_PROC_NULL')
        CALL MPI_SENDRECV(I, 1, MPI_INTEGER, MYRANK, BIG, V, 1,
     &       MPI_INTEGER, MPI_PROC_NULL, 0, MPI_COMM_WORLD,
     &       MPI_STATUS_IGNORE, IERR)
        CALL CHECK(MOD(IERR, 4096) .EQ. 12, 'sendrecv tag')
        CALL MPI_COMM_SIZE(MPI_COMM_WORLD + BIG * 2, I, IERR)
        CALL CHECK(MOD(IERR, 4096) .EQ. 12, 'high word')
!       a count of 2**32 + 1 or 1 - 2**32 (low word 1) is refused by
!       every request-array routine before any request is read
        REQS(1) = MPI_REQUEST_NULL
        DO J = 1, 2
          CNT = BIG * 2 * (3 - 2 * J) + 1
          DO K = 1, 7
            IERR = 0
            IF (K .EQ. 1) CALL MPI_WAITALL(CNT, REQS, STS, IERR)
            IF (K .EQ. 2) CALL MPI_TESTALL(CNT, REQS, FLAG, STS, IERR)
            IF (K .EQ. 3) CALL MPI_WAITANY(CNT, REQS, IDX, STS, IERR)
            IF (K .EQ. 4) CALL MPI_TESTANY(CNT, REQS, IDX, FLAG, STS,
     &                                     IERR)
            IF (K .EQ. 5) CALL MPI_WAITSOME(CNT, REQS, OUTC, INDS, STS,
     &                                      IERR)
            IF (K .EQ. 6) CALL MPI_TESTSOME(CNT, REQS, OUTC, INDS, STS,
     &                                      IERR)
            IF (K .EQ. 7) CALL MPI_STARTALL(CNT, REQS, IERR)
            CALL CHECK(MOD(IERR, 4096) .EQ. 12, 'count beyond 32 bits: '
     &                 // RNAME(K))
          END DO
        END DO
      END IF
!     an error handler written in Fortran
      HCALLS = 0
      CALL MPI_COMM_CREATE_ERRHANDLER(MYHANDLER, EH, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. EH .GE. 0, 'create_errhandler')
      CALL MPI_COMM_SET_ERRHANDLER(MPI_COMM_WORLD, EH, IERR)
      CALL MPI_COMM_GET_ERRHANDLER(MPI_COMM_WORLD, EH2, IERR)
      CALL CHECK(EH2 .EQ. EH, 'get_errhandler')
      CALL MPI_SEND(I, 1, MPI_INTEGER, 0, -5, MPI_COMM_WORLD, IERR)
      CALL CHECK(HCALLS .EQ. 1 .AND. HCOMM .EQ. MPI_COMM_WORLD,
     &           'handler called with the communicator')
      CALL MPI_ERROR_CLASS(HCODE, CLS, I)
      CALL CHECK(CLS .EQ. MPI_ERR_TAG .AND. HCODE .EQ. IERR,
     &           'handler code')
      CALL MPI_COMM_CALL_ERRHANDLER(MPI_COMM_WORLD, 5, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. HCALLS .EQ. 2 .AND. HCODE .EQ. 5,
     &           'call_errhandler')
      CALL MPI_ERRHANDLER_FREE(EH, IERR)
      CALL CHECK(EH .EQ. MPI_ERRHANDLER_NULL, 'errhandler_free')
      CALL MPI_ERRHANDLER_GET(MPI_COMM_WORLD, EH2, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. EH2 .GE. 0, 'errhandler_get')
      CALL MPI_ERRHANDLER_SET(MPI_COMM_WORLD, MPI_ERRORS_RETURN, IERR)
      CALL MPI_ERRHANDLER_GET(MPI_COMM_WORLD, EH2, IERR)
      CALL CHECK(EH2 .EQ. MPI_ERRORS_RETURN, 'errhandler_set')
!     object names: blank padding, buffers too short
      CALL MPI_COMM_GET_NAME(MPI_COMM_WORLD, CNAME, LEN, IERR)
      CALL CHECK(IERR .EQ. 0 .AND. CNAME .EQ. 'MPI_COMM_WORLD' .AND.
     &           LEN .EQ. 14, 'comm_get_name')
      CALL MPI_COMM_SET_NAME(MPI_COMM_SELF, 'abc       ', IERR)
      CALL MPI_COMM_GET_NAME(MPI_COMM_SELF, CNAME, LEN, IERR)
      CALL CHECK(LEN .EQ. 10 .AND. CNAME .EQ. 'abc', 'set_name')
      TINY = 'xyz'
      CALL MPI_COMM_GET_NAME(MPI_COMM_WORLD, TINY, LEN, IERR)
      CALL CHECK(MOD(IERR, 4096) .EQ. 527 .AND. TINY .EQ. 'xyz',
     &           'name too long')
      CALL MPI_TYPE_SET_NAME(MPI_INTEGER, 'my integer', IERR)
      CALL MPI_TYPE_GET_NAME(MPI_INTEGER, CNAME, LEN, IERR)
      CALL CHECK(CNAME .EQ. 'my integer', 'type name')
      CALL MPI_FINALIZED(FLAG, IERR)
      CALL CHECK(.NOT. FLAG, 'finalized before')
      CALL FINISH('f_env')
      END

      SUBROUTINE MYHANDLER(COMM, CODE)
      IMPLICIT NONE
      INTEGER COMM, CODE
      INTEGER HCOMM, HCODE, HCALLS
      COMMON /HANDLED/ HCOMM, HCODE, HCALLS
      HCOMM = COMM
      HCODE = CODE
      HCALLS = HCALLS + 1
      END
