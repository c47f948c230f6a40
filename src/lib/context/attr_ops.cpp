// The five attribute and keyval operations over any object kind: set, get,
// delete, create keyval and free keyval.  The entries of communicators,
// datatypes and windows are thin layers over these.
#include "qvmp/alloc.h"
#include "qvmp/frame.h"
#include "qvmp/attr.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/routines.h"

namespace {

// The rounds of deletion that one call makes when delete callbacks set the
// attribute anew each time (a set: deletions of its one attribute; a release:
// passes over all of them).  Far more than a callback that sets again once or
// a few times needs, and few enough that one that always does so is stopped
// at once: the call then fails with QVMP_ERR_ATTR_RESET, the value set last
// left in place, undeleted.
constexpr int kMaxRounds = 32;

// The key checks that always run: live, of this kind, and not permanent when
// the application itself asks to change it.
int check_key(const qvmp_attr_kind &kind, int own_code, int keyval, bool changes) {
    qvmp_key *k = qvmp_keyget(keyval);
    if (!k) return kind.dead_err;
    if (!(k->flags & kind.keybit)) return QVMP_ERR_KEYVAL;
    if (changes && (k->flags & QVMP_KEY_PERMANENT) && qvmp_current_routine == own_code)
        return QVMP_ERR_ARG_PERMKEY;
    return 0;
}

// Deletes a present attribute: its callback, then the slot and the slot's
// reference on the key.  The slot is marked while the callback runs (see
// QVMP_ATTR_DELETING); a failing callback leaves the attribute as it was.
// A set that lands meanwhile, from the callback or from another thread,
// clears the mark and owns the slot: this deletion came first, and leaves
// the new value (and the reference that now holds it) alone.
int remove_present(const qvmp_attr_obj &obj, int keyval) {
    qvmp_attr_slot *s = qvmp_attr_slot_at(obj, keyval);
    if (!s) return QVMP_ERR_OTHER;
    if (s->flags & QVMP_ATTR_DELETING) return 0;
    s->flags |= QVMP_ATTR_DELETING;
    const qvmp_attr_slot held = *s;
    const int rc = qvmp_attr_call_delete(keyval, obj, held);
    // look again: the callback may have moved the array, and a set may have
    // taken the slot
    s = qvmp_attr_slot_at(obj, keyval);
    if (!s || !(s->flags & QVMP_ATTR_DELETING)) return rc;
    if (rc != 0) {
        s->flags &= ~QVMP_ATTR_DELETING;
        return rc;
    }
    *s = qvmp_attr_slot{0, 0};
    return qvmp_keyfree(keyval);
}

} // namespace

int qvmp_attr_set(const qvmp_attr_kind &kind, int own_code, const qvmp_attr_obj &obj, int keyval,
                  void *value) {
    if (qvmp_checkerr && keyval < 0) return QVMP_ERR_ARG_NEG_KEY;
    if (int rc = check_key(kind, own_code, keyval, true)) return rc;
    if (qvmp_attr_slot_at(obj, keyval)) {
        // Replace: the extra reference keeps the key live through the
        // deletion of the old value, and then belongs to the new one.  A
        // set that lands during that deletion (its callback runs as
        // application code) owns the slot and came first: its value is
        // deleted in turn.  A slot whose deletion runs elsewhere is taken
        // over: that deletion came first and leaves the slot to this set.
        // A callback that sets at every deletion is stopped after
        // kMaxRounds: its last value stays, this set's is not stored.
        qvmp_keyget(keyval)->ref_count++;
        const qvmp_attr_slot *s;
        int rounds = 0;
        while ((s = qvmp_attr_slot_at(obj, keyval)) && !(s->flags & QVMP_ATTR_DELETING)) {
            if (rounds++ == kMaxRounds) {
                qvmp_keyfree(keyval);
                return QVMP_ERR_ATTR_RESET;
            }
            if (int rc = kind.nested_delete(obj.handle, keyval)) {
                qvmp_keyfree(keyval);
                return rc;
            }
        }
        // a slot still there keeps its own reference and takes ours no longer
        if (s) qvmp_keyfree(keyval);
    } else {
        if (int rc = qvmp_keyattach(obj.slots, obj.count, keyval)) return rc;
    }
    qvmp_attr_slot &s = (*obj.slots)[keyval];
    s.flags = QVMP_ATTR_SET;
    s.value = reinterpret_cast<intptr_t>(value);
    return 0;
}

