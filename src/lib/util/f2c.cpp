// The Fortran handle table and the handle, status and string conversions.
#include "qvmp/f2c.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/op.h"
#include "fortran_ctypes.h"
#include "qvmp_codes.h"

#include <cstdint>
#include <cstring>

extern "C" {
// The handle table: empty at load, set up by MPI_Init, freed by MPI_Finalize.
void **qvmp_f2c_handles = nullptr;
// Highest slot in use, or -1 when the table is empty. Slots above it are null and slots below it
// may be holes left by a release, so an index up to this one can still map to nothing.
int qvmp_f2c_top = -1;
// Slots taken, holes left out. When it is below qvmp_f2c_size although the top has reached the
// last slot, there is a hole to reuse.
int qvmp_f2c_count = 0;
int qvmp_f2c_size = 0;
// The request map (qvmp_f2c_rqmap, qvmp_f2c_nrqmap) belongs to the request
// pool, which defines it and fills it block by block.
// The promotion bits, settled by the Fortran binding frame at MPI_Init (8:
// not settled yet, no promotion).
int qvmp_autodouble = 8;

// Addresses of the Fortran sentinel cells, null until qvmp_init_fortran_handles has placed all its
// records.
void *qvmp_f_mpi_bottom = nullptr, *qvmp_f_mpi_status_ignore = nullptr,
     *qvmp_f_mpi_statuses_ignore = nullptr, *qvmp_f_mpi_errcodes_ignore = nullptr,
     *qvmp_f_mpi_in_place = nullptr, *qvmp_f_mpi_argv_null = nullptr,
     *qvmp_f_mpi_argvs_null = nullptr, *qvmp_f_mpi_unweighted = nullptr;
}

namespace {

constexpr int kGrowth = 128;
// Capacity of reqbuf in entries, not bytes.
size_t reqbuf_size = 0;
qvmp_req **reqbuf = nullptr;

// Relies on each mapped record type starting with an int that holds its Fortran index, negative
// while it has none. A new record type must keep that word first.
int first_word(const void *record) { return *static_cast<const int *>(record); }

// Takes a slot in three steps: the one after the top, then the lowest hole, then a larger table.
// The slot is counted but still null on return, so the caller must store the record in it. Returns
// -1 when memory runs out.
int f2c_alloc() {
    if (qvmp_f2c_top < qvmp_f2c_size - 1) {
        qvmp_f2c_top++;
        qvmp_f2c_count++;
        return qvmp_f2c_top;
    }
    // The top is at the last slot here, so a free slot can only be a hole below it. With size 128,
    // top 127 and count 127, the scan finds the single null entry and the top stays put.
    if (qvmp_f2c_count < qvmp_f2c_size) {
        for (int i = 0; i < qvmp_f2c_size; i++) {
            if (!qvmp_f2c_handles[i]) {
                qvmp_f2c_count++;
                return i;
            }
        }
        qvmp_bug("(f2c_alloc) no empty slots");
    }
    // The result goes to a temporary first: if growing fails, the old table and its counters still
    // stand and existing handles keep working.
    auto *t = static_cast<void **>(
        QVMP_REALLOC(qvmp_f2c_handles, sizeof(void *) * static_cast<size_t>(qvmp_f2c_size + kGrowth)));
    if (!t) return -1;
    // Lookups, the hole scan and release all read null as free, so the new slots must be cleared
    // before use.
    for (int i = qvmp_f2c_size; i < qvmp_f2c_size + kGrowth; i++) t[i] = nullptr;
    qvmp_f2c_handles = t;
    qvmp_f2c_size += kGrowth;
    // The old table was full, so the next index is its first new slot: 0 on the first call, 128
    // after the first 128 are taken.
    qvmp_f2c_top++;
    qvmp_f2c_count++;
    return qvmp_f2c_top;
}

// Object to index: a record that has none is mapped on the spot.
MPI_Fint c2f(void *record, int code, qvmp_comm *errobj) {
    if (!record) return -1;
    int idx = first_word(record);
    if (idx >= 0) return idx;
    int err = 0;
    qvmp_f2c_map(&idx, &err, record, code, errobj);
    // A failed mapping has set idx to -1, the same value a null record gives.
    return idx;
}

// Gives null for a negative index, one above the top, or a released slot. The bound is the top
// rather than the size, so an empty table is never read.
void *f2c(MPI_Fint index) {
    if (index < 0 || index > qvmp_f2c_top) return nullptr;
    return qvmp_f2c_handles[index];
}

} // namespace

