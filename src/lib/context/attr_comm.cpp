// Attribute and keyval routines of communicators, in their MPI-1 and MPI-2
// forms (one code under two routine codes), and the predefined keys.
#include "qvmp/handle_check.h"
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

namespace {

// Checks a communicator handle and hands a view of its attribute slots to the operations that
// serve any object kind. Each public entry opens an ImplFrame with its routine code, runs one
// shared helper and returns its result through leave. Set and delete hold a temporary reference,
// because they can run application callbacks. Replacing a value loops back here: qvmp_attr_set
// calls this function, which re-enters the public delete and takes a further reference. The
// predefined keys use the same creation entries and must receive the first numbers of the key
// table.
int nested_comm_delete(void *handle, int keyval) {
    return TMPI_Comm_delete_attr(static_cast<MPI_Comm>(handle), keyval);
}

// A set or a deletion (op) holds a reference on a live communicator: a
// delete callback may free it, and the record must outlive the callback.
// Such a free then leaves the release of the record to the end of the call.
// A communicator whose release is already running (no reference left) is
// kept by that release.
template <typename Op> int holding(MPI_Comm comm, Op op) {
    // The test is stored because op may change the count. With a count of 1 the hold makes it 2; a
    // callback's free brings it back to 1, and the qvmp_comm_free below drops the last reference.
    const bool hold = comm->ref_count > 0;
    if (hold) comm->ref_count++;
    // A failure must not return here, or the reference taken above would never be given back. An
    // error from op takes precedence over one from the release.
    const int rc = op();
    const int released = hold ? qvmp_comm_free(comm) : 0;
    return rc ? rc : released;
}

int comm_set(int code, MPI_Comm comm, int keyval, void *value) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(comm)) return bad;
    return holding(comm,
                   [&] { return qvmp_attr_set(qvmp_attr_comm_kind, code, qvmp_attr_of(comm), keyval, value); });
}

// Needs no hold, since a get runs no callback. For an inline slot the caller receives the address
// of the word inside the slot array, which a later growth of that array can move.
int comm_get(MPI_Comm comm, int keyval, void *value, int *flag) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(comm)) return bad;
    return qvmp_attr_get(qvmp_attr_comm_kind, qvmp_attr_of(comm), keyval, value, flag);
}

int comm_delete(int code, MPI_Comm comm, int keyval) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(comm)) return bad;
    return holding(comm,
                   [&] { return qvmp_attr_delete(qvmp_attr_comm_kind, code, qvmp_attr_of(comm), keyval); });
}

int comm_create_keyval(qvmp_attr_fn copy_fn, qvmp_attr_fn delete_fn, int *keyval, void *extra) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    return qvmp_attr_create_keyval(qvmp_attr_comm_kind, copy_fn, delete_fn, keyval, extra);
}

// Attributes still set keep the key live through their own references. On success the caller's
// variable becomes MPI_KEYVAL_INVALID.
int comm_free_keyval(int code, int *keyval) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    return qvmp_attr_free_keyval(qvmp_attr_comm_kind, code, keyval);
}

// Erases the callback's type for storage only: it is cast back to the convention chosen by the
// key's flags before it is called. A null callback stays null and is skipped.
template <typename F> qvmp_attr_fn untyped(F *fn) { return reinterpret_cast<qvmp_attr_fn>(fn); }

} // namespace

// The second member is the error for a keyval with no live key; a live key of another kind also
// yields QVMP_ERR_KEYVAL.
const qvmp_attr_kind qvmp_attr_comm_kind = {QVMP_KEY_COMM, QVMP_ERR_KEYVAL, nested_comm_delete};

