/* Messages past 4 GiB and a receive far shorter than its message.
 *
 * The sender's side is small whatever the message length: a block of
 * patterned bytes sent many times by a datatype of stride 0 (legal for a
 * send), with a short tail from the block's start.
 *
 *   huge   4 GiB and 4 GiB + 8 bytes, each sent with MPI_Send of one item of
 *          such a type and received with MPI_RecvL into one buffer: every
 *          byte arrives, the count is the whole length, and a short message
 *          behind it still arrives in order.
 *   trunc  INT_MAX doubles sent to a receive of 4 doubles: MPI_ERR_TRUNCATE
 *          in the return and the status, the 4 doubles are the message's
 *          first, nothing is written past them, the send returns, the
 *          receiver's peak resident size stays far below the message, and a
 *          short message behind it still arrives.
 *   trunc2g  the same with 2 GiB + 8 bytes, a length the RDMA devices carry
 *          (their limit is 4 GiB - 1; they refuse a longer send, naming its
 *          length).
 *
 * Where the machine lacks the memory for a mode, rank 0 says why and every
 * rank exits 77 (the row's skip code). */
#include "p2p_util.h"

#include <limits.h>
#include <stdint.h>
#include <sys/mman.h>

#define BLOCK 65536L
#define GIB (1024L * 1024 * 1024)

static unsigned char block[BLOCK];

static void fill_block(void) {
    uint32_t x = 12345;
    for (long i = 0; i < BLOCK; i++) {
        x = x * 1103515245u + 12345u;
        block[i] = (unsigned char)(x >> 16);
    }
}

/* One item of len bytes: the block len / BLOCK times, then the block's
 * first len % BLOCK bytes.  len must be at least one block. */
static MPI_Datatype repeat_type(long len) {
    MPI_Datatype rep, whole;
    long nblocks = len / BLOCK;
    CHECK(nblocks >= 1 && nblocks <= INT_MAX);
    OK(MPI_Type_create_hvector((int)nblocks, (int)BLOCK, 0, MPI_BYTE, &rep));
    int lens[2] = {1, (int)(len % BLOCK)};
    MPI_Aint disps[2] = {0, 0};
    MPI_Datatype types[2] = {rep, MPI_BYTE};
    OK(MPI_Type_create_struct(2, lens, disps, types, &whole));
    OK(MPI_Type_commit(&whole));
    OK(MPI_Type_free(&rep));
    return whole;
}

static long kib_field(const char *file, const char *name) {
    FILE *f = fopen(file, "r");
    CHECK(f != NULL);
    char line[256];
    long v = -1;
    size_t n = strlen(name);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, n) == 0 && line[n] == ':') v = atol(line + n + 1);
    fclose(f);
    return v;
}

/* 77 on every rank when the machine has less than need bytes free. */
static void need_memory(long need, const char *what) {
    long avail = kib_field("/proc/meminfo", "MemAvailable") * 1024;
    int skip = avail >= 0 && avail < need;
    OK(MPI_Bcast(&skip, 1, MPI_INT, 0, MPI_COMM_WORLD));
    if (!skip) return;
    if (p2p_rank == 0)
        printf("skipped: %s needs %ld MiB free, the machine has %ld MiB available\n", what, need >> 20,
               avail >> 20);
    MPI_Finalize();
    exit(77);
}

