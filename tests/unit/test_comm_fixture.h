// A job of n processes as the communicator tests see it: the predefined keys,
// operators, datatypes and communicators made as MPI_Init makes them, errors returned
// instead of fatal, and everything released again afterwards.  Process
// entries belong to no world.
#pragma once
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/f2c.h"
#include "qvmp/flags.h"
#include "qvmp/group.h"
#include "qvmp/op.h"
#include "qvmp/proc.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"

#include <gtest/gtest.h>
#include <vector>

namespace commtest {

// The reason and class of a code the error road composed.
inline int bare(int rc) { return rc & 0x3fff; }

inline qvmp_proc *fake_proc(int i) {
    static qvmp_proc entries[16]{};
    entries[i].rank = i;
    return &entries[i];
}

struct Job {
    int saved_init = qvmp_has_been_initialized;
    int saved_check = qvmp_checkerr;
    int saved_cwid = qvmp_mycwid;
    std::vector<qvmp_proc *> procs;

    explicit Job(int n = 1, int myrank = 0) {
        qvmp_has_been_initialized = 1;
        qvmp_checkerr = 0;
        qvmp_mycwid = 0; // a job started by the launcher, not a spawned one
        for (int i = 0; i < n; i++) procs.push_back(fake_proc(i));
        EXPECT_EQ(init_predef_keys(), 0);
        qvmp_errors_are_fatal.fidx = qvmp_errors_return.fidx = -1; // filled in place
        EXPECT_EQ(init_predef_ops(), 0);
        // the datatype records stay filled afterwards: other suites of this
        // process rely on them
        EXPECT_EQ(init_predef_types(), 0);
        qvmp_predef_job job{n, procs[0], myrank, n, 0};
        EXPECT_EQ(init_predef_comms(&job), 0);
        qvmp_comm_world.errhandler = &qvmp_errors_return;
        qvmp_comm_self.errhandler = &qvmp_errors_return;
        qvmp_errors_return.refcount += 2;
        qvmp_errors_are_fatal.refcount -= 2;
    }

    ~Job() {
        qvmp_checkerr = 0;
        EXPECT_EQ(finalize_predef_comms(), 0);
        qvmp_keytable_free();
        qvmp_f2c_finalize();
        qvmp_has_been_initialized = saved_init;
        qvmp_checkerr = saved_check;
        qvmp_mycwid = saved_cwid;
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