// Gives a record its index and reports it in both *out and the return value. When no slot can be
// had, *out is -1 and the return value is the error also stored in *err, so the two differ.
extern "C" int qvmp_f2c_map(int *out, int *err, void *record, int code, qvmp_comm *errobj) {
    // An error already in *err is kept and nothing is mapped.
    if (*err != 0 || !record) {
        *out = -1;
        return -1;
    }
    *out = first_word(record);
    // Mapping twice is harmless: the record keeps its first index and no second slot is taken.
    if (*out >= 0) return *out;
    int idx = f2c_alloc();
    if (idx >= 0) {
        // Slot and first word are set together, since one serves index to record and the other
        // record to index.
        qvmp_f2c_handles[idx] = record;
        *static_cast<int *>(record) = idx;
        *out = idx;
        return idx;
    }
    *out = -1;
    *err = qvmp_uerror(code, errobj, QVMP_ERR_MALLOC);
    return *err;
}

// Frees the slot only; the record is not touched and its first word still holds the old index.
extern "C" void qvmp_f2c_release(int index) {
    // a slot that is already free stays as it is: a second release must not
    // lower the count again
    if (index < 0 || index > qvmp_f2c_top || !qvmp_f2c_handles[index]) return;
    qvmp_f2c_count--;
    qvmp_f2c_handles[index] = nullptr;
    // Lowers the top past every hole beneath it as well: with 7 and 8 already free, releasing 9
    // leaves the top at 6.
    if (index == qvmp_f2c_top) {
        while (qvmp_f2c_top >= 0 && !qvmp_f2c_handles[qvmp_f2c_top]) qvmp_f2c_top--;
    }
}

// Turns Fortran request indexes into an array of requests. The array is shared by all calls, so
// the next call overwrites it and the caller must not free it.
extern "C" qvmp_req **qvmp_f2c_fillreqs(int n, const MPI_Fint *indexes) {
    // No requests gives a non-null dummy pointer that must not be read, which keeps null for a
    // failed allocation alone.
    if (n <= 0) return reinterpret_cast<qvmp_req **>(intptr_t{-1});
    if (static_cast<size_t>(n) > reqbuf_size) {
        // Reserves twice what is needed, so 10 requests make room for 20 and slightly longer lists
        // later need no new allocation.
        auto *t = static_cast<qvmp_req **>(
            QVMP_REALLOC(reqbuf, sizeof(qvmp_req *) * 2 * static_cast<size_t>(n)));
        if (!t) {
            // the old array stays allocated but counts as empty
            reqbuf_size = 0;
            return nullptr;
        }
        reqbuf = t;
        reqbuf_size = 2 * static_cast<size_t>(n);
    }
    for (int i = 0; i < n; i++) reqbuf[i] = TMPI_Request_f2c(indexes[i]);
    return reqbuf;
}

// Frees the two arrays, not the records they point to, and puts the counters back to their load
// values so that numbering would start at 0 again.
extern "C" void qvmp_f2c_finalize(void) {
    QVMP_FREE(qvmp_f2c_handles);
    QVMP_FREE(reqbuf);
    qvmp_f2c_handles = nullptr;
    reqbuf = nullptr;
    qvmp_f2c_top = -1;
    qvmp_f2c_count = 0;
    qvmp_f2c_size = 0;
    reqbuf_size = 0;
}

