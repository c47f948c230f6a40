/* Where the ranks' slices live, and traffic over them.  Every rank finds the
 * mapping that holds its MPI_Alloc_mem memory (the shared heap at the end of
 * its slice) in /proc/self/maps: the job's control segment (named by
 * MPI_PROC), or a segment of the rank's own.  Rank 0 also counts the job's
 * segments still named in /dev/shm (mpirun removes the control segment's
 * name once every rank has mapped it).  Then a ring of messages of every size class, a
 * broadcast, an allreduce and an alltoall, and a window over the heaps with
 * put, get and accumulate, all checked.  Rank 0 prints
 *   "rank 0 of N: S segments, H heaps in own segments, traffic ok"  */
#include <mpi.h>
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int rank, size, bad;

#define CHECK(cond, ...)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "rank %d: ", rank);                            \
            fprintf(stderr, __VA_ARGS__);                                  \
            fputc('\n', stderr);                                           \
            bad++;                                                         \
        }                                                                  \
    } while (0)

static int ctl_segid = -1; /* from MPI_PROC, which MPI_Init takes away */

/* 1 when addr lies in a segment of this job other than the control segment,
 * 0 when it lies in the control segment, -1 otherwise. */
static int in_own_segment(const void *addr) {
    const char *job = getenv("MPI_JOBID");
    if (!job || ctl_segid < 0) return -1;
    char ctl[600], prefix[512], line[1024];
    snprintf(prefix, sizeof prefix, "/dev/shm/%s_shmkey_", job);
    snprintf(ctl, sizeof ctl, "%s%d", prefix, ctl_segid);
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f) return -1;
    int where = -1;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        int off = 0;
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &off) < 2 || off == 0) continue;
        if ((uintptr_t)addr < lo || (uintptr_t)addr >= hi) continue;
        char *path = line + off;
        path[strcspn(path, " \n")] = '\0';
        if (strcmp(path, ctl) == 0) where = 0;
        else if (strncmp(path, prefix, strlen(prefix)) == 0) where = 1;
        break;
    }
    fclose(f);
    return where;
}

/* Segments in /dev/shm named after the job with a number. */
static int count_segments(void) {
    const char *job = getenv("MPI_JOBID");
    char prefix[512];
    snprintf(prefix, sizeof prefix, "%s_shmkey_", job ? job : "");
    DIR *d = opendir("/dev/shm");
    int n = 0;
    if (!d) return -1;
    for (struct dirent *e; (e = readdir(d));) {
        const char *rest = e->d_name + strlen(prefix);
        if (strncmp(e->d_name, prefix, strlen(prefix)) == 0 && *rest && strspn(rest, "0123456789") == strlen(rest))
            n++;
    }
    closedir(d);
    return n;
}

static unsigned char pattern(int from, long i) { return (unsigned char)(from * 29 + i * 11); }

static void ring(void) {
    static const long sizes[] = {0, 1, 1024, 1025, 16257, 65536, 1L << 20};
    const int right = (rank + 1) % size, left = (rank + size - 1) % size;
    unsigned char *sbuf = malloc(1L << 20), *rbuf = malloc((1L << 20) + 1);
    for (size_t s = 0; s < sizeof sizes / sizeof sizes[0]; s++) {
        const long n = sizes[s];
        for (long i = 0; i < n; i++) sbuf[i] = pattern(rank, i);
        memset(rbuf, 0xee, n + 1);
        MPI_Status st;
        int count = -1;
        MPI_Sendrecv(sbuf, (int)n, MPI_BYTE, right, 5, rbuf, (int)n + 1, MPI_BYTE, left, 5, MPI_COMM_WORLD, &st);
        MPI_Get_count(&st, MPI_BYTE, &count);
        CHECK(count == n, "ring size %ld: count %d", n, count);
        for (long i = 0; i < n; i++)
            if (rbuf[i] != pattern(left, i)) {
                CHECK(0, "ring size %ld: byte %ld wrong", n, i);
                break;
            }
        CHECK(rbuf[n] == 0xee, "ring size %ld: written past the message", n);
    }
    free(sbuf);
    free(rbuf);
}

