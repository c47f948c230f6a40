// Info objects: the entry list with its cursor, the nine public routines and
// the boolean reader the library uses for its own switches.  Every info
// routine reports to the handler of MPI_COMM_WORLD.
#include "qvmp/info.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/f2c.h"
#include "qvmp/frame.h"
#include "qvmp/handle_check.h"
#include "qvmp/handles.h"
#include "qvmp_codes.h"

#include <cstring>
#include <strings.h>

namespace {

// One block holds the entry and both texts, each with room for a NUL: a key of 3 characters and a
// value capacity of 5 take sizeof(qvmp_info_entry) + 4 + 6 bytes.
size_t entry_bytes(int keylen, int valuecap) {
    return sizeof(qvmp_info_entry) + static_cast<size_t>(keylen) + 1 +
           static_cast<size_t>(valuecap) + 1;
}

// Points the text fields into the entry's own allocation.
void place_texts(qvmp_info_entry *e) {
    // The key starts right after the struct and the value right after the key's NUL, so key_len
    // must be set before this runs. The key's offset does not depend on the value, which lets a
    // reallocated block keep its key in place.
    e->key = reinterpret_cast<char *>(e + 1);
    e->value = e->key + e->key_len + 1;
}

// The cursor and its position must change together. Positions count from 0 at the oldest entry to
// count - 1 at the newest, and a null cursor goes with -1.
void set_cursor(qvmp_info *info, qvmp_info_entry *e, int pos) {
    info->cursor = e;
    info->cursor_pos = pos;
}

} // namespace

// Searches from the cursor toward older entries, wraps from the oldest to the newest and stops
// after count steps, so no entry is compared twice. With 4 entries and the cursor at 1 the order
// is 1, 0, 3, 2. The cursor itself is left alone; a caller that wants it moved does so with pos.
qvmp_info_entry *qvmp_info_find(qvmp_info *info, const char *key, int keylen, int *pos) {
    qvmp_info_entry *e = info->cursor;
    int p = info->cursor_pos;
    if (!e) {
        e = info->newest;
        p = info->count - 1;
    }
    for (int n = 0; n < info->count && e; n++) {
        if (e->key_len == keylen && std::memcmp(e->key, key, static_cast<size_t>(keylen)) == 0) {
            *pos = p;
            return e;
        }
        e = e->older;
        p--;
        if (!e) {
            e = info->newest;
            p = info->count - 1;
        }
    }
    *pos = MPI_UNDEFINED;
    return nullptr;
}

// Stores in one of three ways: overwrite in place when the value fits the entry's capacity,
// enlarge the block of an existing key, or append a new newest entry. Replacing a value keeps the
// entry's position.
int qvmp_info_list_set(qvmp_info *info, const char *key, int keylen, const char *value, int valuelen) {
    int pos;
    qvmp_info_entry *e = qvmp_info_find(info, key, keylen, &pos);
    if (e && valuelen <= e->value_cap) {
        std::memcpy(e->value, value, static_cast<size_t>(valuelen));
        e->value[valuelen] = '\0';
        e->value_len = valuelen;
        set_cursor(info, e, pos);
        return 0;
    }
    if (e) {
        auto *moved =
            static_cast<qvmp_info_entry *>(QVMP_REALLOC(e, entry_bytes(e->key_len, valuelen)));
        if (!moved) return QVMP_ERR_MALLOC;
        // The block may have moved, so its own text pointers, the links of both neighbours (or
        // oldest and newest) and the cursor have to be set again.
        place_texts(moved);
        std::memcpy(moved->value, value, static_cast<size_t>(valuelen));
        moved->value[valuelen] = '\0';
        moved->value_cap = moved->value_len = valuelen;
        (moved->older ? moved->older->newer : info->oldest) = moved;
        (moved->newer ? moved->newer->older : info->newest) = moved;
        set_cursor(info, moved, pos);
        return 0;
    }
    e = static_cast<qvmp_info_entry *>(QVMP_MALLOC(entry_bytes(keylen, valuelen)));
    if (!e) return QVMP_ERR_MALLOC;
    e->key_len = keylen;
    e->value_len = e->value_cap = valuelen;
    place_texts(e);
    std::memcpy(e->key, key, static_cast<size_t>(keylen));
    e->key[keylen] = '\0';
    std::memcpy(e->value, value, static_cast<size_t>(valuelen));
    e->value[valuelen] = '\0';
    e->newer = nullptr;
    e->older = info->newest;
    (info->newest ? info->newest->newer : info->oldest) = e;
    info->newest = e;
    // count is still the old total here, which is the zero-based position of the entry just added.
    set_cursor(info, e, info->count);
    info->count++;
    return 0;
}

