// A job of n processes as the communicator tests see it: the predefined keys,
// operators, datatypes and communicators made as MPI_Init makes them, errors returned
// instead of fatal, and everything released again afterwards.  The process
// table is in-process: one job whose processes each sit alone on a host of
// their own (10.0.0.1, 10.0.0.2, ...), reached over TCP except the caller
// itself, so that setting up a communicator sends no message.
#pragma once
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/f2c.h"
#include "qvmp/flags.h"
#include "qvmp/group.h"
#include "qvmp/op.h"
#include "qvmp/startup/proc.h"
#include "qvmp/routines.h"
#include "qvmp/shm.h"
#include "qvmp/state.h"
#include "qvmp/startup/world.h"

#include <gtest/gtest.h>
#include <vector>

namespace commtest {

// The reason and class of a code the error road composed.
inline int bare(int rc) { return rc & 0x3fff; }

constexpr int kMaxFakeProcs = 64;

inline qvmp_world &fake_world() {
    static qvmp_world w;
    return w;
}

inline qvmp_proc *fake_proc(int i) {
    static qvmp_proc table[kMaxFakeProcs];
    return &table[i];
}

// Fills entry i of the fake table as seen from process myrank.
inline void fake_fill(int i, int myrank) {
    qvmp_proc *p = fake_proc(i);
    *p = qvmp_proc{};
    p->world = &fake_world();
    p->rank = i;
    p->hostid = p->shmdomain = i;
    p->addr[10] = p->addr[11] = 0xff;
    p->addr[12] = 10;
    p->addr[15] = static_cast<unsigned char>(i + 1);
    p->sock = -1;
    p->method = i == myrank ? QVMP_METHOD_SHM : QVMP_METHOD_TCP;
}

// The caller's shared slice: the flag blocks of the collective set-up come
// from the heap at its end.
constexpr size_t kFakeSlice = 1 << 18;
inline unsigned char *fake_slice() {
    alignas(4096) static unsigned char slice[kFakeSlice];
    return slice;
}

// A control record with the words the communicator set-up reads.
inline void *fake_ctl() {
    alignas(8) static unsigned char hdr[qvmp::ctl::HEADER_SIZE];
    qvmp::ctl::put32(hdr, qvmp::ctl::TAG_UB, int32_t(qvmp::ctl::TAG_UB_VALUE));
    qvmp::ctl::put32(hdr, qvmp::ctl::IO_DESIG, -1);
    return hdr;
}

struct Job {
    int saved_init = qvmp_has_been_initialized;
    int saved_check = qvmp_checkerr;
    int saved_cwid = qvmp_mycwid;
    void *saved_ctl = qvmp_shmem.ctl;
    qvmp_proc *saved_myproc = qvmp_myproc;
    qvmp_shregion_t saved_heap = qvmp_shregion;
    uint32_t saved_slice_size = qvmp_launch.slice_size;
    std::vector<qvmp_proc *> procs;

    explicit Job(int n = 1, int myrank = 0) {
        qvmp_has_been_initialized = 1;
        qvmp_checkerr = 0;
        qvmp_mycwid = 0; // a job started by the launcher, not a spawned one
        qvmp_shmem.ctl = fake_ctl();
        fake_world() = qvmp_world{};
        fake_world().nprocs = n;
        for (int i = 0; i < n; i++) {
            fake_fill(i, myrank);
            procs.push_back(fake_proc(i));
        }
        qvmp_myproc = fake_proc(myrank);
        qvmp_myproc->slice = fake_slice();
        qvmp_launch.slice_size = kFakeSlice;
        qvmp_shregion = qvmp_shregion_t{};
        EXPECT_EQ(qvmp_shmalloc_init(fake_slice() + kFakeSlice / 2, kFakeSlice / 2), 0);
        EXPECT_EQ(qvmp_init_predef_keys(), 0);
        qvmp_errors_are_fatal.fidx = qvmp_errors_return.fidx = -1; // filled in place
        EXPECT_EQ(qvmp_init_predef_ops(), 0);
        // the datatype records stay filled afterwards: other suites of this
        // process rely on them
        EXPECT_EQ(qvmp_init_predef_types(), 0);
        qvmp_predef_job job{n, procs[0], myrank, n, 0};
        EXPECT_EQ(qvmp_init_predef_comms(&job), 0);
        qvmp_comm_world.errhandler = &qvmp_errors_return;
        qvmp_comm_self.errhandler = &qvmp_errors_return;
        qvmp_errors_return.refcount += 2;
        qvmp_errors_are_fatal.refcount -= 2;
    }

    ~Job() {
        qvmp_checkerr = 0;
        EXPECT_EQ(qvmp_finalize_predef_comms(), 0);
        qvmp_keytable_free();
        qvmp_f2c_finalize();
        qvmp_has_been_initialized = saved_init;
        qvmp_checkerr = saved_check;
        qvmp_mycwid = saved_cwid;
        qvmp_shmem.ctl = saved_ctl;
        qvmp_myproc = saved_myproc;
        qvmp_shregion = saved_heap;
        qvmp_launch.slice_size = saved_slice_size;
        qvmp_current_routine = -1;
    }
};

// Runs the body as the library's own nested work inside the routine `code`.
template <typename F> void inside_routine(int code, F body) {
    int saved = qvmp_current_routine;
    qvmp_current_routine = code;
    body();
    qvmp_current_routine = saved;
}

} // namespace commtest
