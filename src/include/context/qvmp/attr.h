// Attribute caching: one process-wide table of keyvals; every communicator,
// window and datatype record holds a slot count and an array of attribute
// slots indexed by keyval (null until its first attribute).
//
// A keyval is the index of its qvmp_key entry.  An entry is free (ref_count 0)
// or live: 1 for the key's own handle plus 1 for every slot that holds it.
// The table and a slot array can move during any callback (a callback may
// create keys or attach attributes), so code that calls out looks the key
// and the slot up again by keyval afterwards.
//
// Attribute values and extra states are address-sized words; the library never
// owns what they point at.  Callbacks of keys marked QVMP_KEY_FORTRAN follow
// the Fortran convention: every argument by address, the object's Fortran
// index instead of its handle, 4-byte integer cells and 8-byte value cells.
//
// Threads: no lock of its own; callers hold the global lock at level 3.
// Callbacks run as application code (qvmp::mt::CallOut): at level 3 with
// the lock given up, so that this thread's callback and other threads may
// call in meanwhile; those of the library's own keys (QVMP_KEY_LIBRARY)
// keep it.  A reference of the caller's own keeps the key live across the
// call; the deleting mark of the slot and the hold that a deletion or a set
// takes on its communicator, window or datatype keep the attribute and the
// object.
#pragma once
#include "mpi.h"

#include <cstdint>

enum : int {
    QVMP_KEY_COMM = 0x1,
    QVMP_KEY_WIN = 0x2,
    QVMP_KEY_TYPE = 0x4,
    QVMP_KEY_PERMANENT = 0x8,
    QVMP_KEY_FORTRAN = 0x10,
    QVMP_KEY_FORTRAN77 = 0x20,
    // Freed by the application while attributes still hold it: they keep it
    // (and may still be read and deleted through it), but it is not freed
    // again.
    QVMP_KEY_FREED = 0x40,
    // The library's own key (the topology record's): its callbacks are
    // library code and run as the routine's own, the lock kept.
    QVMP_KEY_LIBRARY = 0x80,
};

enum : int {
    QVMP_ATTR_SET = 0x1,    // an attribute is present
    QVMP_ATTR_INLINE = 0x2, // the value word is the integer value itself
    QVMP_ATTR_INT = 0x4,    // inline value of the default integer kind
    // Its delete callback is running: a deletion of the same attribute from
    // inside the callback (directly, or by freeing the object) neither calls
    // it again nor takes the slot away; the deletion further out finishes it.
    // A set meanwhile clears the mark and keeps the slot with its value.
    QVMP_ATTR_DELETING = 0x8,
};

// Callback pointers are kept untyped and called through the key's convention.
typedef void (*qvmp_attr_fn)(void);
typedef int (*qvmp_copy_c_fn)(void *old_handle, int keyval, void *extra_state, void *value_in,
                              void *value_out, int *flag);
typedef int (*qvmp_delete_c_fn)(void *handle, int keyval, void *value, void *extra_state);
// The INTEGER cells of a Fortran callback are 8 bytes: a 4-byte program reads
// and writes their low word, an 8-byte one the whole cell.
typedef void (*qvmp_copy_f_fn)(int64_t *old_fidx, int64_t *keyval, MPI_Aint *extra_state,
                               MPI_Aint *value_in, MPI_Aint *value_out, int64_t *flag,
                               int64_t *ierr);
typedef void (*qvmp_delete_f_fn)(int64_t *fidx, int64_t *keyval, MPI_Aint *value,
                                 MPI_Aint *extra_state, int64_t *ierr);

struct qvmp_key {
    qvmp_attr_fn copy_fn;   // null: never copied
    qvmp_attr_fn delete_fn; // null: nothing called on delete
    void *extra_state;
    int ref_count;
    int flags;
};

struct qvmp_attr_slot {
    int flags;
    intptr_t value;
};

constexpr int QVMP_KEY_STEP = 16;  // the table and slot arrays grow by this
constexpr int QVMP_NPREDEF_KEYS = 14;

extern "C" {
extern qvmp_key *qvmp_keys;
extern int qvmp_nkeys;
extern int qvmp_nkeys_used;

int qvmp_keyalloc(void);
qvmp_key *qvmp_keyget(int keyval);
int qvmp_keyattach(qvmp_attr_slot **slots, int *count, int keyval);
int qvmp_keyfree(int keyval);
void qvmp_keytable_free(void);
}

