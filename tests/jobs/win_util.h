/* Helpers of the one-sided job tests: the job's rank and size, and a check
 * that names the rank and ends the job on a wrong result. */
#ifndef WIN_UTIL_H
#define WIN_UTIL_H
#include <mpi.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int rank, size;

/* Prints "rank R: " and the message, then aborts the job. */
__attribute__((format(printf, 1, 2))) static inline void win_fail(const char *fmt, ...) {
    va_list ap;
    fprintf(stderr, "rank %d: ", rank);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
}

#define CHECK(cond, ...)                                                   \
    do {                                                                   \
        if (!(cond)) win_fail(__VA_ARGS__);                                \
    } while (0)

#endif