// Copies at most maxlen characters and adds no NUL; the caller ends the text using len. When the
// key is missing only flag is written. A 10-character value with maxlen 4 gives len 4 and its
// first 4 characters.
int qvmp_info_list_get(qvmp_info *info, const char *key, int keylen, int maxlen, char *value, int *flag,
                  int *len) {
    int pos;
    qvmp_info_entry *e = qvmp_info_find(info, key, keylen, &pos);
    if (!e) {
        *flag = 0;
        return 0;
    }
    *flag = 1;
    *len = e->value_len < maxlen ? e->value_len : maxlen;
    std::memcpy(value, e->value, static_cast<size_t>(*len));
    set_cursor(info, e, pos);
    return 0;
}

int qvmp_info_list_valuelen(qvmp_info *info, const char *key, int keylen, int *len, int *flag) {
    int pos;
    qvmp_info_entry *e = qvmp_info_find(info, key, keylen, &pos);
    if (!e) {
        *flag = 0;
        return 0;
    }
    *flag = 1;
    *len = e->value_len;
    set_cursor(info, e, pos);
    return 0;
}

// Unlinks and frees the entry, moving the cursor off it first so that the cursor does not point at
// freed memory. Entries newer than the removed one drop by one position, so a cursor beyond it
// keeps its entry but takes a lower number.
int qvmp_info_list_delete(qvmp_info *info, const char *key, int keylen) {
    int p;
    qvmp_info_entry *e = qvmp_info_find(info, key, keylen, &p);
    if (!e) return QVMP_ERR_INFO_NOKEY;
    int c = info->cursor_pos;
    if (p == c) {
        if (p > 0) {
            set_cursor(info, e->older, p - 1);
        } else if (e->newer) {
            set_cursor(info, e->newer, 0);
        } else {
            set_cursor(info, nullptr, -1);
        }
    } else if (p < c) {
        info->cursor_pos = c - 1;
    }
    (e->older ? e->older->newer : info->oldest) = e->newer;
    (e->newer ? e->newer->older : info->newest) = e->older;
    info->count--;
    QVMP_FREE(e);
    return 0;
}

// Expects 0 <= n < count, which TMPI_Info_get_nthkey checks first. Leaving the cursor on n makes a
// loop over rising n cost at most one step per call. The key is copied without a NUL.
int qvmp_info_list_nthkey(qvmp_info *info, int n, char *key, int *len) {
    // Start from the nearest of the oldest entry, the cursor and the newest.
    qvmp_info_entry *e;
    int c = info->cursor ? info->cursor_pos : -1;
    int last = info->count - 1;
    auto walk = [](qvmp_info_entry *from, int steps, bool newer) {
        for (int i = 0; i < steps; i++) from = newer ? from->newer : from->older;
        return from;
    };
    // Without a cursor only the two ends compete. With 10 entries and the cursor at 6, n = 2 takes
    // 2 steps from the oldest rather than 4 from the cursor, and n = 8 takes 1 step from the
    // newest rather than 2 from the cursor.
    if (c < 0) {
        e = n < last - n ? walk(info->oldest, n, true) : walk(info->newest, last - n, false);
    } else if (n == c) {
        e = info->cursor;
    } else if (n < c) {
        e = n < c - n ? walk(info->oldest, n, true) : walk(info->cursor, c - n, false);
    } else {
        e = n - c < last - n ? walk(info->cursor, n - c, true) : walk(info->newest, last - n, false);
    }
    set_cursor(info, e, n);
    std::memcpy(key, e->key, static_cast<size_t>(e->key_len));
    *len = e->key_len;
    return 0;
}

