// The key table, attribute slots, callback conventions and the copy step of
// duplication.
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/f2c.h"
#include "qvmp/mt.h"
#include "qvmp/win.h"

#include <cstring>

extern "C" {
// The key table: state of the whole process, created by the first keyval and
// released by qvmp_keytable_free at MPI_Finalize.
qvmp_key *qvmp_keys = nullptr;
int qvmp_nkeys = 0;
int qvmp_nkeys_used = 0;
}

namespace {

// The value handed to a C callback: the stored word, or for an inline slot
// the address of that word.  A local copy of the word stands in for the slot
// itself, because the callback may move the slot array.
void *c_value(const qvmp_attr_slot &slot, intptr_t *copy) {
    *copy = slot.value;
    return (slot.flags & QVMP_ATTR_INLINE) ? static_cast<void *>(copy)
                                            : reinterpret_cast<void *>(slot.value);
}

// The value handed to a Fortran callback: the inline integer itself, or the
// integer that a C caller's stored word points at.
MPI_Aint f_value(const qvmp_attr_slot &slot) {
    if (slot.flags & QVMP_ATTR_INLINE) return slot.value;
    const int *p = reinterpret_cast<const int *>(slot.value);
    return p ? *p : 0;
}

// What a failing callback's code becomes: the code itself when it is one (a
// library code with a class, or a value the program was handed for its own
// class or code), else MPI_ERR_OTHER, so that the routine never returns a
// value whose class reads as success or that MPI_Error_class refuses.
int callback_code(int rc) {
    if (rc == 0) return 0;
    if (rc & QVMP_USER_BIT)
        return ((rc & ~QVMP_MSG_MASK) == 0 && qvmp_usererr_text(rc)) ? rc : QVMP_ERR_OTHER;
    int cls = rc & 0x7f;
    return (rc > 0 && cls > 0 && cls <= MPI_ERR_LASTCODE) ? rc : QVMP_ERR_OTHER;
}

// A key's callbacks run as application code (qvmp::mt::CallOut), those of
// the library's own keys as the routine's own code.  A
// reference of the caller's own keeps the key live through the call and
// what follows it, whatever the callback or another thread does to the
// keyval or to the attribute meanwhile; it is taken before the lock is given
// up and dropped after it is taken back.  The table may move during the
// call: the caller reads the key before and looks it up again by keyval
// after.
struct KeyRef {
    int keyval;
    explicit KeyRef(int k) : keyval(k) { qvmp_keyget(k)->ref_count++; }
    ~KeyRef() { qvmp_keyfree(keyval); }
    KeyRef(const KeyRef &) = delete;
    KeyRef &operator=(const KeyRef &) = delete;
};

// Calls the copy callback of key (at keyval) for the value of slot on old:
// the callback's code, *flag whether to keep a copy and *out its value.
int call_copy(const qvmp_key &key, int keyval, const qvmp_attr_obj &old, const qvmp_attr_slot &slot,
              intptr_t *out, int *flag) {
    qvmp::mt::CallOut call((key.flags & QVMP_KEY_LIBRARY) == 0);
    if (key.flags & QVMP_KEY_FORTRAN) {
        int64_t fidx = old.fidx, kv = keyval, fflag = 0, ierr = 0;
        MPI_Aint extra = reinterpret_cast<MPI_Aint>(key.extra_state);
        MPI_Aint in = f_value(slot), fout = 0;
        reinterpret_cast<qvmp_copy_f_fn>(key.copy_fn)(&fidx, &kv, &extra, &in, &fout, &fflag,
                                                      &ierr);
        *flag = static_cast<int>(fflag);
        *out = fout;
        // an MPI-1 value of a 4-byte program is a 4-byte INTEGER
        if ((key.flags & QVMP_KEY_FORTRAN77) && !qvmp_fortran_int8()) *out = static_cast<int>(fout);
        return static_cast<int>(ierr);
    }
    intptr_t copy;
    void *in = c_value(slot, &copy);
    void *cout = nullptr;
    *flag = 0;
    int rc = reinterpret_cast<qvmp_copy_c_fn>(key.copy_fn)(old.handle, keyval, key.extra_state, in,
                                                           &cout, flag);
    *out = reinterpret_cast<intptr_t>(cout);
    if (rc == 0 && *flag && (slot.flags & QVMP_ATTR_INLINE)) {
        // the callback handed back the address of an inline value: the
        // copy holds the value itself, in its width
        if (!cout) {
            *out = 0;
        } else if (slot.flags & QVMP_ATTR_INT) {
            *out = *static_cast<const int *>(cout);
        } else {
            *out = *static_cast<const intptr_t *>(cout);
        }
    }
    return rc;
}

} // namespace

