// The reduction operator record and its flag bits: what the device reads of
// an operator when it combines or accumulates (the kind, commutativity, a
// Fortran subroutine).  The operators themselves, their kernels and
// qvmp_op_apply are the collective subsystem's (qvmp/op.h); the device
// applies one through its hooks (qvmp/startup/hooks.h).
#pragma once

enum : unsigned {
    QVMP_OP_COMMUTE = 0x1,
    QVMP_OP_PREDEF = 0x2,
    QVMP_OP_FORTRAN = 0x4,   // a Fortran subroutine: datatype passed as its Fortran index
    QVMP_OP_MAX = 0x8,
    QVMP_OP_MIN = 0x10,
    QVMP_OP_SUM = 0x20,
    QVMP_OP_PROD = 0x40,
    QVMP_OP_LAND = 0x80,
    QVMP_OP_LOR = 0x100,
    QVMP_OP_LXOR = 0x200,
    QVMP_OP_BAND = 0x400,
    QVMP_OP_BOR = 0x800,
    QVMP_OP_BXOR = 0x1000,
    QVMP_OP_MAXLOC = 0x2000,
    QVMP_OP_MINLOC = 0x4000,
    QVMP_OP_REPLACE = 0x8000,
    QVMP_OP_KINDS = 0xfff8,  // the kind bits
    QVMP_OP_LONG = 0x40000,  // the function takes a long count
    QVMP_OP_KIND_SHIFT = 20, // kind index in bits 20-23 (MAX 1 ... BXOR 10)
};

typedef void (*qvmp_op_fn)(void);
struct qvmp_op {
    int fidx;       // Fortran index, -1 until mapped
    unsigned flags;
    qvmp_op_fn fn;  // called through qvmp_op_apply
};
