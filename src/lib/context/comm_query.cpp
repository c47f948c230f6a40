// The routines that read a communicator without changing it, and its name.
// A null communicator or a null result pointer is refused whatever the
// checking setting; nothing here reads or writes through a null pointer.
#include "qvmp/handle_check.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/objname.h"
#include "qvmp_codes.h"

namespace {

// Dereferences comm, so callers must have ruled out null first.
bool inter(MPI_Comm comm) { return (comm->flags & QVMP_COMM_INTER) != 0; }

// With checking switched off, a call made outside the initialised period is not reported here.
int init_check() { return (qvmp_checkerr && qvmp_outside_init()) ? QVMP_ERR_NOT_INIT : 0; }

} // namespace

extern "C" {

int TMPI_Comm_compare(MPI_Comm comm1, MPI_Comm comm2, int *result) {
    qvmp::ImplFrame f(MPI_COMM_COMPARE_CODE);
    int rc = [&]() -> int {
        if (int e = init_check()) return e;
        if (!result) return QVMP_ERR_ARG_NULL;
        // Equal handles count as identical before any validity check, so two null handles also
        // give MPI_IDENT.
        if (comm1 == comm2) {
            *result = MPI_IDENT;
            return 0;
        }
        // Null is let through as an operand and ends as MPI_UNEQUAL below; a handle that is not
        // null must pass the check.
        if (comm1) {
            if (int bad = qvmp_check_comm(comm1)) return bad;
        }
        if (comm2) {
            if (int bad = qvmp_check_comm(comm2)) return bad;
        }
        if (!comm1 || !comm2 || inter(comm1) != inter(comm2)) {
            *result = MPI_UNEQUAL;
            return 0;
        }
        int r = MPI_UNEQUAL;
        if (int e = TMPI_Group_compare(comm1->group, comm2->group, &r)) return e;
        if (r != MPI_UNEQUAL && inter(comm1)) {
            int rr = MPI_UNEQUAL;
            if (int e = TMPI_Group_compare(comm1->remote_group, comm2->remote_group, &rr))
                return e;
            // Keeps the worse of the two results, which relies on the codes growing from MPI_IDENT
            // to MPI_UNEQUAL: identical local groups and similar remote ones give MPI_SIMILAR.
            // Identical groups on both sides then become MPI_CONGRUENT, as the handles differ.
            if (rr > r) r = rr;
        }
        *result = (r == MPI_IDENT) ? MPI_CONGRUENT : r;
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Comm_rank(MPI_Comm comm, int *rank) {
    qvmp::ImplFrame f(MPI_COMM_RANK_CODE);
    int rc = [&]() -> int {
        if (int e = init_check()) return e;
        if (!rank) return QVMP_ERR_ARG_NULL;
        // A refused communicator still gets a defined output, MPI_UNDEFINED, besides the error
        // code.
        if (int bad = qvmp_check_comm(comm)) {
            *rank = MPI_UNDEFINED;
            return bad;
        }
        *rank = comm->rank;
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Comm_size(MPI_Comm comm, int *size) {
    qvmp::ImplFrame f(MPI_COMM_SIZE_CODE);
    int rc = [&]() -> int {
        if (int e = init_check()) return e;
        if (!size) return QVMP_ERR_ARG_NULL;
        if (int bad = qvmp_check_comm(comm)) {
            *size = MPI_UNDEFINED;
            return bad;
        }
        // the local group's size, also for an intercommunicator
        *size = comm->group ? comm->group->size : comm->size;
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Comm_remote_size(MPI_Comm comm, int *size) {
    qvmp::ImplFrame f(MPI_COMM_REMOTE_SIZE_CODE);
    int rc = [&]() -> int {
        if (int e = init_check()) return e;
        if (int bad = qvmp_check_comm(comm)) return bad;
        // The size pointer is tested after this, so an intracommunicator reports
        // QVMP_ERR_COMM_INTRA even when size is null. Unlike in TMPI_Comm_size, no failure here
        // writes to it.
        if (!inter(comm) || !comm->remote_group) return QVMP_ERR_COMM_INTRA;
        if (!size) return QVMP_ERR_ARG_NULL;
        *size = comm->remote_group->size;
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Comm_group(MPI_Comm comm, MPI_Group *group) {
    qvmp::ImplFrame f(MPI_COMM_GROUP_CODE);
    int rc = [&]() -> int {
        if (int e = init_check()) return e;
        if (!group) return QVMP_ERR_ARG_NULL;
        // A null communicator is accepted here and yields MPI_GROUP_NULL with a success code.
        if (comm) {
            if (int bad = qvmp_check_comm(comm)) return bad;
        }
        *group = comm ? comm->group : MPI_GROUP_NULL;
        // The caller gets a reference of its own and must release it with a group free; without
        // this count, that free would take away the communicator's reference.
        if (*group) (*group)->ref_count++;
        return 0;
    }();
    return f.leave(comm, rc);
}

// Sets the result to MPI_GROUP_NULL before looking at comm, so a bad handle or an
// intracommunicator leaves a null group behind rather than an old value. A null comm succeeds with
// that same result, and a real group is returned with an added reference.
int TMPI_Comm_remote_group(MPI_Comm comm, MPI_Group *group) {
    qvmp::ImplFrame f(MPI_COMM_REMOTE_GROUP_CODE);
    int rc = [&]() -> int {
        if (int e = init_check()) return e;
        if (!group) return QVMP_ERR_ARG_NULL;
        *group = MPI_GROUP_NULL;
        if (comm) {
            if (int bad = qvmp_check_comm(comm)) return bad;
        }
        if (comm && !inter(comm)) return QVMP_ERR_COMM_INTRA;
        *group = comm ? comm->remote_group : MPI_GROUP_NULL;
        if (*group) (*group)->ref_count++;
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Comm_test_inter(MPI_Comm comm, int *flag) {
    qvmp::ImplFrame f(MPI_COMM_TEST_INTER_CODE);
    int rc = [&]() -> int {
        if (int e = init_check()) return e;
        if (int bad = qvmp_check_comm(comm)) return bad;
        if (!flag) return QVMP_ERR_ARG_NULL;
        *flag = inter(comm) ? 1 : 0;
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Comm_get_name(MPI_Comm comm, char *comm_name, int *resultlen) {
    qvmp::ImplFrame f(MPI_COMM_GET_NAME_CODE);
    int rc = [&]() -> int {
        if (int e = init_check()) return e;
        if (!comm_name || !resultlen) return QVMP_ERR_ARG_NULL;
        if (int bad = qvmp_check_comm(comm)) return bad;
        // No length is passed, so comm_name must have room for the MPI_MAX_OBJECT_NAME characters
        // that MPI asks of the caller.
        qvmp_get_object_name(&comm->name, comm_name, resultlen);
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Comm_set_name(MPI_Comm comm, const char *comm_name) {
    qvmp::ImplFrame f(MPI_COMM_SET_NAME_CODE);
    int rc = [&]() -> int {
        if (int e = init_check()) return e;
        if (!comm_name) return QVMP_ERR_ARG_NULL;
        if (int bad = qvmp_check_comm(comm)) return bad;
        // Stores into the same name field that qvmp_comm_devfree later frees.
        return qvmp_set_object_name(&comm->name, comm_name);
    }();
    return f.leave(comm, rc);
}

} // extern "C"
