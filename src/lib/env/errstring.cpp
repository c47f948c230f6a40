// Error classes, codes and strings: MPI_Error_class, MPI_Error_string and the
// user-defined classes and codes with their texts.
//
// A user class is 0x40000000 + n (n = 0..127, handed out in order); a code of
// class n is the class + m * 128 (m = 1..127).  The table lists every value
// handed out, in order, with its text.  At thread level 3 every caller holds
// the global lock, so the table needs no lock of its own.
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/usererr.h"
#include "qvmp_codes.h"

#include <cstdlib>
#include <cstring>

extern "C" {
int qvmp_lastusedcode = QVMP_LASTUSEDCODE_INIT;
}

qvmp_usererr_table_t qvmp_usererr_table = {};

namespace {
constexpr int kMaxClasses = 128;

// The MPI_LASTUSEDCODE slot of MPI_COMM_WORLD, null while it is not cached
// (before MPI_Init puts it, after MPI_Finalize deletes it).
qvmp_attr_slot *lastused_slot() {
    qvmp_comm &w = qvmp_comm_world;
    if (!w.attr_slots || w.attr_count <= MPI_LASTUSEDCODE) return nullptr;
    qvmp_attr_slot &s = w.attr_slots[MPI_LASTUSEDCODE];
    return (s.flags & QVMP_ATTR_SET) ? &s : nullptr;
}
constexpr int kMaxCodeNumber = 128;
constexpr int kGrowBy = 32;
constexpr int kMaxText = 255;

int append(int value) {
    qvmp_usererr_table_t &t = qvmp_usererr_table;
    if (t.count == t.capacity) {
        auto *grown = static_cast<qvmp_usererr_entry *>(
            QVMP_REALLOC(t.entries, sizeof(qvmp_usererr_entry) * (t.capacity + kGrowBy)));
        if (!grown) return QVMP_ERR_MALLOC;
        t.entries = grown;
        t.capacity += kGrowBy;
    }
    t.entries[t.count++] = {value, nullptr};
    if (value > qvmp_lastusedcode) qvmp_lastusedcode = value;
    // The attribute is raised in place, so that MPI_Comm_get_attr sees it.
    if (qvmp_attr_slot *s = lastused_slot(); s && value > static_cast<int>(s->value))
        s->value = value;
    return 0;
}

qvmp_usererr_entry *find(int value) {
    qvmp_usererr_table_t &t = qvmp_usererr_table;
    for (int i = 0; i < t.count; i++)
        if (t.entries[i].value == value) return &t.entries[i];
    return nullptr;
}
} // namespace

int qvmp_add_errclass(int *errorclass) {
    qvmp_usererr_table_t &t = qvmp_usererr_table;
    if (t.next_class >= kMaxClasses) {
        qvmp_printf("Error class number exceeds limit: %d", kMaxClasses);
        return QVMP_ERR_OTHER;
    }
    int value = QVMP_USER_BIT + t.next_class;
    if (int rc = append(value)) return rc;
    t.counters[t.next_class++] = 1;
    *errorclass = value;
    return 0;
}

// A class number that was never handed out is refused like any value that is
// no user class: its codes would collide with those of a later class.
int qvmp_add_errcode(int errorclass, int *errorcode) {
    qvmp_usererr_table_t &t = qvmp_usererr_table;
    if (errorclass < QVMP_USER_BIT || errorclass > (QVMP_USER_BIT | 0x7f))
        return QVMP_ERR_ARG_ERRCLASS;
    int n = errorclass & 0x7f;
    if (n >= t.next_class) return QVMP_ERR_ARG_ERRCLASS;
    if (t.counters[n] >= kMaxCodeNumber) {
        qvmp_printf("Error code number on single class exceeds limit: %d", kMaxCodeNumber - 1);
        return QVMP_ERR_OTHER;
    }
    int value = (errorclass & ~(0x7f << 7)) | (t.counters[n] << 7);
    if (int rc = append(value)) return rc;
    t.counters[n]++;
    *errorcode = value;
    return 0;
}

int qvmp_set_errstring(int value, const char *text) {
    qvmp_usererr_entry *e = find(value);
    if (!e) return QVMP_ERR_ARG_ERRCODE;
    QVMP_FREE(e->text);
    e->text = nullptr;
    size_t n = strnlen(text, kMaxText);
    char *copy = static_cast<char *>(QVMP_MALLOC(n + 1));
    if (!copy) return QVMP_ERR_MALLOC;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    e->text = copy;
    return 0;
}

