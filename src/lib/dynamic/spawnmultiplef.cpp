// Fortran binding of MPI_COMM_SPAWN_MULTIPLE: at the root the commands, the
// argument vectors (column i of ARRAY_OF_ARGV(COUNT, *) for command i), the
// numbers of processes and the info handles become C arrays for the one call.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "qvmp/fspawn.h"
#include "fnames.h"

using namespace qvmp::fbind;

namespace {

// The root's temporaries, all given back at the end of the call.
struct SpawnArrays {
    // Bounds the destructor's loop over argvs, so build sets it before allocating anything.
    int n = 0;
    char **commands = nullptr;
    char ***argvs = nullptr;
    // Filled in the 8-byte mode only; otherwise the caller's array is passed on directly.
    int *maxprocs = nullptr;
    MPI_Info *infos = nullptr;

    // Runs on each return after the object is declared, so the binding's error paths free nothing
    // themselves. Each argvs entry is one block from spawn_argv, and the entries must go before
    // the array that holds them.
    ~SpawnArrays() {
        if (argvs) {
            for (int i = 0; i < n; i++) QVMP_FREE(argvs[i]);
        }
        QVMP_FREE(argvs);
        QVMP_FREE(commands);
        QVMP_FREE(maxprocs);
        QVMP_FREE(infos);
    }

    // Obtains every temporary, then fills them; 0 or 144.
    int build(int count, const char *cmds, size_t cmd_len, const char *argv, size_t argv_len,
              bool argv_null, const void *procs, const void *info, bool m8) {
        n = count;
        size_t un = static_cast<size_t>(count);
        commands = spawn_commands(cmds, cmd_len, count);
        // Zeroed, so that when spawn_argv fails part way the entries not yet reached are null and
        // the destructor can still walk all n.
        if (!argv_null) argvs = static_cast<char ***>(QVMP_CALLOC(un, sizeof(char **)));
        if (m8) maxprocs = static_cast<int *>(QVMP_MALLOC(un * sizeof(int)));
        infos = static_cast<MPI_Info *>(QVMP_MALLOC(un * sizeof(MPI_Info)));
        if (!commands || (!argv_null && !argvs) || (m8 && !maxprocs) || !infos) {
            return QVMP_ERR_MALLOC;
        }
        const size_t width = m8 ? 8 : 4;
        for (size_t i = 0; i < un; i++) {
            if (m8) maxprocs[i] = low(static_cast<const char *>(procs) + width * i);
            infos[i] = handle<MPI_Info>(static_cast<const char *>(info) + width * i, m8);
            if (argvs) {
                // Fortran stores the first index fastest, so a command's arguments lie count
                // elements apart. With count 3, command 1 reads elements 1, 4, 7 until a blank
                // one.
                if (int rc = spawn_argv(argv, argv_len, i, un, &argvs[i])) return rc;
            }
        }
        return 0;
    }
};

} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_spawn_multiple(
    void *count, const char *array_of_commands, const char *array_of_argv,
    void *array_of_maxprocs, void *array_of_info, void *root, void *comm, void *intercomm,
    void *array_of_errcodes, void *ierr, size_t commands_len, size_t argv_len) {
    Frame f(MPI_COMM_SPAWN_MULTIPLE_CODE, true);
    if (f.refused) return f.refuse(ierr);
    const bool m8 = f.m8;
    MPI_Comm c = handle<MPI_Comm>(comm, m8);
    f.obj = errobj_of(c);
    pthread_mutex_t *held = nullptr;
    // Once this succeeds, each way out has to call qvmp_coll_leave before f.end.
    if (int rc = qvmp_coll_enter(f.ef.token, c, 29, &held)) return f.end(ierr, rc);
    int rank = -1;
    if (c) (void)PMPI_Comm_rank(c, &rank);
    const bool at_root = full(root, m8) == rank;
    const int n = low(count);
    if (f.checking()) {
        bool ok = fits(root) && fits(comm);
        // per command: its number of processes, then its info
        for (int i = 0; ok && at_root && i < n; i++) {
            // Steps by 8 bytes, the width of the wide INTEGER. Ranks other than the root skip the
            // loop, so their arrays are not read.
            ok = fits(static_cast<const char *>(array_of_maxprocs) + 8 * i) &&
                 fits(static_cast<const char *>(array_of_info) + 8 * i);
        }
        if (!ok) {
            qvmp_coll_leave(held);
            return f.end(ierr, QVMP_ERR_ARG);
        }
    }
    // Declared outside the root's block because the arrays must live through the call. On the
    // other ranks it stays empty and passes null pointers.
    SpawnArrays a;
    if (at_root) {
        // Rejected before build, where spawn_commands returns null for such a count and the error
        // would come out as a failed allocation.
        if (n <= 0) {
            qvmp_coll_leave(held);
            return f.end(ierr, QVMP_ERR_ARG_NEG);
        }
        if (int rc = a.build(n, array_of_commands, commands_len, array_of_argv, argv_len,
                             is_argvs_null(array_of_argv), array_of_maxprocs, array_of_info, m8)) {
            qvmp_coll_leave(held);
            return f.end(ierr, rc);
        }
    }
    const int *procs = !at_root ? nullptr
                       : m8     ? a.maxprocs
                                : static_cast<const int *>(array_of_maxprocs);
    int *codes = is_errcodes_ignore(array_of_errcodes) ? nullptr : static_cast<int *>(array_of_errcodes);
    MPI_Comm out = nullptr;
    int rc = call(MPI_COMM_SPAWN_MULTIPLE_CODE, QVMP_FENTRY(MPI_Comm_spawn_multiple), at_root ? n : 0,
                  a.commands, a.argvs, procs, a.infos, low(root), c, &out, codes);
    // The C routine stored plain ints in the caller's array, so they are widened there afterwards.
    // This needs the new intercommunicator, hence the test of out.
    if (rc == 0 && m8 && codes && out) widen_codes(codes, out);
    // Takes rc by address and may change it, so f.end has to come after.
    put_object(intercomm, &rc, out, f.obj, m8);
    qvmp_coll_leave(held);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_comm_spawn_multiple