namespace {

// The key checks every routine that names a key makes: present, and of 1 to
// MPI_MAX_INFO_KEY characters.  Enforced whatever the checking setting: a
// longer key would overflow the buffer MPI_Info_get_nthkey fills.
int key_length(const char *key, int *len) {
    if (!key) return QVMP_ERR_ARG_NULL;
    size_t n = strnlen(key, MPI_MAX_INFO_KEY + 1);
    if (n == 0 || n > MPI_MAX_INFO_KEY) return QVMP_ERR_INFO_KEY;
    *len = static_cast<int>(n);
    return 0;
}

int info_check(MPI_Info info) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    return qvmp_check_info(info);
}

int info_create(MPI_Info *info) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!info) return QVMP_ERR_ARG_NULL;
    auto *rec = static_cast<qvmp_info *>(QVMP_MALLOC(sizeof(qvmp_info)));
    if (!rec) return QVMP_ERR_MALLOC;
    *rec = qvmp_info{-1, 0, -1, nullptr, nullptr, nullptr};
    qvmp_handle_register(rec, QVMP_HANDLE_INFO);
    *info = rec;
    return 0;
}

int info_set(MPI_Info info, const char *key, const char *value) {
    if (int rc = info_check(info)) return rc;
    if (!key || !value) return QVMP_ERR_ARG_NULL;
    int klen;
    if (int rc = key_length(key, &klen)) return rc;
    size_t vlen = strnlen(value, MPI_MAX_INFO_VAL + 1);
    if (vlen > MPI_MAX_INFO_VAL) return QVMP_ERR_INFO_VALUE;
    return qvmp_info_list_set(info, key, klen, value, static_cast<int>(vlen));
}

// The caller's handle is cleared and the record deregistered before any memory goes, and the
// record is freed last because the entry list hangs from it. A fidx of 0 or more marks a Fortran
// index that has to be given back too.
int info_free(MPI_Info *info) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!info) return QVMP_ERR_ARG_NULL;
    qvmp_info *rec = *info;
    if (int bad = qvmp_check_info(rec)) return bad;
    *info = MPI_INFO_NULL;
    qvmp_handle_forget(rec);
    if (rec->fidx >= 0) qvmp_f2c_release(rec->fidx);
    for (qvmp_info_entry *e = rec->oldest; e;) {
        qvmp_info_entry *next = e->newer;
        QVMP_FREE(e);
        e = next;
    }
    QVMP_FREE(rec);
    return 0;
}

} // namespace

