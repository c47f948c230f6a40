// Fortran bindings of attribute caching on communicators, datatypes and
// windows, and the predefined Fortran callbacks.  A keyval created here is
// marked so that the library calls its functions with Fortran arguments; a
// value set here is marked as held inline, so that C and Fortran readers both
// see the integer.
#include "qvmp/attr.h"
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "fnames.h"

using namespace qvmp::fbind;

// ---- the predefined callbacks
// Copy: OLDOBJ, KEYVAL, EXTRA_STATE, ATTRIBUTE_VAL_IN, ATTRIBUTE_VAL_OUT, FLAG,
// IERROR; delete: OBJ, KEYVAL, ATTRIBUTE_VAL, EXTRA_STATE, IERROR.  Values
// are address-sized, FLAG and IERROR INTEGERs of the mode.
namespace {
// Carries the attribute to the new object: the whole address-sized value is copied, and FLAG is
// set true so that the duplicate keeps it.
void dup_fn(void *in, void *out, void *flag, void *ierr) {
    *static_cast<MPI_Aint *>(out) = *static_cast<const MPI_Aint *>(in);
    // FLAG and IERROR are written at the width mode8() gives when the callback runs, so one body
    // serves both INTEGER sizes.
    put_logical(flag, mode8(), true);
    put(ierr, mode8(), 0);
}
// A false FLAG means the attribute is not passed on to the new object. The output value is
// therefore left unwritten, and this function does not even receive its address.
void null_copy_fn(void *flag, void *ierr) {
    put_logical(flag, mode8(), false);
    put(ierr, mode8(), 0);
}
} // namespace

// Defines the hidden function and then its Fortran-visible names. The first three arguments
// (object, keyval, extra state) stay unnamed because the copy does not depend on them, which is
// why one body serves communicators, datatypes and windows.
#define QVMP_DUP_CALLBACK(name)                                                                   \
    extern "C" QVMP_FHIDDEN void qvmp_fb_##name(void *, void *, void *, void *in, void *out,      \
                                                void *flag, void *ierr) {                         \
        dup_fn(in, out, flag, ierr);                                                              \
    }                                                                                             \
    QVMP_FNAMES_##name
// Five arguments go unused but must stay in the list: Fortran passes by position, and FLAG and
// IERROR are the sixth and seventh.
#define QVMP_NULL_COPY_CALLBACK(name)                                                             \
    extern "C" QVMP_FHIDDEN void qvmp_fb_##name(void *, void *, void *, void *, void *,           \
                                                void *flag, void *ierr) {                         \
        null_copy_fn(flag, ierr);                                                                 \
    }                                                                                             \
    QVMP_FNAMES_##name
// A delete callback has five arguments and no FLAG, so IERROR is the fifth here. Reporting 0 is
// all it does; a nonzero code would tell the caller that the delete failed.
#define QVMP_NULL_DELETE_CALLBACK(name)                                                           \
    extern "C" QVMP_FHIDDEN void qvmp_fb_##name(void *, void *, void *, void *, void *ierr) {     \
        put(ierr, mode8(), 0);                                                                    \
    }                                                                                             \
    QVMP_FNAMES_##name

// These expansions have to come before the keyval section, which takes the addresses of the
// qvmp_fb_ functions they define.
QVMP_DUP_CALLBACK(mpi_dup_fn)
QVMP_DUP_CALLBACK(mpi_comm_dup_fn)
QVMP_DUP_CALLBACK(mpi_type_dup_fn)
QVMP_DUP_CALLBACK(mpi_win_dup_fn)
QVMP_NULL_COPY_CALLBACK(mpi_null_copy_fn)
QVMP_NULL_COPY_CALLBACK(mpi_comm_null_copy_fn)
QVMP_NULL_COPY_CALLBACK(mpi_type_null_copy_fn)
QVMP_NULL_COPY_CALLBACK(mpi_win_null_copy_fn)
QVMP_NULL_DELETE_CALLBACK(mpi_null_delete_fn)
QVMP_NULL_DELETE_CALLBACK(mpi_comm_null_delete_fn)
QVMP_NULL_DELETE_CALLBACK(mpi_type_null_delete_fn)
QVMP_NULL_DELETE_CALLBACK(mpi_win_null_delete_fn)