int qvmp_attr_get(const qvmp_attr_kind &kind, const qvmp_attr_obj &obj, int keyval, void *value,
                  int *flag) {
    if (qvmp_checkerr && keyval < 0) return QVMP_ERR_ARG_NEG_KEY;
    if (!value || !flag) return QVMP_ERR_ARG_NULL;
    if (int rc = check_key(kind, 0, keyval, false)) return rc;
    qvmp_attr_slot *s = qvmp_attr_slot_at(obj, keyval);
    if (!s) {
        *flag = 0;
        return 0;
    }
    *flag = 1;
    *static_cast<void **>(value) = (s->flags & QVMP_ATTR_INLINE)
                                       ? static_cast<void *>(&s->value)
                                       : reinterpret_cast<void *>(s->value);
    return 0;
}

int qvmp_attr_delete(const qvmp_attr_kind &kind, int own_code, const qvmp_attr_obj &obj,
                     int keyval) {
    if (qvmp_checkerr && keyval < 0) return QVMP_ERR_ARG_NEG_KEY;
    if (int rc = check_key(kind, own_code, keyval, true)) return rc;
    return remove_present(obj, keyval);
}

int qvmp_attr_release_all(const qvmp_attr_obj &obj) {
    // A callback may set attributes on the object anew, below the keyval
    // being deleted too: passes repeat until one deletes nothing.  The count
    // is read on every step: a callback may grow the array.  A value still
    // to delete after kMaxRounds passes means callbacks that set at every
    // pass: the release stops there, those values and the array stay, and
    // the caller's free fails as after a failing callback.
    bool left, deleted;
    int passes = 0;
    do {
        left = deleted = false;
        for (int k = 0; k < *obj.count; k++) {
            const qvmp_attr_slot *s = qvmp_attr_slot_at(obj, k);
            if (!s) continue;
            if (s->flags & QVMP_ATTR_DELETING) {
                left = true;
                continue;
            }
            if (passes == kMaxRounds) return QVMP_ERR_ATTR_RESET;
            if (int rc = remove_present(obj, k)) return rc;
            deleted = true;
        }
        passes++;
    } while (deleted);
    if (left) return 0;
    QVMP_FREE(*obj.slots);
    *obj.slots = nullptr;
    *obj.count = 0;
    return 0;
}

int qvmp_attr_create_keyval(const qvmp_attr_kind &kind, qvmp_attr_fn copy_fn,
                            qvmp_attr_fn delete_fn, int *keyval, void *extra_state) {
    if (!keyval) return QVMP_ERR_ARG_NULL;
    int k = qvmp_keyalloc();
    if (k < 0) return QVMP_ERR_MALLOC;
    qvmp_key *key = qvmp_keyget(k);
    if (!key) qvmp_bug("(keyget) allocated key not found");
    key->copy_fn = copy_fn;
    key->delete_fn = delete_fn;
    key->extra_state = extra_state;
    key->flags = kind.keybit;
    *keyval = k;
    return 0;
}

int qvmp_attr_free_keyval(const qvmp_attr_kind &kind, int own_code, int *keyval) {
    if (!keyval) return QVMP_ERR_ARG_NULL;
    if (qvmp_checkerr && *keyval < 0) return QVMP_ERR_ARG_NEG;
    if (int rc = check_key(kind, own_code, *keyval, true)) return rc;
    // A second free of one keyval is refused: it would drop a reference that
    // an attribute still holds.
    if (qvmp_keyget(*keyval)->flags & QVMP_KEY_FREED) return kind.dead_err;
    qvmp_keyget(*keyval)->flags |= QVMP_KEY_FREED;
    if (int rc = qvmp_keyfree(*keyval)) return rc;
    *keyval = MPI_KEYVAL_INVALID;
    return 0;
}