extern "C" {

int TMPI_Info_create(MPI_Info *info) {
    qvmp::ImplFrame f(MPI_INFO_CREATE_CODE);
    return f.leave(&qvmp_comm_world, info_create(info));
}

int TMPI_Info_set(MPI_Info info, const char *key, const char *value) {
    qvmp::ImplFrame f(MPI_INFO_SET_CODE);
    return f.leave(&qvmp_comm_world, info_set(info, key, value));
}

int TMPI_Info_delete(MPI_Info info, const char *key) {
    qvmp::ImplFrame f(MPI_INFO_DELETE_CODE);
    int rc = info_check(info);
    int klen = 0;
    if (rc == 0) rc = key_length(key, &klen);
    if (rc == 0) rc = qvmp_info_list_delete(info, key, klen);
    return f.leave(&qvmp_comm_world, rc);
}

// A missing key is no error: flag becomes 0 and value is left as it was. The NUL goes at
// value[len] and len can reach valuelen, so the buffer needs valuelen + 1 bytes.
int TMPI_Info_get(MPI_Info info, const char *key, int valuelen, char *value, int *flag) {
    qvmp::ImplFrame f(MPI_INFO_GET_CODE);
    int rc = [&]() -> int {
        if (int e = info_check(info)) return e;
        if (!key || !value || !flag) return QVMP_ERR_ARG_NULL;
        int klen;
        if (int e = key_length(key, &klen)) return e;
        if (valuelen < 0) return QVMP_ERR_ARG_NEG;
        int len = 0;
        qvmp_info_list_get(info, key, klen, valuelen, value, flag, &len);
        if (*flag) value[len] = '\0';
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Info_get_valuelen(MPI_Info info, const char *key, int *valuelen, int *flag) {
    qvmp::ImplFrame f(MPI_INFO_GET_VALUELEN_CODE);
    int rc = [&]() -> int {
        if (int e = info_check(info)) return e;
        if (!key || !valuelen || !flag) return QVMP_ERR_ARG_NULL;
        int klen;
        if (int e = key_length(key, &klen)) return e;
        return qvmp_info_list_valuelen(info, key, klen, valuelen, flag);
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Info_get_nkeys(MPI_Info info, int *nkeys) {
    qvmp::ImplFrame f(MPI_INFO_GET_NKEYS_CODE);
    int rc = info_check(info);
    if (rc == 0 && !nkeys) rc = QVMP_ERR_ARG_NULL;
    if (rc == 0) *nkeys = info->count;
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Info_get_nthkey(MPI_Info info, int n, char *key) {
    qvmp::ImplFrame f(MPI_INFO_GET_NTHKEY_CODE);
    int rc = [&]() -> int {
        if (int e = info_check(info)) return e;
        if (!key) return QVMP_ERR_ARG_NULL;
        if (n < 0 || n >= info->count) return QVMP_ERR_ARG;
        int len = 0;
        qvmp_info_list_nthkey(info, n, key, &len);
        key[len] = '\0';
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

// Builds the copy through the library's own create and set entries. Adding from oldest to newest
// gives each key the same position in the copy, so MPI_Info_get_nthkey answers alike on both.
int TMPI_Info_dup(MPI_Info info, MPI_Info *newinfo) {
    qvmp::ImplFrame f(MPI_INFO_DUP_CODE);
    int rc = [&]() -> int {
        if (int e = info_check(info)) return e;
        if (!newinfo) return QVMP_ERR_ARG_NULL;
        if (int e = TMPI_Info_create(newinfo)) return e;
        for (qvmp_info_entry *e = info->oldest; e; e = e->newer) {
            if (int r = TMPI_Info_set(*newinfo, e->key, e->value)) return r;
        }
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Info_free(MPI_Info *info) {
    qvmp::ImplFrame f(MPI_INFO_FREE_CODE);
    return f.leave(&qvmp_comm_world, info_free(info));
}

// Returns 1 for true, 0 for false and -1 when the object, the key or a recognisable value is
// missing, so the result cannot be used as a plain truth value. Blanks around the value and letter
// case do not matter; a value such as 1 or yes gives -1.
int qvmp_info_getbool(MPI_Info info, const char *key) {
    if (!info) return -1;
    int klen = key ? static_cast<int>(std::strlen(key)) : 0;
    int pos;
    qvmp_info_entry *e = qvmp_info_find(info, key ? key : "", klen, &pos);
    if (!e) return -1;
    size_t n;
    const char *v = qvmp_f2c_strip(e->value, static_cast<size_t>(e->value_len), &n);
    if (n == 4 && strncasecmp(v, "true", 4) == 0) return 1;
    if (n == 5 && strncasecmp(v, "false", 5) == 0) return 0;
    return -1;
}

} // extern "C"