// Fills an empty table in a fixed order, because the predefined handles are plain numbers on the
// Fortran side. Returns -1 as soon as a record fails to land on its expected index.
extern "C" int qvmp_init_fortran_handles(void) {
    int ad = qvmp_autodouble;
    // Chooses the record behind a number, never the number itself. With ad = 2 the real, complex
    // and 2real rows are promoted and the integer ones stay plain; the unsettled value 8 contains
    // none of the bits 1, 2 and 4.
    auto pick = [ad](int bit, qvmp_dtype *plain, qvmp_dtype *promoted) -> void * {
        return (ad & bit) ? promoted : plain;
    };
    // Position is the handle value: inserting or reordering a row would renumber those after it.
    void *rows[] = {
        &qvmp_comm_world, &qvmp_comm_self, &qvmp_group_empty,
        &qvmp_max, &qvmp_min, &qvmp_sum, &qvmp_prod, &qvmp_land, &qvmp_band, &qvmp_lor,
        &qvmp_bor, &qvmp_lxor, &qvmp_bxor, &qvmp_maxloc, &qvmp_minloc,
        pick(1, &qvmp_integer, &qvmp_adinteger),          // 15
        pick(2, &qvmp_real, &qvmp_adreal),                // 16
        pick(4, &qvmp_doubleprec, &qvmp_addoubleprec),    // 17
        pick(2, &qvmp_complex, &qvmp_adcomplex),          // 18
        pick(1, &qvmp_logic, &qvmp_adlogical),            // 19
        &qvmp_character, &qvmp_byte, &qvmp_packed,
        &qvmp_ub, &qvmp_lb,         // 20 - 24
        pick(2, &qvmp_2real, &qvmp_ad2real),              // 25
        pick(4, &qvmp_2doubleprec, &qvmp_ad2doubleprec),  // 26
        pick(1, &qvmp_2integer, &qvmp_ad2integer),        // 27
        &qvmp_integer1, &qvmp_integer2, &qvmp_integer4,
        &qvmp_real4, &qvmp_real8, &qvmp_doublecomplex, // 28 - 33
        &qvmp_errors_are_fatal, &qvmp_errors_return,    // 34, 35
        &qvmp_integer8, &qvmp_real16, &qvmp_replace,             // 36 - 38
        &qvmp_2complex, &qvmp_2doublecomplex,                    // 39, 40
        &qvmp_aint, &qvmp_offset,                                // 41, 42
    };
    constexpr int nrows = sizeof rows / sizeof rows[0];
    static_assert(nrows == 43);
    // After the parent's slot (43), the datatypes added since: the sized
    // complex types and the C types a Fortran program may name.
    void *later[] = {
        &qvmp_complex8, &qvmp_complex16, &qvmp_complex32,        // 44 - 46
        &qvmp_bool, &qvmp_int8_t, &qvmp_int16_t, &qvmp_int32_t,   // 47 - 50
        &qvmp_int64_t, &qvmp_uint8_t, &qvmp_uint16_t,             // 51 - 53
        &qvmp_uint32_t, &qvmp_uint64_t,                           // 54, 55
        &qvmp_float_complex, &qvmp_double_complex,                // 56, 57
        &qvmp_long_double_complex,                                // 58
    };
    constexpr int nlater = sizeof later / sizeof later[0];
    constexpr int parent = nrows;
    // Then the C datatypes, numbered as mpif.h numbers them.
    static_assert(parent + 1 + nlater == qvmp::fortran::kFirstCtypeHandle);
    // Checks the index as well as the error, so a record that already carries another number is
    // caught too.
    auto map_at = [](void *record, int want) {
        int idx = -1, err = 0;
        qvmp_f2c_map(&idx, &err, record, MPI_INIT_CODE, &qvmp_comm_world);
        return err == 0 && idx == want;
    };
    for (int i = 0; i < nrows; i++)
        if (!map_at(rows[i], i)) return -1;
    // The parent of a spawned job takes 43; without one the slot stays free
    // (taken here and counted free again below).
    if (qvmp_mycwid != 0) {
        if (!map_at(qvmp_comm_parent, parent)) return -1;
    } else if (f2c_alloc() != parent) {
        return -1;
    }
    // Starts one past the parent's slot whether or not it is filled: i = 0 gives 44 and i = 14
    // gives 58.
    for (int i = 0; i < nlater; i++)
        if (!map_at(later[i], parent + 1 + i)) return -1;
    int next = qvmp::fortran::kFirstCtypeHandle;
    for (qvmp_dtype *rec : qvmp::fortran::kCtypeRecords)
        if (!map_at(rec, next++)) return -1;
    // Done only after the last mapping: were slot 43 counted free earlier, a full table could hand
    // it to one of the later records. From here it is an ordinary hole.
    if (qvmp_mycwid == 0) qvmp_f2c_count--;
    qvmp_f_mpi_bottom = &MPI_F_BOTTOM;
    qvmp_f_mpi_status_ignore = &MPI_F_STATUS_IGNORE;
    qvmp_f_mpi_statuses_ignore = &MPI_F_STATUSES_IGNORE;
    qvmp_f_mpi_errcodes_ignore = &MPI_F_ERRCODES_IGNORE;
    qvmp_f_mpi_in_place = &MPI_F_IN_PLACE;
    qvmp_f_mpi_argv_null = &MPI_F_ARGV_NULL;
    qvmp_f_mpi_argvs_null = &MPI_F_ARGVS_NULL;
    qvmp_f_mpi_unweighted = &MPI_F_UNWEIGHTED;
    return 0;
}

