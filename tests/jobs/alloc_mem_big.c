/* Large MPI_Alloc_mem blocks from the shared heap.
 *
 *   use MIB [fits]  at start the heaps are untouched (the job's segment in
 *                   /dev/shm has pages for little more than its mailboxes);
 *                   every rank allocates MIB MiB in two halves, which get their
 *                   pages at allocation, sends one half round the ring into
 *                   the other and puts and gets 1 MiB through a window over
 *                   it.  With "fits" (and a /dev/shm of the job's own) the
 *                   whole segment, heaps included, must fit /dev/shm.
 *   cap MIB         MIB MiB is refused with MPI_ERR_NO_MEM (MPI_SHMEMSIZE
 *                   smaller), a quarter of it is not.
 *   room            rank 0 asks for more than /dev/shm has free: refused
 *                   with MPI_ERR_NO_MEM and the room is still there; a block
 *                   that fits is allocated and written; then none fits.
 *   area            /dev/shm fills up after the start (rank 0 takes its
 *                   room with a file of its own): the first all-to-all, which
 *                   would give the collective areas their pages, fails with
 *                   MPI_ERR_NO_MEM on every rank instead of a SIGBUS; once
 *                   the file is gone the next one works.
 */
#include <fcntl.h>
#include <mpi.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#define MIB ((MPI_Aint)1 << 20)