// ---- keyvals
namespace {

using Fn = void (*)(void);

// Recognises the null copy callback of any kind, not just the one that suits the keyval being
// created, so a program may pass mpi_null_copy_fn for a window keyval. The test compares addresses
// and never calls fn.
bool is_null_copy(const void *fn) {
    return fn == reinterpret_cast<const void *>(qvmp_fb_mpi_null_copy_fn) ||
           fn == reinterpret_cast<const void *>(qvmp_fb_mpi_comm_null_copy_fn) ||
           fn == reinterpret_cast<const void *>(qvmp_fb_mpi_type_null_copy_fn) ||
           fn == reinterpret_cast<const void *>(qvmp_fb_mpi_win_null_copy_fn);
}
// The same address test for the delete side. It is kept apart from is_null_copy because the two
// callbacks have different argument lists and are replaced independently of each other.
bool is_null_delete(const void *fn) {
    return fn == reinterpret_cast<const void *>(qvmp_fb_mpi_null_delete_fn) ||
           fn == reinterpret_cast<const void *>(qvmp_fb_mpi_comm_null_delete_fn) ||
           fn == reinterpret_cast<const void *>(qvmp_fb_mpi_type_null_delete_fn) ||
           fn == reinterpret_cast<const void *>(qvmp_fb_mpi_win_null_delete_fn);
}

// The C entry of one keyval kind, with untyped functions.
using CreateKey = int (*)(void *copy, void *del, int *keyval, void *extra);

// copy_c: the C dup function of the kind, replaced by its Fortran twin.
void create_keyval(int code, CreateKey entry, const void *copy_c, void *fortran_dup, void *copy,
                   void *del, void *keyval, void *extra_state, void *ierr, int flags,
                   const char *bug) {
    Frame f(code, true);
    // A refused frame ends the call before any Fortran argument other than ierr is touched.
    if (f.refused) return f.refuse(ierr);
    // The key is about to be marked as Fortran, so its functions get Fortran arguments. A C dup
    // function left in place would misread them; the Fortran twin does the same copy with the
    // right argument list.
    if (copy == copy_c) copy = fortran_dup;
    // The null callbacks become null pointers, so the C entry is given no function instead of a
    // Fortran routine that does nothing.
    if (is_null_copy(copy)) copy = nullptr;
    if (is_null_delete(del)) del = nullptr;
    int kv = -1;
    void *extra = reinterpret_cast<void *>(*static_cast<const MPI_Aint *>(extra_state));
    int rc = entry(copy, del, &kv, extra);
    if (rc == 0) {
        // The C entry takes no flags, so the new key is looked up and marked afterwards. This must
        // happen before the keyval reaches the caller, or its callbacks could be run with C
        // arguments. A key missing right after a successful create is an internal error, not a
        // user error.
        qvmp_key *k = qvmp_keyget(kv);
        if (!k) qvmp_bug(bug);
        k->flags |= flags;
        // Written on success only; after a failed create the caller's KEYVAL variable keeps its
        // old contents.
        put(keyval, f.m8, kv);
    }
    f.end(ierr, rc);
}

// Casts the untyped pointers to the prototypes that the C entry wants. The casts only satisfy the
// signature: the functions behind them may be Fortran routines, and it is the flags create_keyval
// sets later that decide how they are called.
int keyval_entry(void *c, void *d, int *kv, void *x) {
    return call(MPI_KEYVAL_CREATE_CODE, QVMP_FENTRY(MPI_Keyval_create),
                reinterpret_cast<MPI_Copy_function *>(c), reinterpret_cast<MPI_Delete_function *>(d),
                kv, x);
}
int comm_keyval_entry(void *c, void *d, int *kv, void *x) {
    return call(MPI_COMM_CREATE_KEYVAL_CODE, QVMP_FENTRY(MPI_Comm_create_keyval),
                reinterpret_cast<MPI_Comm_copy_attr_function *>(c),
                reinterpret_cast<MPI_Comm_delete_attr_function *>(d), kv, x);
}
int type_keyval_entry(void *c, void *d, int *kv, void *x) {
    return call(MPI_TYPE_CREATE_KEYVAL_CODE, QVMP_FENTRY(MPI_Type_create_keyval),
                reinterpret_cast<MPI_Type_copy_attr_function *>(c),
                reinterpret_cast<MPI_Type_delete_attr_function *>(d), kv, x);
}
int win_keyval_entry(void *c, void *d, int *kv, void *x) {
    return call(MPI_WIN_CREATE_KEYVAL_CODE, QVMP_FENTRY(MPI_Win_create_keyval),
                reinterpret_cast<MPI_Win_copy_attr_function *>(c),
                reinterpret_cast<MPI_Win_delete_attr_function *>(d), kv, x);
}

} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_keyval_create(void *copy, void *del, void *keyval,
                                                      void *extra_state, void *ierr) {
    // The older interface adds QVMP_KEY_FORTRAN77 to the Fortran mark; the three object-specific
    // entries below set QVMP_KEY_FORTRAN alone.
    create_keyval(MPI_KEYVAL_CREATE_CODE, keyval_entry, reinterpret_cast<const void *>(MPI_DUP_FN),
                  reinterpret_cast<void *>(qvmp_fb_mpi_dup_fn), copy, del, keyval, extra_state,
                  ierr, QVMP_KEY_FORTRAN | QVMP_KEY_FORTRAN77, "f77 keyval_create: NULL key");
}
QVMP_FNAMES_mpi_keyval_create

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_create_keyval(void *copy, void *del, void *keyval,
                                                           void *extra_state, void *ierr) {
    create_keyval(MPI_COMM_CREATE_KEYVAL_CODE, comm_keyval_entry,
                  reinterpret_cast<const void *>(MPI_COMM_DUP_FN),
                  reinterpret_cast<void *>(qvmp_fb_mpi_comm_dup_fn), copy, del, keyval,
                  extra_state, ierr, QVMP_KEY_FORTRAN, "f77 comm_create_keyval: NULL key");
}
QVMP_FNAMES_mpi_comm_create_keyval

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_type_create_keyval(void *copy, void *del, void *keyval,
                                                           void *extra_state, void *ierr) {
    create_keyval(MPI_TYPE_CREATE_KEYVAL_CODE, type_keyval_entry,
                  reinterpret_cast<const void *>(MPI_TYPE_DUP_FN),
                  reinterpret_cast<void *>(qvmp_fb_mpi_type_dup_fn), copy, del, keyval,
                  extra_state, ierr, QVMP_KEY_FORTRAN, "f77 type_create_keyval: NULL key");
}
QVMP_FNAMES_mpi_type_create_keyval

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_win_create_keyval(void *copy, void *del, void *keyval,
                                                          void *extra_state, void *ierr) {
    create_keyval(MPI_WIN_CREATE_KEYVAL_CODE, win_keyval_entry,
                  reinterpret_cast<const void *>(MPI_WIN_DUP_FN),
                  reinterpret_cast<void *>(qvmp_fb_mpi_win_dup_fn), copy, del, keyval,
                  extra_state, ierr, QVMP_KEY_FORTRAN, "f77 win_create_keyval: NULL key");
}
QVMP_FNAMES_mpi_win_create_keyval