// Writes a status for Fortran: a plain copy for 4-byte integers, otherwise five longs in the fixed
// order that qvmp_status_f2c_mode reads back. The target must have room for the chosen form.
extern "C" void qvmp_status_c2f_mode(const MPI_Status *c, void *f, int int8) {
    if (!int8) {
        std::memcpy(f, c, sizeof(MPI_Status));
        return;
    }
    auto *e = static_cast<long *>(f);
    e[0] = c->MPI_SOURCE;
    e[1] = c->MPI_TAG;
    e[2] = c->MPI_ERROR;
    e[3] = c->st_count;
    e[4] = c->st_cancelled;
}

extern "C" void qvmp_status_f2c_mode(const void *f, MPI_Status *c, int int8) {
    if (!int8) {
        std::memcpy(c, f, sizeof(MPI_Status));
        return;
    }
    const auto *e = static_cast<const long *>(f);
    c->MPI_SOURCE = static_cast<int>(e[0]);
    c->MPI_TAG = static_cast<int>(e[1]);
    c->MPI_ERROR = static_cast<int>(e[2]);
    // The count is taken over as a long; the other four fields are narrowed to int.
    c->st_count = e[3];
    c->st_cancelled = static_cast<int>(e[4]);
}

// Trims blanks at both ends without copying: the result points into text and has no terminator, so
// *outlen is needed. For "  ab " it is 2. Text of blanks alone keeps one blank, and length 0 gives
// 0.
extern "C" const char *qvmp_f2c_strip(const char *text, size_t len, size_t *outlen) {
    size_t lead = 0;
    while (len > 0 && lead < len - 1 && text[lead] == ' ') lead++;
    size_t n = len - lead;
    while (n > 1 && text[lead + n - 1] == ' ') n--;
    *outlen = n;
    return text + lead;
}

extern "C" void qvmp_c2f_pad(char *buf, size_t len, size_t written) {
    if (written < len) std::memset(buf + written, ' ', len - written);
}

