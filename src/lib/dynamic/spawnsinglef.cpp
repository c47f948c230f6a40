// Fortran binding of MPI_COMM_SPAWN: the command and the argument vector are
// read at the root from blank-padded CHARACTER values; the error codes come
// back as INTEGERs of the program's width.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "qvmp/fspawn.h"
#include "fnames.h"

using namespace qvmp::fbind;

// Follows the same order as the multiple spawn: enter the collective lock, find the root, convert
// its arguments, call, store the results, leave the lock.
extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_spawn(const char *command, const char *argv,
                                                   void *maxprocs, void *info, void *root,
                                                   void *comm, void *intercomm,
                                                   void *array_of_errcodes, void *ierr,
                                                   size_t command_len, size_t argv_len) {
    Frame f(MPI_COMM_SPAWN_CODE, true);
    if (f.refused) return f.refuse(ierr);
    const bool m8 = f.m8;
    MPI_Comm c = handle<MPI_Comm>(comm, m8);
    f.obj = errobj_of(c);
    pthread_mutex_t *held = nullptr;
    if (int rc = qvmp_coll_enter(f.ef.token, c, 28, &held)) return f.end(ierr, rc);
    int rank = -1;
    if (c) (void)PMPI_Comm_rank(c, &rank);
    const bool at_root = full(root, m8) == rank;
    if (f.checking() && (!fits(root) || !fits(comm) || (at_root && (!fits(maxprocs) || !fits(info))))) {
        qvmp_coll_leave(held);
        return f.end(ierr, QVMP_ERR_ARG);
    }
    // Both stay null away from the root, where the command and the arguments are not read.
    char *cmd = nullptr;
    char **args = nullptr;
    if (at_root) {
        cmd = spawn_command(command, command_len);
        int rc = cmd ? 0 : QVMP_ERR_MALLOC;
        // Start 0 and stride 1 read a plain one-dimensional array: elements 0, 1, 2 and on to the
        // first blank one.
        if (rc == 0 && !is_argv_null(argv)) rc = spawn_argv(argv, argv_len, 0, 1, &args);
        if (rc) {
            // Only the command can need freeing here: spawn_argv sets args only when it succeeds.
            QVMP_FREE(cmd);
            qvmp_coll_leave(held);
            return f.end(ierr, rc);
        }
    }
    int *codes = is_errcodes_ignore(array_of_errcodes) ? nullptr : static_cast<int *>(array_of_errcodes);
    MPI_Comm out = nullptr;
    int rc = call(MPI_COMM_SPAWN_CODE, QVMP_FENTRY(MPI_Comm_spawn), cmd, args, low(maxprocs),
                  handle<MPI_Info>(info, m8), low(root), c, &out, codes);
    // Skipped when the codes are ignored, in the 4-byte mode or after an error, since only a
    // successful call leaves codes to widen.
    if (rc == 0 && m8 && codes && out) widen_codes(codes, out);
    put_object(intercomm, &rc, out, f.obj, m8);
    qvmp_coll_leave(held);
    // Freed only after the call, which reads both. The argument vector is one block, pointers and
    // texts together, so one free is enough.
    QVMP_FREE(args);
    QVMP_FREE(cmd);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_comm_spawn