// ---- values
namespace {

// Marks the object's slot for keyval after a successful set.
template <class H> void mark(H h, int keyval, int bits) {
    // Nothing is marked for a null handle or when the keyval has no slot. Otherwise the bits are
    // added to those the slot already has.
    if (!h) return;
    if (qvmp_attr_slot *s = qvmp_attr_slot_at(qvmp_attr_of(h), keyval)) s->flags |= bits;
}

// The value a reader gets: an inline slot holds the value itself (the C entry
// gave its address); otherwise the C entry gave a C program's pointer, read as
// the integer it points to.
template <class H> MPI_Aint value_of(H h, int keyval, void *p) {
    // For example, 7 set from Fortran sits in the slot itself, so p is the slot's address and the
    // full-width read gives 7. If a C program stored &x with x = 42, p is &x and the int read
    // gives 42. A null C pointer reads as 0.
    const qvmp_attr_slot *s = h ? qvmp_attr_slot_at(qvmp_attr_of(h), keyval) : nullptr;
    if (s && (s->flags & QVMP_ATTR_INLINE)) return *static_cast<const intptr_t *>(p);
    return p ? *static_cast<const int *>(p) : 0;
}

// A window's predefined attributes as C hands them out when their slot does
// not hold the value itself: MPI_WIN_BASE is the base address, MPI_WIN_SIZE
// points to an address-sized integer, MPI_WIN_DISP_UNIT to an int.
MPI_Aint value_of(MPI_Win w, int keyval, void *p) {
    // As a non-template, this overload wins over the template when the handle is an MPI_Win, which
    // is how get_attr reaches it without a special case.
    const qvmp_attr_slot *s = w ? qvmp_attr_slot_at(qvmp_attr_of(w), keyval) : nullptr;
    // The inline test comes first because such a slot holds a plain integer, and the pointer rules
    // below would misread it.
    if (s && (s->flags & QVMP_ATTR_INLINE)) return *static_cast<const intptr_t *>(p);
    // The pointer is itself the answer and is not followed: a base of 0x1000 is returned as
    // 0x1000, and a null base as 0.
    if (keyval == MPI_WIN_BASE) return reinterpret_cast<MPI_Aint>(p);
    // Read at full address width, since a window may exceed the range of an int: 5368709120 bytes
    // (5 GiB) would come out as 1073741824 if only the low 32 bits were kept.
    if (keyval == MPI_WIN_SIZE) return p ? *static_cast<const MPI_Aint *>(p) : 0;
    return p ? *static_cast<const int *>(p) : 0;
}

template <class H, class Entry>
void set_attr(int code, void *obj, void *keyval, void *value, void *ierr, bool world, bool mpi1,
              Entry entry) {
    Frame f(code, true);
    if (f.refused) return f.refuse(ierr);
    H h = qvmp::fbind::handle<H>(obj, f.m8);
    // Errors are reported on the object itself unless world is true. The datatype entries pass
    // true and leave the frame's own choice in place.
    if (!world) f.obj = errobj_of(h);
    // Rejects INTEGER arguments that do not fit before low() narrows them. The value is tested
    // only for the MPI-1 form, as elsewhere it is address-sized and is not narrowed.
    if (f.checking() && (!fits(obj) || !fits(keyval) || (mpi1 && !fits(value)))) {
        return f.end(ierr, QVMP_ERR_ARG);
    }
    int kv = low(keyval);
    MPI_Aint v = mpi1 ? low(value) : *static_cast<const MPI_Aint *>(value);
    // The integer travels as the pointer argument: a value of 7 is passed as address 7, not as the
    // address of a variable holding 7. Readers must know this, hence the mark that follows.
    int rc = call(code, entry, h, kv, reinterpret_cast<void *>(v));
    if (rc == 0) {
        // Done only after success, because a failed set stored nothing to describe. QVMP_ATTR_INT
        // is added when the value came from a default-width INTEGER, that is, through the MPI-1
        // form outside 8-byte mode.
        mark(h, kv, mpi1 && !f.m8 ? QVMP_ATTR_INLINE | QVMP_ATTR_INT : QVMP_ATTR_INLINE);
    }
    f.end(ierr, rc);
}

template <class H, class Entry>
void get_attr(int code, void *obj, void *keyval, void *value, void *flag, void *ierr, bool world,
              bool mpi1, Entry entry) {
    Frame f(code, true);
    if (f.refused) return f.refuse(ierr);
    H h = qvmp::fbind::handle<H>(obj, f.m8);
    if (!world) f.obj = errobj_of(h);
    if (f.checking() && (!fits(obj) || !fits(keyval))) return f.end(ierr, QVMP_ERR_ARG);
    int kv = low(keyval);
    void *p = nullptr;
    int c = 0;
    int rc = call(code, entry, h, kv, &p, &c);
    // On failure neither VALUE nor FLAG is written. On success FLAG always is, but VALUE only if
    // the attribute was found, so callers must test FLAG first.
    if (rc == 0) {
        if (c) {
            MPI_Aint v = value_of(h, kv, p);
            if (mpi1) {
                // The MPI-1 form returns an INTEGER, so a wider value loses its upper half:
                // 4294967303 (2^32 + 7), set through mpi_comm_set_attr, is read here as 7.
                put(value, f.m8, static_cast<int>(v));
            } else {
                *static_cast<MPI_Aint *>(value) = v;
            }
        }
        put_logical(flag, f.m8, c != 0);
    }
    f.end(ierr, rc);
}

} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_attr_put(void *comm, void *keyval, void *value, void *ierr) {
    // The two booleans select reporting on the communicator and an INTEGER value. The mpi_comm_
    // pair below differs in the second one, which makes its values address-sized.
    set_attr<MPI_Comm>(MPI_ATTR_PUT_CODE, comm, keyval, value, ierr, false, true,
                       QVMP_FENTRY(MPI_Attr_put));
}
QVMP_FNAMES_mpi_attr_put

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_attr_get(void *comm, void *keyval, void *value, void *flag,
                                                 void *ierr) {
    get_attr<MPI_Comm>(MPI_ATTR_GET_CODE, comm, keyval, value, flag, ierr, false, true,
                       QVMP_FENTRY(MPI_Attr_get));
}
QVMP_FNAMES_mpi_attr_get

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_set_attr(void *comm, void *keyval, void *value,
                                                      void *ierr) {
    set_attr<MPI_Comm>(MPI_COMM_SET_ATTR_CODE, comm, keyval, value, ierr, false, false,
                       QVMP_FENTRY(MPI_Comm_set_attr));
}
QVMP_FNAMES_mpi_comm_set_attr

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_get_attr(void *comm, void *keyval, void *value,
                                                      void *flag, void *ierr) {
    get_attr<MPI_Comm>(MPI_COMM_GET_ATTR_CODE, comm, keyval, value, flag, ierr, false, false,
                       QVMP_FENTRY(MPI_Comm_get_attr));
}
QVMP_FNAMES_mpi_comm_get_attr

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_type_set_attr(void *type, void *keyval, void *value,
                                                      void *ierr) {
    // Passing true for world keeps errobj_of from being applied to a datatype.
    set_attr<MPI_Datatype>(MPI_TYPE_SET_ATTR_CODE, type, keyval, value, ierr, true, false,
                           QVMP_FENTRY(MPI_Type_set_attr));
}
QVMP_FNAMES_mpi_type_set_attr

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_type_get_attr(void *type, void *keyval, void *value,
                                                      void *flag, void *ierr) {
    get_attr<MPI_Datatype>(MPI_TYPE_GET_ATTR_CODE, type, keyval, value, flag, ierr, true, false,
                           QVMP_FENTRY(MPI_Type_get_attr));
}
QVMP_FNAMES_mpi_type_get_attr

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_win_set_attr(void *win, void *keyval, void *value,
                                                     void *ierr) {
    set_attr<MPI_Win>(MPI_WIN_SET_ATTR_CODE, win, keyval, value, ierr, false, false,
                      QVMP_FENTRY(MPI_Win_set_attr));
}
QVMP_FNAMES_mpi_win_set_attr

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_win_get_attr(void *win, void *keyval, void *value,
                                                     void *flag, void *ierr) {
    // With H as MPI_Win, the lookup inside get_attr uses the window rules for base, size and
    // displacement unit.
    get_attr<MPI_Win>(MPI_WIN_GET_ATTR_CODE, win, keyval, value, flag, ierr, false, false,
                      QVMP_FENTRY(MPI_Win_get_attr));
}
QVMP_FNAMES_mpi_win_get_attr