static int failures = 0;
#define CHECK(c, ...)                                                                              \
    do {                                                                                           \
        if (!(c)) {                                                                                \
            fprintf(stderr, "alloc_mem_big: " __VA_ARGS__);                                        \
            fputc('\n', stderr);                                                                   \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static int rank, size;

/* The job's control segment as this rank maps it (mpirun removes its name
 * once every rank has mapped it): its size, the bytes that have pages (which
 * mincore tells of a shared mapping, whoever wrote them), those of them in
 * the ranks' slices (from the page of header word 20 on) and the heap per
 * rank (header word 56). */
struct segstat {
    uint64_t size, used, slices_used, gen;
};
static int segment_stat(struct segstat *s) {
    const char *job = getenv("MPI_JOBID");
    char want[512], line[1024];
    snprintf(want, sizeof want, "/%s_shmkey_0", job ? job : "");
    FILE *f = fopen("/proc/self/maps", "r");
    unsigned long lo = 0, hi = 0;
    while (f && fgets(line, sizeof line, f))
        if (strstr(line, want) && sscanf(line, "%lx-%lx", &lo, &hi) == 2) break;
    if (f) fclose(f);
    if (hi <= lo) return -1;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE), n = (hi - lo + page - 1) / page;
    unsigned char *vec = malloc(n);
    if (!vec || mincore((void *)lo, hi - lo, vec) != 0) {
        free(vec);
        return -1;
    }
    uint32_t gen, first;
    memcpy(&gen, (const char *)lo + 56, 4);
    memcpy(&first, (const char *)lo + 20, 4);
    s->size = hi - lo;
    s->used = s->slices_used = 0;
    for (size_t i = 0; i < n; i++) {
        s->used += (vec[i] & 1) ? page : 0;
        s->slices_used += (vec[i] & 1) && i >= first ? page : 0;
    }
    free(vec);
    s->gen = gen;
    return 0;
}

/* Free bytes in /dev/shm, or with total its capacity. */
static uint64_t shm_bytes(int total) {
    struct statvfs fs;
    if (statvfs("/dev/shm", &fs) != 0) return 0;
    return (uint64_t)(total ? fs.f_blocks : fs.f_bavail) * fs.f_frsize;
}

static int alloc_class(MPI_Aint bytes, void *p) {
    int rc = MPI_Alloc_mem(bytes, MPI_INFO_NULL, p), cls = -1;
    MPI_Error_class(rc, &cls);
    return cls;
}

static unsigned char mark(int r, MPI_Aint i) { return (unsigned char)(r * 31 + i * 7 + 1); }

static void use(MPI_Aint mib, int fits) {
    struct segstat s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
        uint64_t room = shm_bytes(1);
        CHECK(segment_stat(&s0) == 0, "cannot find the job's segment among this rank's mappings");
        /* A rank's start-up writes the few mailbox pages its exchanges use
         * and three pages of its heap (the first header, the world's flag
         * block, the collective area's header): the area gets its pages at
         * its first use. */
        uint64_t heaps = s0.gen * (uint64_t)size, reserved = s0.size - heaps;
        CHECK(s0.used <= reserved + (uint64_t)size * (256u << 10),
              "%llu bytes of the segment have pages at start, %llu reserved and %d heaps of %llu",
              (unsigned long long)s0.used, (unsigned long long)reserved, size, (unsigned long long)s0.gen);
        CHECK(s0.slices_used <= (uint64_t)size * (48u << 10),
              "the slices of %d ranks have %llu KiB with pages at start", size,
              (unsigned long long)(s0.slices_used >> 10));
        CHECK(s0.gen >= (uint64_t)mib * MIB + MIB, "heap of %llu bytes per rank", (unsigned long long)s0.gen);
        if (fits)
            CHECK(s0.size <= room, "the segment of %llu bytes does not fit the %llu of /dev/shm",
                  (unsigned long long)s0.size, (unsigned long long)room);
        printf("alloc_mem_big: heap %llu MiB per rank, %llu KiB with pages at start\n",
               (unsigned long long)(s0.gen >> 20), (unsigned long long)(s0.used >> 10));
    }
    MPI_Barrier(MPI_COMM_WORLD);

    const MPI_Aint half = mib * MIB / 2;
    unsigned char *a = NULL, *b = NULL;
    CHECK(alloc_class(half, &a) == MPI_SUCCESS && a, "MPI_Alloc_mem of %ld bytes", (long)half);
    CHECK(alloc_class(half, &b) == MPI_SUCCESS && b, "MPI_Alloc_mem of %ld bytes", (long)half);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0 && segment_stat(&s1) == 0)
        CHECK(s1.used >= s0.used + (uint64_t)size * (uint64_t)(2 * half),
              "allocated blocks have no pages yet: %llu bytes before, %llu after",
              (unsigned long long)s0.used, (unsigned long long)s1.used);
    if (!a || !b) return;

    const int next = (rank + 1) % size, prev = (rank + size - 1) % size;
    for (MPI_Aint i = 0; i < half; i++) a[i] = mark(rank, i);
    MPI_Sendrecv(a, (int)half, MPI_BYTE, next, 1, b, (int)half, MPI_BYTE, prev, 1, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
    MPI_Aint bad = -1;
    for (MPI_Aint i = 0; i < half && bad < 0; i++)
        if (b[i] != mark(prev, i)) bad = i;
    CHECK(bad < 0, "received byte %ld differs", (long)bad);

    /* Put 1 MiB at the end of the next rank's block, get 1 MiB from its start. */
    MPI_Win win;
    CHECK(MPI_Win_create(b, half, 1, MPI_INFO_NULL, MPI_COMM_WORLD, &win) == MPI_SUCCESS, "window");
    for (MPI_Aint i = 0; i < MIB; i++) a[i] = mark(rank + 7, i);
    MPI_Win_fence(0, win);
    MPI_Put(a, (int)MIB, MPI_BYTE, next, half - MIB, (int)MIB, MPI_BYTE, win);
    MPI_Win_fence(0, win);
    MPI_Get(a + MIB, (int)MIB, MPI_BYTE, next, 0, (int)MIB, MPI_BYTE, win);
    MPI_Win_fence(0, win);
    for (MPI_Aint i = 0; i < MIB && bad < 0; i++)
        if (b[half - MIB + i] != mark(prev + 7, i)) bad = i;
    CHECK(bad < 0, "put byte %ld differs", (long)bad);
    for (MPI_Aint i = 0; i < MIB && bad < 0; i++)
        if (a[MIB + i] != mark(rank, i)) bad = i;
    CHECK(bad < 0, "got byte %ld differs", (long)bad);
    MPI_Win_free(&win);
    MPI_Free_mem(a);
    MPI_Free_mem(b);
}