static void collectives(void) {
    enum { N = 5000 };
    int *v = malloc(sizeof(int) * N), *sum = malloc(sizeof(int) * N);
    for (int i = 0; i < N; i++) v[i] = rank == 1 % size ? i * 3 : -1;
    MPI_Bcast(v, N, MPI_INT, 1 % size, MPI_COMM_WORLD);
    for (int i = 0; i < N; i++)
        if (v[i] != i * 3) {
            CHECK(0, "bcast element %d: %d", i, v[i]);
            break;
        }
    for (int i = 0; i < N; i++) v[i] = rank + i;
    MPI_Allreduce(v, sum, N, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    for (int i = 0; i < N; i++)
        if (sum[i] != size * (size - 1) / 2 + size * i) {
            CHECK(0, "allreduce element %d: %d", i, sum[i]);
            break;
        }
    int *out = malloc(sizeof(int) * 100 * size), *in = malloc(sizeof(int) * 100 * size);
    for (int p = 0; p < size; p++)
        for (int k = 0; k < 100; k++) out[p * 100 + k] = rank * 1000000 + p * 1000 + k;
    MPI_Alltoall(out, 100, MPI_INT, in, 100, MPI_INT, MPI_COMM_WORLD);
    for (int p = 0; p < size; p++)
        for (int k = 0; k < 100; k++)
            if (in[p * 100 + k] != p * 1000000 + rank * 1000 + k) {
                CHECK(0, "alltoall from %d element %d: %d", p, k, in[p * 100 + k]);
                p = size;
                break;
            }
    free(v);
    free(sum);
    free(out);
    free(in);
}

/* A window over the heaps: put into the right neighbour, get from the left,
 * everyone accumulates into rank 0. */
static void window(int *mem) {
    enum { N = 256 };
    MPI_Win win;
    for (int i = 0; i < 3 * N; i++) mem[i] = -1;
    MPI_Win_create(mem, 3 * N * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &win);
    int put[N], got[N], one[N];
    for (int i = 0; i < N; i++) {
        put[i] = rank * 10000 + i;
        one[i] = rank + 1;
        mem[2 * N + i] = 0;
    }
    const int right = (rank + 1) % size, left = (rank + size - 1) % size;
    MPI_Win_fence(0, win);
    for (int i = 0; i < N; i++) mem[N + i] = rank * 7 + i;
    MPI_Win_fence(0, win);
    MPI_Put(put, N, MPI_INT, right, 0, N, MPI_INT, win);
    MPI_Get(got, N, MPI_INT, left, N, N, MPI_INT, win);
    MPI_Accumulate(one, N, MPI_INT, 0, 2 * N, N, MPI_INT, MPI_SUM, win);
    MPI_Win_fence(0, win);
    for (int i = 0; i < N; i++) {
        if (mem[i] != left * 10000 + i) {
            CHECK(0, "put element %d: %d", i, mem[i]);
            break;
        }
        if (got[i] != left * 7 + i) {
            CHECK(0, "get element %d: %d", i, got[i]);
            break;
        }
        if (rank == 0 && mem[2 * N + i] != size * (size + 1) / 2) {
            CHECK(0, "accumulate element %d: %d", i, mem[2 * N + i]);
            break;
        }
    }
    MPI_Win_free(&win);
}

int main(int argc, char **argv) {
    if (getenv("MPI_PROC")) ctl_segid = atoi(getenv("MPI_PROC"));
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int *mem = NULL;
    CHECK(MPI_Alloc_mem(3 * 256 * sizeof(int), MPI_INFO_NULL, &mem) == MPI_SUCCESS, "alloc_mem");
    const int own = mem ? in_own_segment(mem) : -1;
    CHECK(own >= 0, "the heap lies in no segment of the job");
    int owns = 0;
    MPI_Reduce(&own, &owns, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
    const int nseg = rank == 0 ? count_segments() : 0;
    /* Every rank has looked before any rank may end. */
    MPI_Barrier(MPI_COMM_WORLD);
    ring();
    collectives();
    if (mem) window(mem);
    MPI_Free_mem(mem);
    int errs = 0;
    MPI_Reduce(&bad, &errs, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
    if (rank == 0)
        printf("rank 0 of %d: %d segments, %d heaps in own segments, traffic %s\n", size, nseg, owns,
               errs ? "FAILED" : "ok");
    MPI_Finalize();
    return bad ? 1 : 0;
}
