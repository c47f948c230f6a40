// MPI_Alloc_mem and MPI_Free_mem: memory that the processes of the host can
// reach directly, from this process's shared heap.  A window of positive size
// must lie in it, since one-sided operations reach targets through the
// shared slices or through the launcher, which maps every slice.
#include "qvmp/alloc.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/shm.h"
#include "qvmp/startup/proc.h"
#include "qvmp_codes.h"

extern "C" {

int TMPI_Alloc_mem(MPI_Aint size, MPI_Info info, void *baseptr) {
    (void)info;
    qvmp::ImplFrame f(MPI_ALLOC_MEM_CODE);
    int rc = 0;
    if (qvmp_checkerr) {
        if (qvmp_outside_init()) rc = QVMP_ERR_NOT_INIT;
        else if (size < 0) rc = QVMP_ERR_ARG_NEG;
        else if (!baseptr) rc = QVMP_ERR_ARG_NULL;
    }
    if (rc == 0 && baseptr) {
        void *p = nullptr;
        // the program's blocks never take the room that the collective
        // area, still without its pages, was counted in
        if (size > 0 && (rc = qvmp_coll_area_back()) == 0) {
            p = qvmp_shmalloc(static_cast<size_t>(size), 0);
            if (!p) rc = QVMP_ERR_NO_MEM;
        }
        if (rc == 0) *static_cast<void **>(baseptr) = p;
    }
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Free_mem(void *base) {
    qvmp::ImplFrame f(MPI_FREE_MEM_CODE);
    int rc = 0;
    if (qvmp_checkerr && qvmp_outside_init()) rc = QVMP_ERR_NOT_INIT;
    else if (base) {
        if (qvmp_inmyshm(base)) qvmp_shfree(base);
        else QVMP_FREE(base);
    }
    return f.leave(&qvmp_comm_world, rc);
}

} // extern "C"
