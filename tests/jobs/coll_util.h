/* Helpers of the collective job tests: checks that end the job with a
 * non-zero status naming the rank, line and case, and the value every rank
 * contributes at every position. */
#ifndef COLL_UTIL_H
#define COLL_UTIL_H
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int coll_rank = -1;
static const char *coll_case = "";

#define CHECK(cond)                                                                        \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "rank %d: %s:%d: [%s] check failed: %s\n", coll_rank, __FILE__, \
                    __LINE__, coll_case, #cond);                                           \
            fflush(stderr);                                                                \
            exit(1);                                                                       \
        }                                                                                  \
    } while (0)

#define OK(call)                                                                          \
    do {                                                                                  \
        int rc_ = (call);                                                                 \
        if (rc_ != MPI_SUCCESS) {                                                         \
            fprintf(stderr, "rank %d: %s:%d: [%s] %s returned %d\n", coll_rank, __FILE__, \
                    __LINE__, coll_case, #call, rc_);                                     \
            fflush(stderr);                                                               \
            exit(1);                                                                      \
        }                                                                                 \
    } while (0)

/* The error class of a call made while MPI_ERRORS_RETURN is in force. */
static inline int coll_class(int rc) {
    int cls = -1;
    if (rc == MPI_SUCCESS) return MPI_SUCCESS;
    MPI_Error_class(rc, &cls);
    return cls;
}

/* Rank r's value at position i: small, so that sums and products of a few
 * of them stay exact in every type. */
static inline int coll_val(int r, long i) { return (int)((r * 13 + i * 7 + 1) % 11) + 1; }

static inline void *coll_alloc(size_t n) {
    void *p = malloc(n ? n : 1);
    if (!p) {
        fprintf(stderr, "rank %d: out of memory\n", coll_rank);
        exit(1);
    }
    return p;
}
#endif