/* A short message that must arrive intact behind a big one. */
static void after(int rank, int tag) {
    int v = -1;
    if (rank == 0) {
        v = tag * 3 + 1;
        OK(MPI_Send(&v, 1, MPI_INT, 1, tag, MPI_COMM_WORLD));
    } else if (rank == 1) {
        OK(MPI_Recv(&v, 1, MPI_INT, 0, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        CHECK(v == tag * 3 + 1);
    }
}

static void huge(int rank) {
    static const long lens[] = {4 * GIB, 4 * GIB + 8};
    const long most = 4 * GIB + 8;
    /* The receiver's buffer, and as much again for a sender that packs. */
    need_memory(2 * most + GIB, "a 4 GiB message");
    unsigned char *buf = NULL;
    if (rank == 1) {
        /* Touching 4 GiB page by page for the first time is most of this
         * row's time on a virtual machine: huge pages, where the kernel
         * gives them, take a fraction of the faults. */
        void *m = mmap(NULL, (size_t)most, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK(m != MAP_FAILED);
        (void)madvise(m, (size_t)most, MADV_HUGEPAGE);
        buf = m;
    }
    for (int k = 0; k < 2; k++) {
        long len = lens[k];
        int tag = 10 + k;
        if (rank == 0) {
            MPI_Datatype t = repeat_type(len);
            OK(MPI_Send(block, 1, t, 1, tag, MPI_COMM_WORLD));
            OK(MPI_Type_free(&t));
        } else if (rank == 1) {
            memset(buf, 0, (size_t)len);
            MPI_Status st;
            long count = -1;
            OK(MPI_RecvL(buf, len, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &st));
            OK(MPI_Get_countL(&st, MPI_BYTE, &count));
            CHECK(count == len);
            CHECK(st.MPI_SOURCE == 0 && st.MPI_TAG == tag);
            for (long off = 0; off < len; off += BLOCK) {
                long n = len - off < BLOCK ? len - off : BLOCK;
                if (memcmp(buf + off, block, (size_t)n) != 0) {
                    fprintf(stderr, "rank 1: %ld-byte message differs in bytes %ld..%ld\n", len, off,
                            off + n - 1);
                    exit(1);
                }
            }
        }
        after(rank, 20 + k);
    }
    if (buf) munmap(buf, (size_t)most);
    if (rank == 1) printf("rank 1: 4 GiB messages intact\n");
}

static void trunc_huge(int rank, long len) {
    /* The message must not be held: a receiver that did would need it all.
     * A sender may pack it (the RDMA devices do). */
    need_memory(len <= 4 * GIB ? len + GIB : GIB, "the truncated receive");
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    if (rank == 0) {
        MPI_Datatype t = repeat_type(len);
        OK(MPI_Send(block, 1, t, 1, 30, MPI_COMM_WORLD));
        OK(MPI_Type_free(&t));
    } else if (rank == 1) {
        double in[4 + 8];
        memset(in, 0xee, sizeof in);
        MPI_Status st;
        int rc = MPI_Recv(in, 4, MPI_DOUBLE, 0, 30, MPI_COMM_WORLD, &st);
        CHECK(p2p_class(rc) == MPI_ERR_TRUNCATE);
        CHECK(st.MPI_ERROR == MPI_ERR_TRUNCATE);
        CHECK(st.MPI_SOURCE == 0 && st.MPI_TAG == 30);
        CHECK(memcmp(in, block, 4 * sizeof(double)) == 0);
        for (size_t i = 4 * sizeof(double); i < sizeof in; i++) CHECK(((unsigned char *)in)[i] == 0xee);
        long hwm = kib_field("/proc/self/status", "VmHWM") * 1024;
        CHECK(hwm > 0);
        if (hwm > len / 16) {
            fprintf(stderr, "rank 1: peak resident size %ld MiB for a %ld MiB message\n", hwm >> 20,
                    len >> 20);
            exit(1);
        }
    }
    after(rank, 31);
    if (rank == 1) printf("rank 1: truncated receive ok\n");
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size == 2 && argc == 2);
    fill_block();
    if (strcmp(argv[1], "huge") == 0) huge(rank);
    else if (strcmp(argv[1], "trunc") == 0) trunc_huge(rank, (long)INT_MAX * (long)sizeof(double));
    else if (strcmp(argv[1], "trunc2g") == 0) trunc_huge(rank, 2 * GIB + 8);
    else CHECK(!"mode is huge, trunc or trunc2g");
    OK(MPI_Finalize());
    return 0;
}