extern "C" int qvmp_keyalloc(void) {
    int k = -1;
    if (qvmp_keys && qvmp_nkeys_used < qvmp_nkeys) {
        for (int i = 0; i < qvmp_nkeys; i++) {
            if (qvmp_keys[i].ref_count == 0) {
                k = i;
                break;
            }
        }
        if (k < 0) qvmp_bug("(keyalloc) no empty key slot");
    } else {
        auto *t = static_cast<qvmp_key *>(
            QVMP_REALLOC(qvmp_keys, sizeof(qvmp_key) * static_cast<size_t>(qvmp_nkeys + QVMP_KEY_STEP)));
        if (!t) return -1;
        for (int i = qvmp_nkeys; i < qvmp_nkeys + QVMP_KEY_STEP; i++) {
            std::memset(&t[i], 0, sizeof t[i]);
        }
        qvmp_keys = t;
        qvmp_nkeys += QVMP_KEY_STEP;
        k = qvmp_nkeys_used;
    }
    qvmp_nkeys_used++;
    qvmp_keys[k].ref_count = 1;
    return k;
}

extern "C" qvmp_key *qvmp_keyget(int keyval) {
    if (keyval < 0 || keyval >= qvmp_nkeys) return nullptr;
    qvmp_key *k = &qvmp_keys[keyval];
    if (k->ref_count < 0) qvmp_bug("(keyget) negative key refcount");
    return k->ref_count == 0 ? nullptr : k;
}

extern "C" int qvmp_keyattach(qvmp_attr_slot **slots, int *count, int keyval) {
    qvmp_key *k = qvmp_keyget(keyval);
    if (!k) return QVMP_ERR_OTHER;
    if (!*slots || keyval >= *count) {
        int size = (keyval / QVMP_KEY_STEP + 1) * QVMP_KEY_STEP;
        auto *t = static_cast<qvmp_attr_slot *>(
            QVMP_REALLOC(*slots, sizeof(qvmp_attr_slot) * static_cast<size_t>(size)));
        if (!t) return QVMP_ERR_MALLOC;
        int old = *slots ? *count : 0;
        for (int i = old; i < size; i++) t[i] = qvmp_attr_slot{0, 0};
        *slots = t;
        *count = size;
    }
    if ((*slots)[keyval].flags & QVMP_ATTR_SET) qvmp_bug("(keyattach) attribute slot in use");
    if (k->ref_count <= 0) qvmp_bug("(keyattach) key refcount non-positive");
    k->ref_count++;
    return 0;
}

extern "C" int qvmp_keyfree(int keyval) {
    if (keyval < 0 || keyval >= qvmp_nkeys) return QVMP_ERR_ARG;
    qvmp_key *k = &qvmp_keys[keyval];
    if (k->ref_count < 0) qvmp_bug("(keyget) negative key refcount");
    if (k->ref_count == 0) return QVMP_ERR_ARG;
    if (--k->ref_count == 0) qvmp_nkeys_used--;
    return 0;
}

extern "C" void qvmp_keytable_free(void) {
    if (!qvmp_keys) return;
    QVMP_FREE(qvmp_keys);
    qvmp_keys = nullptr;
    qvmp_nkeys = 0;
    qvmp_nkeys_used = 0;
}

