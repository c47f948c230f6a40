// The handle argument checks (qvmp/handle_check.h): one row per kind, over
// the registry of live records.
#include "qvmp/handle_check.h"

#include "qvmp/errors.h"
#include "qvmp/handles.h"

namespace {

struct Row {
    int kind;
    int null_code;
    int bad_code;
};

constexpr Row kRows[] = {
    {QVMP_HANDLE_COMM, QVMP_ERR_COMM_NULL, QVMP_ERR_COMM},
    {QVMP_HANDLE_OP, QVMP_ERR_OP_NULL, QVMP_ERR_OP},
    {QVMP_HANDLE_WIN, QVMP_ERR_WIN_NULL, QVMP_ERR_WIN},
    {QVMP_HANDLE_INFO, QVMP_ERR_INFO_NULL, QVMP_ERR_INFO},
    {QVMP_HANDLE_ERRHANDLER, QVMP_ERR_ARG_NULL_ERRH, QVMP_ERR_ARG},
    {QVMP_HANDLE_GROUP, QVMP_ERR_GROUP_NULL, QVMP_ERR_GROUP},
};

// The record of each row last found live and the registry count it was
// found at: a run of calls with one handle looks it up once, until some
// record is forgotten or registered again.
struct Last {
    const void *record = nullptr;
    unsigned long gen = 0;
};
Last last[sizeof kRows / sizeof kRows[0]];

bool accepts(int want, int kind) {
    return kind == want || (want == QVMP_HANDLE_COMM && kind == QVMP_HANDLE_WIN);
}

// The kind of a predefined record, live from the start (before MPI_Init has
// registered it, and after MPI_Finalize), or -1.
int predefined_kind(const void *record) {
    if (record == MPI_COMM_WORLD || record == MPI_COMM_SELF) return QVMP_HANDLE_COMM;
    if (record == MPI_ERRORS_RETURN || record == MPI_ERRORS_ARE_FATAL) return QVMP_HANDLE_ERRHANDLER;
    return -1;
}

inline int check(const void *record, unsigned row) {
    const Row &r = kRows[row];
    if (!record) return r.null_code;
    if (int kind = predefined_kind(record); kind >= 0) return accepts(r.kind, kind) ? 0 : r.bad_code;
    unsigned long gen = qvmp_handle_generation();
    Last &l = last[row];
    if (record == l.record && gen == l.gen) return 0;
    if (!accepts(r.kind, qvmp_handle_kind(record))) return r.bad_code;
    l.record = record;
    l.gen = gen;
    return 0;
}

} // namespace

extern "C" {

int qvmp_check_comm(MPI_Comm comm) { return check(comm, 0); }
int qvmp_check_op(MPI_Op op) { return check(op, 1); }
int qvmp_check_win(MPI_Win win) { return check(win, 2); }
int qvmp_check_info(MPI_Info info) { return check(info, 3); }
int qvmp_check_errhandler(MPI_Errhandler errhandler) { return check(errhandler, 4); }
int qvmp_check_group(MPI_Group group) { return check(group, 5); }

bool qvmp_comm_live(const qvmp_comm *comm) { return comm && check(comm, 0) == 0; }

} // extern "C"