// Returns a trimmed, terminated copy that the caller owns, or null when memory runs out.
extern "C" char *qvmp_f2c_strdup(const char *text, size_t len) {
    size_t n;
    const char *s = qvmp_f2c_strip(text, len, &n);
    auto *copy = static_cast<char *>(QVMP_MALLOC(n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

extern "C" void qvmp_c2f_strcpy(const char *src, char *buf, size_t len) {
    size_t n = std::strlen(src);
    // Longer text is cut without notice and no terminator is written: "hello" into 3 characters
    // gives "hel", while "ab" into 5 gets three blanks.
    if (n > len) n = len;
    std::memcpy(buf, src, n);
    qvmp_c2f_pad(buf, len, n);
}

// The handle conversions of the C interface.
extern "C" {

// Errors are raised on the communicator itself; the other kinds mapped here use qvmp_comm_world.
MPI_Fint TMPI_Comm_c2f(MPI_Comm comm) { return c2f(comm, MPI_COMM_C2F_CODE, comm); }
MPI_Fint TMPI_Type_c2f(MPI_Datatype datatype) {
    return c2f(datatype, MPI_TYPE_C2F_CODE, &qvmp_comm_world);
}
MPI_Fint TMPI_Group_c2f(MPI_Group group) { return c2f(group, MPI_GROUP_C2F_CODE, &qvmp_comm_world); }
MPI_Fint TMPI_Op_c2f(MPI_Op op) { return c2f(op, MPI_OP_C2F_CODE, &qvmp_comm_world); }
MPI_Fint TMPI_Errhandler_c2f(MPI_Errhandler errhandler) {
    return c2f(errhandler, MPI_ERRHANDLER_C2F_CODE, &qvmp_comm_world);
}
MPI_Fint TMPI_Info_c2f(MPI_Info info) { return c2f(info, MPI_INFO_C2F_CODE, &qvmp_comm_world); }
MPI_Fint TMPI_Win_c2f(MPI_Win win) { return c2f(win, MPI_WIN_C2F_CODE, &qvmp_comm_world); }
// Requests are numbered by their pool, so the index is only read and never assigned here.
MPI_Fint TMPI_Request_c2f(MPI_Request request) { return request ? first_word(request) : -1; }

MPI_Comm TMPI_Comm_f2c(MPI_Fint comm) { return static_cast<MPI_Comm>(f2c(comm)); }
MPI_Datatype TMPI_Type_f2c(MPI_Fint datatype) { return static_cast<MPI_Datatype>(f2c(datatype)); }
MPI_Group TMPI_Group_f2c(MPI_Fint group) { return static_cast<MPI_Group>(f2c(group)); }
MPI_Op TMPI_Op_f2c(MPI_Fint op) { return static_cast<MPI_Op>(f2c(op)); }
MPI_Errhandler TMPI_Errhandler_f2c(MPI_Fint errhandler) {
    return static_cast<MPI_Errhandler>(f2c(errhandler));
}
MPI_Info TMPI_Info_f2c(MPI_Fint info) { return static_cast<MPI_Info>(f2c(info)); }
MPI_Win TMPI_Win_f2c(MPI_Fint win) { return static_cast<MPI_Win>(f2c(win)); }
MPI_Request TMPI_Request_f2c(MPI_Fint request) {
    // Requests have their own map, so the same number can also be a valid index in the handle
    // table.
    if (request < 0 || request >= qvmp_f2c_nrqmap || !qvmp_f2c_rqmap) return MPI_REQUEST_NULL;
    return qvmp_f2c_rqmap[request];
}

// The C interface's Fortran integer is 4 bytes: statuses convert word for word.
int TMPI_Status_c2f(const MPI_Status *c_status, MPI_Fint *f_status) {
    // With either pointer null nothing is written, and the call still returns 0.
    if (c_status && f_status) qvmp_status_c2f_mode(c_status, f_status, 0);
    return 0;
}

int TMPI_Status_f2c(const MPI_Fint *f_status, MPI_Status *c_status) {
    if (c_status && f_status) qvmp_status_f2c_mode(f_status, c_status, 0);
    return 0;
}

} // extern "C"
