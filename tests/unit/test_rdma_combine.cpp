// Combining in the transport: which receives of a reduction may carry their
// operator, and what the eager delivery does with a message for such a
// receive (whole items only, never past the message or the buffer, any
// payload alignment, refusals for what cannot be combined).
#include "test_dtype_fixture.h"
#include "qvmp/fixture.h"

#include "qvmp/comm.h"
#include "qvmp/req/engine_peer.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/op.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/rdma/rdma_combine.h"
#include "qvmp/req/req.h"
#include "qvmp/startup/world.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int qvmp_reduce_op_flag;

namespace {

class RdmaCombine : public DtypeTest {
  protected:
    static void SetUpTestSuite() {
        DtypeTest::SetUpTestSuite();
        static const int ops = qvmp_init_predef_ops();
        ASSERT_EQ(ops, 0);
    }
    // A receive of count items of type into buf, carrying op.
    qvmp_req request(void *buf, long count, MPI_Datatype type, MPI_Op op) {
        qvmp_req r{};
        r.rq_buf = r.rq_data = buf;
        r.rq_count = count;
        r.rq_dtype = type;
        r.rq_op = op;
        r.rq_len = count * type->dt_size;
        return r;
    }
};

int unaligned_calls = 0;
// A commutative user operator on pairs of long longs that notes any input
// it is handed at an address its element type could not be read from.
void pair_sum(void *in, void *inout, int *len, MPI_Datatype *) {
    if (reinterpret_cast<uintptr_t>(in) % alignof(long long) != 0) unaligned_calls++;
    auto *x = static_cast<long long *>(in), *y = static_cast<long long *>(inout);
    for (int k = 0; k < 2 * *len; k++) y[k] += x[k];
}

TEST_F(RdmaCombine, EagerDeliveryCombinesTheItemsBothSidesHold) {
    // Buffer of 4 doubles holding 1, 2, 3, 4; the message brings 10, 20, ...
    struct Row {
        const char *what;
        int64_t len;        // message bytes
        int combined;       // leading items that must have been combined
    } rows[] = {
        {"whole message", 32, 4},
        {"shorter message", 16, 2},
        {"longer message", 48, 4},
        {"partial item", 20, 2},
        {"less than an item", 5, 0},
        {"empty", 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        double acc[4] = {1, 2, 3, 4};
        std::vector<double> msg = {10, 20, 30, 40, 50, 60};
        qvmp_req r = request(acc, 4, MPI_DOUBLE, MPI_SUM);
        ASSERT_EQ(qvmp_rdma_combine(&r, msg.data(), row.len), 0);
        for (int i = 0; i < 4; i++) EXPECT_EQ(acc[i], i < row.combined ? 11.0 * (i + 1) : i + 1.0) << i;
    }
}

TEST_F(RdmaCombine, PredefinedOperatorsAndUserOperatorsOnContiguousTypes) {
    // MAX on long longs, and a user operator on a contiguous derived type of
    // two long longs handed a payload that is not aligned for them.
    long long acc[3] = {5, -7, 9};
    const long long in[3] = {6, -8, 2};
    qvmp_req r = request(acc, 3, MPI_LONG_LONG, MPI_MAX);
    ASSERT_EQ(qvmp_rdma_combine(&r, in, sizeof in), 0);
    EXPECT_EQ(acc[0], 6);
    EXPECT_EQ(acc[1], -7);
    EXPECT_EQ(acc[2], 9);

    MPI_Datatype pair = MPI_DATATYPE_NULL;
    ASSERT_EQ(TMPI_Type_contiguous(2, MPI_LONG_LONG, &pair), 0);
    ASSERT_EQ(TMPI_Type_commit(&pair), 0);
    qvmp_op user{-1, QVMP_OP_COMMUTE, reinterpret_cast<qvmp_op_fn>(pair_sum)};
    long long pacc[4] = {1, 2, 3, 4};
    const long long pin[4] = {100, 200, 300, 400};
    for (size_t shift : {size_t(0), size_t(3), size_t(8)}) {
        SCOPED_TRACE(shift);
        alignas(16) unsigned char raw[64] = {};
        std::memcpy(raw + shift, pin, sizeof pin);
        long long before[4];
        std::memcpy(before, pacc, sizeof pacc);
        unaligned_calls = 0;
        qvmp_req pr = request(pacc, 2, pair, &user);
        ASSERT_EQ(qvmp_rdma_combine(&pr, raw + shift, sizeof pin), 0);
        EXPECT_EQ(unaligned_calls, 0);
        for (int k = 0; k < 4; k++) EXPECT_EQ(pacc[k], before[k] + pin[k]) << k;
    }
    free_type(pair);
}

TEST_F(RdmaCombine, WhatCannotBeCombinedIsRefused) {
    qvmp_op noncommutative{-1, 0, reinterpret_cast<qvmp_op_fn>(pair_sum)};
    MPI_Datatype vec = MPI_DATATYPE_NULL;
    ASSERT_EQ(TMPI_Type_vector(2, 1, 2, MPI_INT, &vec), 0);
    ASSERT_EQ(TMPI_Type_commit(&vec), 0);
    int acc[4] = {1, 2, 3, 4};
    const int in[4] = {9, 9, 9, 9};
    qvmp_req a = request(acc, 2, MPI_INT, &noncommutative);
    EXPECT_EQ(qvmp_rdma_combine(&a, in, 8), -1);
    qvmp_req b = request(acc, 1, vec, MPI_SUM);
    EXPECT_EQ(qvmp_rdma_combine(&b, in, 8), -1);
    EXPECT_EQ(qvmp_rdma_combine_refuse(&b, 100000), -1);
    // Nothing was written.
    for (int i = 0; i < 4; i++) EXPECT_EQ(acc[i], i + 1);
    free_type(vec);
}

TEST_F(RdmaCombine, OnlyShortContributionsOfRdmaPeersWithTheSettingOn) {
    const int saved_flag = qvmp_reduce_op_flag;
    const int32_t saved_short = qvmp_rdma_globals.shortsize;
    qvmp_rdma_globals.shortsize = 1024;
    const qvmp_shm_settings saved_shm = qvmp_shmset;
    qvmp_proc *procs[5] = {qvmp::fixture::make_proc(0, QVMP_METHOD_SHM),
                           qvmp::fixture::make_proc(1, QVMP_METHOD_RDMA),
                           qvmp::fixture::make_proc(2, QVMP_METHOD_TCP),
                           qvmp::fixture::make_proc(3, QVMP_METHOD_RDMA),
                           qvmp::fixture::make_proc(0, QVMP_METHOD_RDMA)};
    procs[3]->flags |= QVMP_PROC_SAMEHOST; // an RDMA peer of this host
    qvmp_world other{};
    qvmp_world *const own_world = procs[0]->world;
    for (int i = 1; i < 4; i++) procs[i]->world = own_world;
    procs[4]->world = &other; // a process of another job, connected later
    qvmp_comm *comm = qvmp::fixture::make_comm(5, 0, 5, procs);
    MPI_Datatype vec = MPI_DATATYPE_NULL;
    ASSERT_EQ(TMPI_Type_vector(2, 1, 2, MPI_INT, &vec), 0);
    ASSERT_EQ(TMPI_Type_commit(&vec), 0);
    qvmp_op noncommutative{-1, 0, nullptr};
    qvmp_op fortran{-1, QVMP_OP_COMMUTE | QVMP_OP_FORTRAN, nullptr};
    struct Row {
        const char *what;
        int flag, single_copy, peer;
        long bytes;
        MPI_Datatype type;
        MPI_Op op;
        int want;
    } rows[] = {
        {"RDMA peer, short", 1, 1, 1, 1024, MPI_DOUBLE, MPI_SUM, 1},
        {"setting off", 0, 1, 1, 8, MPI_DOUBLE, MPI_SUM, 0},
        {"above the short size", 1, 1, 1, 1025, MPI_DOUBLE, MPI_SUM, 0},
        {"shared-memory peer", 1, 1, 0, 8, MPI_DOUBLE, MPI_SUM, 0},
        {"TCP peer", 1, 1, 2, 8, MPI_DOUBLE, MPI_SUM, 0},
        {"peer outside", 1, 1, 5, 8, MPI_DOUBLE, MPI_SUM, 0},
        {"RDMA peer of another job", 1, 1, 4, 8, MPI_DOUBLE, MPI_SUM, 0},
        {"negative peer", 1, 1, -1, 8, MPI_DOUBLE, MPI_SUM, 0},
        {"not contiguous", 1, 1, 1, 8, vec, MPI_SUM, 0},
        {"not commutative", 1, 1, 1, 8, MPI_DOUBLE, &noncommutative, 0},
        {"Fortran operator", 1, 1, 1, 8, MPI_DOUBLE, &fortran, 0},
        {"same host, at the single-copy threshold", 1, 1, 3, 512, MPI_DOUBLE, MPI_SUM, 1},
        {"same host, above it: read by single copy", 1, 1, 3, 520, MPI_DOUBLE, MPI_SUM, 0},
        {"same host, single copy off", 1, 0, 3, 1024, MPI_DOUBLE, MPI_SUM, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        qvmp_reduce_op_flag = row.flag;
        qvmp_shmset.p2p = row.single_copy;
        qvmp_shmset.p2p_threshold = 512;
        EXPECT_EQ(qvmp_rdma_may_combine(comm, row.peer, row.bytes, row.type, row.op), row.want);
    }
    qvmp_reduce_op_flag = saved_flag;
    qvmp_rdma_globals.shortsize = saved_short;
    qvmp_shmset = saved_shm;
    free_type(vec);
    qvmp::fixture::free_comm(comm);
    procs[4]->world = own_world;
    for (qvmp_proc *p : procs) qvmp::fixture::free_proc(p);
}

} // namespace