extern "C" {

int TMPI_Attr_put(MPI_Comm comm, int keyval, void *attribute_val) {
    qvmp::ImplFrame f(MPI_ATTR_PUT_CODE);
    return f.leave(comm, comm_set(MPI_ATTR_PUT_CODE, comm, keyval, attribute_val));
}

int TMPI_Comm_set_attr(MPI_Comm comm, int comm_keyval, void *attribute_val) {
    qvmp::ImplFrame f(MPI_COMM_SET_ATTR_CODE);
    return f.leave(comm, comm_set(MPI_COMM_SET_ATTR_CODE, comm, comm_keyval, attribute_val));
}

int TMPI_Attr_get(MPI_Comm comm, int keyval, void *attribute_val, int *flag) {
    qvmp::ImplFrame f(MPI_ATTR_GET_CODE);
    return f.leave(comm, comm_get(comm, keyval, attribute_val, flag));
}

int TMPI_Comm_get_attr(MPI_Comm comm, int comm_keyval, void *attribute_val, int *flag) {
    qvmp::ImplFrame f(MPI_COMM_GET_ATTR_CODE);
    return f.leave(comm, comm_get(comm, comm_keyval, attribute_val, flag));
}

int TMPI_Attr_delete(MPI_Comm comm, int keyval) {
    qvmp::ImplFrame f(MPI_ATTR_DELETE_CODE);
    return f.leave(comm, comm_delete(MPI_ATTR_DELETE_CODE, comm, keyval));
}

int TMPI_Comm_delete_attr(MPI_Comm comm, int comm_keyval) {
    qvmp::ImplFrame f(MPI_COMM_DELETE_ATTR_CODE);
    return f.leave(comm, comm_delete(MPI_COMM_DELETE_ATTR_CODE, comm, comm_keyval));
}

int TMPI_Keyval_create(MPI_Copy_function *copy_fn, MPI_Delete_function *delete_fn, int *keyval,
                       void *extra_state) {
    qvmp::ImplFrame f(MPI_KEYVAL_CREATE_CODE);
    return f.leave(&qvmp_comm_world, comm_create_keyval(untyped(copy_fn), untyped(delete_fn),
                                                        keyval, extra_state));
}

int TMPI_Comm_create_keyval(MPI_Comm_copy_attr_function *comm_copy_attr_fn,
                            MPI_Comm_delete_attr_function *comm_delete_attr_fn, int *comm_keyval,
                            void *extra_state) {
    qvmp::ImplFrame f(MPI_COMM_CREATE_KEYVAL_CODE);
    return f.leave(&qvmp_comm_world,
                   comm_create_keyval(untyped(comm_copy_attr_fn), untyped(comm_delete_attr_fn),
                                      comm_keyval, extra_state));
}

int TMPI_Keyval_free(int *keyval) {
    qvmp::ImplFrame f(MPI_KEYVAL_FREE_CODE);
    return f.leave(&qvmp_comm_world, comm_free_keyval(MPI_KEYVAL_FREE_CODE, keyval));
}

int TMPI_Comm_free_keyval(int *comm_keyval) {
    qvmp::ImplFrame f(MPI_COMM_FREE_KEYVAL_CODE);
    return f.leave(&qvmp_comm_world, comm_free_keyval(MPI_COMM_FREE_KEYVAL_CODE, comm_keyval));
}

} // extern "C"

// Relies on qvmp_keyalloc handing out the lowest free slot, so an empty table yields 0, 1, 2 and
// so on. If one key already existed at 0, MPI_TAG_UB would get 1 and the function would return -1.
int qvmp_init_predef_keys(void) {
    static const struct {
        const char *name;
        // Selects the creating call, and so the kind bit that check_key later tests. An entry's
        // position is its required keyval: MPI_WIN_BASE must be 8.
        bool window;
    } keys[QVMP_NPREDEF_KEYS] = {
        {"MPI_TAG_UB", false},        {"MPI_HOST", false},          {"MPI_IO", false},
        {"MPI_WTIME_IS_GLOBAL", false}, {"IMPI_CLIENT_SIZE", false}, {"IMPI_CLIENT_COLOR", false},
        {"IMPI_HOST_SIZE", false},    {"IMPI_HOST_COLOR", false},   {"MPI_WIN_BASE", true},
        {"MPI_WIN_SIZE", true},       {"MPI_WIN_DISP_UNIT", true},  {"MPI_UNIVERSE_SIZE", false},
        {"MPI_APPNUM", false},        {"MPI_LASTUSEDCODE", false},
    };
    int got[QVMP_NPREDEF_KEYS];
    bool ok = true;
    for (int i = 0; i < QVMP_NPREDEF_KEYS; i++) {
        int rc = keys[i].window ? TMPI_Win_create_keyval(nullptr, nullptr, &got[i], nullptr)
                                : TMPI_Comm_create_keyval(nullptr, nullptr, &got[i], nullptr);
        if (rc != 0) {
            qvmp_printf("%s: Cannot create predefined key", keys[i].name);
            return -1;
        }
        // A mismatch doesn't end the loop, so the message below can show all the values.
        if (got[i] != i) ok = false;
    }
    if (!ok) {
        // Format and arguments spell out fourteen values and must change together with the table.
        qvmp_printf("Invalid predefined key value: %d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d",
                    got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7], got[8],
                    got[9], got[10], got[11], got[12], got[13]);
        return -1;
    }
    // Marked last, since creation overwrites the flags. The mark makes duplication skip these
    // keys.
    for (int i = 0; i < QVMP_NPREDEF_KEYS; i++) qvmp_keyget(i)->flags |= QVMP_KEY_PERMANENT;
    return 0;
}
