// The check of the dynamic-process test programs: a failed condition is
// printed with its place and counted; the program exits non-zero at the end.
// Also the port file by which one job tells another its port name.
#pragma once
#include <mpi.h>
#include <stdio.h>
#include <unistd.h>

static int failures = 0;
#define CHECK(c, ...)                                                                              \
    do {                                                                                           \
        if (!(c)) {                                                                                \
            fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__);                                    \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fprintf(stderr, "\n");                                                                 \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

// Writes port to file whole: under a temporary name, then renamed.
static inline void dyn_publish_port(const char *file, const char *port) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", file);
    FILE *f = fopen(tmp, "w");
    fprintf(f, "%s\n", port);
    fclose(f);
    rename(tmp, file);
}

// Reads the port name that the other job published (waiting up to 60 s for
// the file); a job that never sees it ends with status 3.
static inline void dyn_read_port(const char *file, char *port) {
    FILE *f = NULL;
    for (int i = 0; i < 600 && !(f = fopen(file, "r")); i++) usleep(100000);
    CHECK(f != NULL, "no port file %s", file);
    if (!f) MPI_Abort(MPI_COMM_WORLD, 3);
    if (fscanf(f, "%255s", port) != 1) port[0] = 0;
    fclose(f);
}
