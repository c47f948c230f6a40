// MPI_Error_class and MPI_Error_string over the message table.
#include "qvmp/frame.h"
#include "qvmp_codes.h"

#include <cstring>

extern "C" int TMPI_Error_class(int errorcode, int *errorclass) {
    qvmp::ImplFrame f(MPI_ERROR_CLASS_CODE);
    if (qvmp_checkerr && !errorclass) return f.leave(&qvmp_comm_world, QVMP_ERR_ARG_NULL);
    if (!qvmp_getmsg(errorcode)) return f.leave(&qvmp_comm_world, QVMP_ERR_ARG_ERRCODE);
    *errorclass = errorcode & QVMP_CLASS_MASK;
    return f.leave(&qvmp_comm_world, 0);
}

extern "C" int TMPI_Error_string(int errorcode, char *string, int *resultlen) {
    qvmp::ImplFrame f(MPI_ERROR_STRING_CODE);
    if (qvmp_checkerr && (!string || !resultlen))
        return f.leave(&qvmp_comm_world, QVMP_ERR_ARG_NULL);
    return f.leave(&qvmp_comm_world, qvmp_errstring(errorcode, string, resultlen));
}

// User-defined classes and codes: none are handed out yet.
const char *qvmp_usererr_text(int) { return nullptr; }
