// What the job tests of the collective algorithms share: the rank and size,
// the failure count, and a way to run an algorithm as the outermost routine,
// claimed the way a collective entry claims it.
#pragma once
#include "mpi.h"
#include "qvmp/mt.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"

#include <cstdio>
#include <cstdlib>

namespace {

int rank_, size_;
MPI_Comm world = MPI_COMM_WORLD;
int failures = 0;

void fail(const char *what, long i, long got, long want) {
    if (failures++ < 10)
        std::fprintf(stderr, "rank %d: %s: element %ld is %ld, expected %ld\n", rank_, what, i,
                     got, want);
}

void check_rc(const char *what, int rc) {
    if (rc != 0) {
        std::fprintf(stderr, "rank %d: %s returned %d\n", rank_, what, rc);
        std::exit(2);
    }
}

// Runs f as the outermost routine code, as a collective entry would.
template <typename F> int as_routine(int code, F f) {
    int token = -1;
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) {
        token = qvmp_mt_enter(code);
    } else {
        qvmp_current_routine = code;
    }
    int rc = f();
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE)
        qvmp_mt_leave(token);
    else
        qvmp_current_routine = -1;
    return rc;
}

// A value that depends on who sent it, to whom, and where.
int val(int from, int to, long i) { return from * 100003 + to * 1009 + int(i % 997); }

} // namespace