static void cap(MPI_Aint mib) {
    void *p = &p;
    int cls = alloc_class(mib * MIB, &p);
    CHECK(cls == MPI_ERR_NO_MEM && p == &p, "%ld MiB past MPI_SHMEMSIZE gave class %d", (long)mib, cls);
    p = NULL;
    CHECK(alloc_class(mib * MIB / 4, &p) == MPI_SUCCESS && p, "%ld MiB", (long)mib / 4);
    if (p) {
        memset(p, 1, (size_t)(mib * MIB / 4));
        MPI_Free_mem(p);
    }
}

static void room(void) {
    if (rank != 0) return;
    const uint64_t before = shm_bytes(0);
    void *p = &p;
    int cls = alloc_class((MPI_Aint)before + 8 * MIB, &p);
    CHECK(cls == MPI_ERR_NO_MEM && p == &p, "%llu bytes past the room gave class %d",
          (unsigned long long)before + 8 * MIB, cls);
    const uint64_t after = shm_bytes(0);
    CHECK(after + MIB >= before, "a refused allocation kept the room: %llu free before, %llu after",
          (unsigned long long)before, (unsigned long long)after);
    const MPI_Aint fit = (MPI_Aint)after - 4 * MIB;
    p = NULL;
    CHECK(fit > 0 && alloc_class(fit, &p) == MPI_SUCCESS && p, "%ld bytes within the room", (long)fit);
    if (p) memset(p, 3, (size_t)fit);
    void *q = &q;
    cls = alloc_class(8 * MIB, &q);
    CHECK(cls == MPI_ERR_NO_MEM && q == &q, "8 MiB once the room is used gave class %d", cls);
    if (p && p != &p) MPI_Free_mem(p);
    printf("alloc_mem_big: %llu MiB free, refused past it\n", (unsigned long long)(before >> 20));
}

static int alltoall_class(int *out, int *in) {
    for (int i = 0; i < size; i++) out[i] = rank * 100 + i, in[i] = -1;
    int rc = MPI_Alltoall(out, 1, MPI_INT, in, 1, MPI_INT, MPI_COMM_WORLD), cls = -1;
    MPI_Error_class(rc, &cls);
    return cls;
}

/* /dev/shm full after the start: the first use of the collective areas
 * cannot give them their pages.  The members of a collective wait on one
 * another's areas and one that failed cannot tell the others, so the process
 * ends with the error (the row checks the launcher's report); the call must
 * not return, nor the process die of SIGBUS. */
static void area(void) {
    if (rank == 0) {
        char path[64];
        snprintf(path, sizeof path, "/dev/shm/vxmpi-area-fill-%d", (int)getpid());
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
        CHECK(fd >= 0, "cannot create %s", path);
        off_t at = 0;
        for (off_t chunk = MIB; fd >= 0 && chunk >= 4096; chunk /= 16)
            while (posix_fallocate(fd, at, chunk) == 0) at += chunk;
        CHECK(shm_bytes(0) < 64 * 1024, "%llu bytes of /dev/shm still free",
              (unsigned long long)shm_bytes(0));
    }
    int *out = malloc(2 * sizeof(int) * (size_t)size), *in = out + size;
    MPI_Barrier(MPI_COMM_WORLD);
    int cls = alltoall_class(out, in);
    CHECK(0, "an all-to-all whose areas /dev/shm cannot back returned (class %d)", cls);
    free(out);
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    const char *mode = argc > 1 ? argv[1] : "";
    const MPI_Aint mib = argc > 2 ? atol(argv[2]) : 0;
    if (!strcmp(mode, "use") && mib >= 4) use(mib, argc > 3 && !strcmp(argv[3], "fits"));
    else if (!strcmp(mode, "cap") && mib >= 4) cap(mib);
    else if (!strcmp(mode, "room")) room();
    else if (!strcmp(mode, "area")) area();
    else CHECK(0, "usage: alloc_mem_big use MIB [fits] | cap MIB | room | area");
    int all = 0;
    MPI_Allreduce(&failures, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Finalize();
    if (rank == 0 && all == 0) printf("alloc_mem_big %s ok\n", mode);
    return failures ? 1 : 0;
}