qvmp_attr_slot *qvmp_attr_slot_at(const qvmp_attr_obj &obj, int keyval) {
    if (keyval < 0 || keyval >= *obj.count || !*obj.slots) return nullptr;
    qvmp_attr_slot *s = &(*obj.slots)[keyval];
    return (s->flags & QVMP_ATTR_SET) ? s : nullptr;
}

int qvmp_attr_call_delete(int keyval, const qvmp_attr_obj &obj, const qvmp_attr_slot &slot) {
    const qvmp_key *k = qvmp_keyget(keyval);
    if (!k || !k->delete_fn) return 0;
    const qvmp_key key = *k;
    KeyRef ref(keyval);
    qvmp::mt::CallOut call((key.flags & QVMP_KEY_LIBRARY) == 0);
    if (key.flags & QVMP_KEY_FORTRAN) {
        int64_t fidx = obj.fidx, kv = keyval, ierr = 0;
        MPI_Aint value = f_value(slot);
        MPI_Aint extra = reinterpret_cast<MPI_Aint>(key.extra_state);
        reinterpret_cast<qvmp_delete_f_fn>(key.delete_fn)(&fidx, &kv, &value, &extra, &ierr);
        return callback_code(static_cast<int>(ierr));
    }
    intptr_t copy;
    void *value = c_value(slot, &copy);
    return callback_code(reinterpret_cast<qvmp_delete_c_fn>(key.delete_fn)(obj.handle, keyval,
                                                                           value, key.extra_state));
}

int qvmp_attr_copy(const qvmp_attr_obj &old, const qvmp_attr_obj &neu) {
    for (int i = 0; i < *old.count; i++) {
        const qvmp_attr_slot *s = qvmp_attr_slot_at(old, i);
        if (!s) continue;
        const qvmp_attr_slot slot = *s; // the array may move during the callback
        const qvmp_key *k = qvmp_keyget(i);
        if (!k) return QVMP_ERR_INTERN;
        if ((k->flags & QVMP_KEY_PERMANENT) || !k->copy_fn) continue;
        const qvmp_key key = *k;
        KeyRef ref(i);
        int flag = 0;
        intptr_t out = 0;
        if (int rc = call_copy(key, i, old, slot, &out, &flag)) return callback_code(rc);
        if (!flag) continue;
        if (int rc = qvmp_keyattach(neu.slots, neu.count, i)) return rc;
        qvmp_attr_slot &ns = (*neu.slots)[i];
        ns.flags = (slot.flags & ~QVMP_ATTR_DELETING) |
                   ((key.flags & QVMP_KEY_FORTRAN) ? QVMP_ATTR_INLINE : 0);
        ns.value = out;
    }
    return 0;
}

qvmp_attr_obj qvmp_attr_of(qvmp_comm *comm) {
    return {comm, comm->fidx, &comm->attr_count, &comm->attr_slots};
}

qvmp_attr_obj qvmp_attr_of(qvmp_win *win) {
    return {win, win->comm.fidx, &win->attr_count, &win->attr_slots};
}

int qvmp_attr_copy(qvmp_comm *old, qvmp_comm *neu) {
    return qvmp_attr_copy(qvmp_attr_of(old), qvmp_attr_of(neu));
}

// The predefined copy callbacks of the C convention: the value is copied and
// the attribute kept.
namespace {
int dup_fn(void *value_in, void *value_out, int *flag) {
    *static_cast<void **>(value_out) = value_in;
    *flag = 1;
    return 0;
}
} // namespace

extern "C" {
int MPI_DUP_FN(MPI_Comm, int, void *, void *in, void *out, int *flag) {
    return dup_fn(in, out, flag);
}
int MPI_Comm_dup_fn(MPI_Comm, int, void *, void *in, void *out, int *flag) {
    return dup_fn(in, out, flag);
}
int MPI_Type_dup_fn(MPI_Datatype, int, void *, void *in, void *out, int *flag) {
    return dup_fn(in, out, flag);
}
int MPI_Win_dup_fn(MPI_Win, int, void *, void *in, void *out, int *flag) {
    return dup_fn(in, out, flag);
}
}