void qvmp_free_errstrings(void) {
    qvmp_usererr_table_t &t = qvmp_usererr_table;
    for (int i = 0; i < t.count; i++) QVMP_FREE(t.entries[i].text);
    QVMP_FREE(t.entries);
    t = {};
    qvmp_lastusedcode = QVMP_LASTUSEDCODE_INIT;
}

const char *qvmp_usererr_text(int code) {
    const qvmp_usererr_entry *e = find(code);
    if (!e) return nullptr;
    return e->text ? e->text : "";
}

namespace {
inline int init_check() { return qvmp_checkerr && qvmp_outside_init() ? QVMP_ERR_NOT_INIT : 0; }
} // namespace

extern "C" int TMPI_Add_error_class(int *errorclass) {
    qvmp::ImplFrame f(MPI_ADD_ERROR_CLASS_CODE);
    int rc = init_check();
    if (rc == 0 && !errorclass) rc = QVMP_ERR_ARG_NULL;
    if (rc == 0) rc = qvmp_add_errclass(errorclass);
    return f.leave(&qvmp_comm_world, rc);
}

extern "C" int TMPI_Add_error_code(int errorclass, int *errorcode) {
    qvmp::ImplFrame f(MPI_ADD_ERROR_CODE_CODE);
    int rc = init_check();
    if (rc == 0 && qvmp_checkerr && errorclass <= QVMP_LASTUSEDCODE_INIT)
        rc = QVMP_ERR_ARG_ERRCLASS;
    if (rc == 0 && !errorcode) rc = QVMP_ERR_ARG_NULL;
    if (rc == 0) rc = qvmp_add_errcode(errorclass, errorcode);
    return f.leave(&qvmp_comm_world, rc);
}

extern "C" int TMPI_Add_error_string(int errorcode, const char *string) {
    qvmp::ImplFrame f(MPI_ADD_ERROR_STRING_CODE);
    int rc = init_check();
    if (rc == 0 && qvmp_checkerr && errorcode <= QVMP_LASTUSEDCODE_INIT) rc = QVMP_ERR_ARG_ERRCODE;
    if (rc == 0 && !string) rc = QVMP_ERR_ARG_NULL;
    if (rc == 0) rc = qvmp_set_errstring(errorcode, string);
    return f.leave(&qvmp_comm_world, rc);
}

// Codes of the library's own never exceed 0x3fffffff, with or without the
// routine and system bits, so they always pass; a user code passes only when
// it is no larger than the largest value handed out.
extern "C" int TMPI_Error_class(int errorcode, int *errorclass) {
    qvmp::ImplFrame f(MPI_ERROR_CLASS_CODE);
    int rc = init_check();
    if (rc == 0 && qvmp_checkerr && errorcode < 0) rc = QVMP_ERR_ARG_ERRCODE;
    if (rc == 0 && !errorclass) rc = QVMP_ERR_ARG_NULL;
    if (rc == 0) {
        // The bound is the attribute's value (a user code above the largest
        // value handed out is no code); while the attribute is not cached
        // (before MPI_Init, after MPI_Finalize) the word it mirrors.
        int bound = qvmp_lastusedcode;
        if (lastused_slot()) {
            int *last = nullptr, flag = 0;
            rc = TMPI_Attr_get(&qvmp_comm_world, MPI_LASTUSEDCODE, &last, &flag);
            if (rc == 0 && flag && last) bound = *last;
        }
        if (rc == 0 && errorcode > bound) rc = QVMP_ERR_ARG_ERRCODE;
    }
    if (rc == 0) *errorclass = errorcode & QVMP_CLASS_MASK;
    return f.leave(&qvmp_comm_world, rc);
}

extern "C" int TMPI_Error_string(int errorcode, char *string, int *resultlen) {
    qvmp::ImplFrame f(MPI_ERROR_STRING_CODE);
    int rc = init_check();
    if (rc == 0 && (!string || !resultlen)) rc = QVMP_ERR_ARG_NULL;
    if (rc == 0 && qvmp_checkerr && errorcode < 0) rc = QVMP_ERR_ARG_ERRCODE;
    if (rc == 0) rc = qvmp_errstring(errorcode, string, resultlen);
    return f.leave(&qvmp_comm_world, rc);
}
