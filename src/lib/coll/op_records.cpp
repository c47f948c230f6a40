// The predefined reduction operators and the one convention by which every
// reduction applies an operator.
#include "qvmp/errors.h"
#include "qvmp/f2c.h"
#include "qvmp/handles.h"
#include "qvmp/op.h"
#include "qvmp/routines.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/comm.h"

#include <climits>

namespace {

// Flags of a predefined record: commutative, predefined, long count, its kind
// bit and, for MAX to BXOR, the kind index (the bit's position counted from
// 0x8, starting at 1).
constexpr unsigned predef_flags(unsigned kind) {
    unsigned index = 0;
    if (kind <= QVMP_OP_BXOR) {
        for (unsigned b = kind >> 3; b; b >>= 1) index++;
    }
    return QVMP_OP_COMMUTE | QVMP_OP_PREDEF | QVMP_OP_LONG | kind | (index << QVMP_OP_KIND_SHIFT);
}

static_assert(predef_flags(QVMP_OP_MAX) == 0x14000Bu);
static_assert(predef_flags(QVMP_OP_BXOR) == 0xA41003u);
static_assert(predef_flags(QVMP_OP_REPLACE) == 0x48003u);

qvmp_op_fn untyped(qvmp_kernel_fn *k) { return reinterpret_cast<qvmp_op_fn>(k); }

} // namespace

extern "C" {

// The predefined records; MPI_Init writes them again in place.
qvmp_op qvmp_max = {-1, predef_flags(QVMP_OP_MAX), untyped(qvmp_op_max)};
qvmp_op qvmp_min = {-1, predef_flags(QVMP_OP_MIN), untyped(qvmp_op_min)};
qvmp_op qvmp_sum = {-1, predef_flags(QVMP_OP_SUM), untyped(qvmp_op_sum)};
qvmp_op qvmp_prod = {-1, predef_flags(QVMP_OP_PROD), untyped(qvmp_op_prod)};
qvmp_op qvmp_land = {-1, predef_flags(QVMP_OP_LAND), untyped(qvmp_op_land)};
qvmp_op qvmp_lor = {-1, predef_flags(QVMP_OP_LOR), untyped(qvmp_op_lor)};
qvmp_op qvmp_lxor = {-1, predef_flags(QVMP_OP_LXOR), untyped(qvmp_op_lxor)};
qvmp_op qvmp_band = {-1, predef_flags(QVMP_OP_BAND), untyped(qvmp_op_band)};
qvmp_op qvmp_bor = {-1, predef_flags(QVMP_OP_BOR), untyped(qvmp_op_bor)};
qvmp_op qvmp_bxor = {-1, predef_flags(QVMP_OP_BXOR), untyped(qvmp_op_bxor)};
qvmp_op qvmp_maxloc = {-1, predef_flags(QVMP_OP_MAXLOC), untyped(qvmp_op_maxloc)};
qvmp_op qvmp_minloc = {-1, predef_flags(QVMP_OP_MINLOC), untyped(qvmp_op_minloc)};
qvmp_op qvmp_replace = {-1, predef_flags(QVMP_OP_REPLACE), untyped(qvmp_op_replace)};

int qvmp_init_predef_ops(void) {
    static const struct {
        qvmp_op *record;
        unsigned kind;
        qvmp_kernel_fn *kernel;
    } rows[] = {
        {&qvmp_max, QVMP_OP_MAX, qvmp_op_max},       {&qvmp_min, QVMP_OP_MIN, qvmp_op_min},
        {&qvmp_sum, QVMP_OP_SUM, qvmp_op_sum},       {&qvmp_prod, QVMP_OP_PROD, qvmp_op_prod},
        {&qvmp_land, QVMP_OP_LAND, qvmp_op_land},    {&qvmp_lor, QVMP_OP_LOR, qvmp_op_lor},
        {&qvmp_lxor, QVMP_OP_LXOR, qvmp_op_lxor},    {&qvmp_band, QVMP_OP_BAND, qvmp_op_band},
        {&qvmp_bor, QVMP_OP_BOR, qvmp_op_bor},       {&qvmp_bxor, QVMP_OP_BXOR, qvmp_op_bxor},
        {&qvmp_maxloc, QVMP_OP_MAXLOC, qvmp_op_maxloc},
        {&qvmp_minloc, QVMP_OP_MINLOC, qvmp_op_minloc},
        {&qvmp_replace, QVMP_OP_REPLACE, qvmp_op_replace},
    };
    for (const auto &r : rows) {
        *r.record = qvmp_op{-1, predef_flags(r.kind), untyped(r.kernel)};
        qvmp_handle_register(r.record, QVMP_HANDLE_OP);
    }
    return 0;
}

} // extern "C"

int qvmp_op_apply(qvmp_op *op, void *invec, void *inoutvec, long count, MPI_Datatype type) {
    if (op->flags & QVMP_OP_FORTRAN) {
        // a Fortran subroutine receives the datatype's Fortran index: the
        // record's first word, mapped first when it has none
        int index, err = 0;
        qvmp_f2c_map(&index, &err, type, qvmp_current_routine, &qvmp_comm_world);
        if (err) return err;
        if (count > INT_MAX) return QVMP_ERR_COUNT;
        // 8-byte INTEGER cells: a program of either width reads its value
        int64_t len = count, findex = index;
        reinterpret_cast<void (*)(void *, void *, int64_t *, int64_t *)>(op->fn)(invec, inoutvec,
                                                                               &len, &findex);
        return 0;
    }
    if (op->flags & QVMP_OP_LONG) {
        long len = count;
        reinterpret_cast<MPI_User_functionL *>(op->fn)(invec, inoutvec, &len, &type);
        return 0;
    }
    if (count > INT_MAX) return QVMP_ERR_COUNT;
    int len = static_cast<int>(count);
    reinterpret_cast<MPI_User_function *>(op->fn)(invec, inoutvec, &len, &type);
    return 0;
}

namespace {
// The device's combines and accumulates apply operators through its hooks.
const bool hooks_set = (qvmp::hooks::ops = {.apply = qvmp_op_apply}, true);
} // namespace