// One object's attributes as the generic routines see them: the handle and
// Fortran index that callbacks receive, and the object's slot pair.
struct qvmp_attr_obj {
    void *handle;
    int fidx;
    int *count;
    qvmp_attr_slot **slots;
};

// The present slot at keyval, or null.
qvmp_attr_slot *qvmp_attr_slot_at(const qvmp_attr_obj &obj, int keyval);
// Calls the key's delete callback in its convention; returns its outcome (0
// when the key has none).
int qvmp_attr_call_delete(int keyval, const qvmp_attr_obj &obj, const qvmp_attr_slot &slot);
// The copy step of duplication: copies every copyable attribute of old onto
// neu.  Returns 0, 16 for a present slot whose key is not live, the
// callback's code, or 144; the slots copied before a failure stay.
int qvmp_attr_copy(const qvmp_attr_obj &old, const qvmp_attr_obj &neu);
int qvmp_attr_copy(qvmp_comm *old, qvmp_comm *neu);

qvmp_attr_obj qvmp_attr_of(qvmp_comm *comm);
qvmp_attr_obj qvmp_attr_of(qvmp_win *win);

// Creates the keys 0 to 13 at MPI_Init and marks them permanent.  Returns 0
// or -1 after a printed failure.
int qvmp_init_predef_keys(void);

qvmp_attr_obj qvmp_attr_of(qvmp_dtype *type);

extern "C" {
// Releases the attributes of a datatype when it is freed: deletes them in
// ascending keyval order and frees the slot array.  Returns 0 or the first
// failure (the remaining attributes then stay).
int qvmp_attr_free_type(qvmp_dtype *type);
// The copy step of MPI_Type_dup.
int qvmp_attr_copy_type(qvmp_dtype *oldtype, qvmp_dtype *newtype);
}

// The five attribute operations, written once over the object kinds.  An
// entry checks its own object (null handle, datatype reference count) and
// then calls these with the object's view; they run the remaining checks and
// the work and return a bare code.  own_code is the entry's routine code, which
// the permanent-key rule compares with the routine in progress.  A set or a
// release whose delete callbacks set the attribute anew at every deletion
// stops after a few dozen rounds with QVMP_ERR_ATTR_RESET, the value set last
// left in place and undeleted.
struct qvmp_attr_kind {
    int keybit;   // QVMP_KEY_COMM, QVMP_KEY_TYPE or QVMP_KEY_WIN
    int dead_err; // a keyval that is not live: 33, or 12 for datatypes
    // The kind's delete routine, called nested when a set replaces a value.
    int (*nested_delete)(void *handle, int keyval);
};
extern const qvmp_attr_kind qvmp_attr_comm_kind;
extern const qvmp_attr_kind qvmp_attr_type_kind;
extern const qvmp_attr_kind qvmp_attr_win_kind;

int qvmp_attr_set(const qvmp_attr_kind &kind, int own_code, const qvmp_attr_obj &obj, int keyval,
                  void *value);
int qvmp_attr_get(const qvmp_attr_kind &kind, const qvmp_attr_obj &obj, int keyval, void *value,
                  int *flag);
int qvmp_attr_delete(const qvmp_attr_kind &kind, int own_code, const qvmp_attr_obj &obj,
                     int keyval);
int qvmp_attr_create_keyval(const qvmp_attr_kind &kind, qvmp_attr_fn copy_fn,
                            qvmp_attr_fn delete_fn, int *keyval, void *extra_state);
int qvmp_attr_free_keyval(const qvmp_attr_kind &kind, int own_code, int *keyval);
// The release of an object's attributes when the object is freed: deletes
// them in ascending keyval order by the library's own road (the permanent
// keys' rule guards only the application's deletions), leaving those whose
// deletion is in progress further out.  The slot array goes once no
// attribute is left.  Returns 0 or the first failure (the remaining
// attributes then stay; MPI_Finalize's release of the predefined datatypes,
// which goes on regardless, leaves them undeleted with their array).
int qvmp_attr_release_all(const qvmp_attr_obj &obj);

// Deletes a window's attributes in ascending keyval order and frees its slot
// array.  Returns 0 or the first failure (the remaining attributes stay).
int qvmp_attr_free_win(qvmp_win *win);
