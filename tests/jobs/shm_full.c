/* /dev/shm full after the start: rank 0 takes all its room with a file of its
 * own once every rank's MPI_Init has returned, then the ranks talk through
 * shared memory (MPI_ERRORS_RETURN).  A mailbox, a fragment or a handshake
 * page that no one touched before needs room at its first touch, a read as
 * much as a write: the job must either run to its end or end with the "no
 * room in /dev/shm" line of the process that could not back a page, never
 * with a SIGBUS.
 *
 *   shm_full ring MINKIB MAXKIB  MPI_Sendrecv round the ring of every size
 *                                from MINKIB to MAXKIB KiB (doubling)
 *   shm_full barrier             MPI_Barrier, then MPI_Finalize
 *   shm_full stream              short messages to the next rank, many at a
 *                                time (past the mailbox's fast slot into its
 *                                ring)
 *
 * Prints "shm_full MODE ok" from rank 0 when the job ran to its end. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int rank, size, failures;

#define CHECK(c, ...)                                                                              \
    do {                                                                                           \
        if (!(c)) {                                                                                \
            fprintf(stderr, "shm_full: rank %d: ", rank);                                          \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static unsigned long long shm_bytes(int total) {
    struct statvfs fs;
    if (statvfs("/dev/shm", &fs) != 0) return 0;
    return (unsigned long long)(total ? fs.f_blocks : fs.f_bavail) * fs.f_frsize;
}

/* The empty file by which rank r tells that its MPI_Init has returned
 * (empty files in /dev/shm take no pages of it). */
static void ready_name(char *buf, size_t len, int r) {
    const char *job = getenv("MPI_JOBID");
    snprintf(buf, len, "/dev/shm/shm_full-%s-%d", job ? job : "", r);
}

/* Once every rank's MPI_Init has returned, rank 0 fills /dev/shm (whole
 * MiB, then smaller pieces down to a page); the others wait until it is
 * full.  They meet through files and the free room alone, so that no shared
 * page of the job is touched in between. */
static void fill(void) {
    char path[128];
    ready_name(path, sizeof path, rank);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    CHECK(fd >= 0, "cannot create %s", path);
    if (fd >= 0) close(fd);
    if (rank != 0) {
        while (shm_bytes(0) >= 64 * 1024) usleep(1000);
        return;
    }
    for (int r = 0; r < size; r++) {
        ready_name(path, sizeof path, r);
        while (access(path, F_OK) != 0) usleep(1000);
        unlink(path);
    }
    snprintf(path, sizeof path, "/dev/shm/shm_full-fill-%d", (int)getpid());
    fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    CHECK(fd >= 0, "cannot create %s", path);
    if (fd < 0) return;
    unlink(path); /* the room stays taken while the file is open */
    off_t at = 0;
    for (off_t chunk = 1 << 20; chunk >= 4096; chunk /= 16)
        while (posix_fallocate(fd, at, chunk) == 0) at += chunk;
    CHECK(shm_bytes(0) < 64 * 1024, "/dev/shm still has %llu bytes free", shm_bytes(0));
}

static unsigned char mark(int r, long i) { return (unsigned char)(r * 29 + i * 13 + 5); }

static void ring(size_t minkib, size_t maxkib) {
    const int next = (rank + 1) % size, prev = (rank + size - 1) % size;
    unsigned char *out = malloc(maxkib << 10), *in = malloc(maxkib << 10);
    if (!out || !in) {
        CHECK(0, "malloc");
        return;
    }
    for (size_t kib = minkib; kib <= maxkib; kib *= 2) {
        const size_t n = kib << 10;
        for (size_t i = 0; i < n; i++) out[i] = mark(rank + (int)kib, (long)i);
        memset(in, 0, n);
        int rc = MPI_Sendrecv(out, (int)n, MPI_BYTE, next, 3, in, (int)n, MPI_BYTE, prev, 3, MPI_COMM_WORLD,
                              MPI_STATUS_IGNORE);
        CHECK(rc == MPI_SUCCESS, "MPI_Sendrecv of %zu KiB: code %d", kib, rc);
        size_t bad = n;
        for (size_t i = 0; rc == MPI_SUCCESS && i < n && bad == n; i++)
            if (in[i] != mark(prev + (int)kib, (long)i)) bad = i;
        CHECK(bad == n, "%zu KiB: byte %zu differs", kib, bad);
    }
    free(out);
    free(in);
}

/* Every rank sends N short messages to the next at once and receives as
 * many from the one before. */
static void stream(void) {
    enum { N = 256, LEN = 512 };
    const int next = (rank + 1) % size, prev = (rank + size - 1) % size;
    static unsigned char out[N][LEN], in[N][LEN];
    MPI_Request rq[2 * N];
    for (int k = 0; k < N; k++) {
        for (int i = 0; i < LEN; i++) out[k][i] = mark(rank + k, i);
        CHECK(MPI_Isend(out[k], LEN, MPI_BYTE, next, k, MPI_COMM_WORLD, &rq[k]) == MPI_SUCCESS, "MPI_Isend %d", k);
    }
    for (int k = 0; k < N; k++)
        CHECK(MPI_Irecv(in[k], LEN, MPI_BYTE, prev, k, MPI_COMM_WORLD, &rq[N + k]) == MPI_SUCCESS, "MPI_Irecv %d", k);
    CHECK(MPI_Waitall(2 * N, rq, MPI_STATUSES_IGNORE) == MPI_SUCCESS, "MPI_Waitall");
    for (int k = 0; k < N; k++)
        for (int i = 0; i < LEN; i++)
            if (in[k][i] != mark(prev + k, i)) {
                CHECK(0, "message %d: byte %d differs", k, i);
                break;
            }
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    const char *mode = argc > 1 ? argv[1] : "";
    /* Only a /dev/shm of the job's own is filled (small_shm.sh). */
    if (shm_bytes(1) > (256ull << 20)) {
        if (rank == 0) fprintf(stderr, "shm_full: /dev/shm is not a small one of the job's own\n");
        MPI_Finalize();
        return 77;
    }
    fill();
    const long lo = argc > 3 ? atol(argv[2]) : 0, hi = argc > 3 ? atol(argv[3]) : 0;
    if (!strcmp(mode, "ring") && lo > 0 && hi >= lo && hi <= (1 << 20)) {
        ring((size_t)lo, (size_t)hi);
    } else if (!strcmp(mode, "barrier")) {
        CHECK(MPI_Barrier(MPI_COMM_WORLD) == MPI_SUCCESS, "MPI_Barrier");
    } else if (!strcmp(mode, "stream")) {
        stream();
    } else {
        CHECK(0, "usage: shm_full ring MINKIB MAXKIB | barrier | stream");
    }
    MPI_Finalize();
    if (rank == 0 && failures == 0) printf("shm_full %s ok\n", mode);
    return failures ? 1 : 0;
}
