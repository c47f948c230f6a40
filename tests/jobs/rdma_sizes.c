/* Messages at sizes on both sides of every protocol switch of the RDMA
 * transport (the short size in the envelope slot, the RDMA-read threshold,
 * the long-fragment size; each given by MPI_RDMA_MSGSIZE or its default),
 * between pairs of ranks (0 with 1, 2 with 3, ...):
 *   - contiguous bytes with the receive posted first (expected) and after the
 *     message arrived (unexpected), standard and synchronous sends;
 *   - a strided datatype on the sending side into contiguous bytes, and
 *     contiguous bytes into a strided datatype on the receiving side;
 *   - a receive too short for the message: MPI_ERR_TRUNCATE, with the
 *     receive's bytes filled and nothing written past them.
 * Arguments: none, or "quick" for the sizes around the default switches only. */
#include "p2p_util.h"

enum { MAXSIZES = 64 };

static long sizes[MAXSIZES];
static int nsizes;

static void add_size(long n) {
    if (n < 0 || nsizes == MAXSIZES) return;
    for (int i = 0; i < nsizes; i++)
        if (sizes[i] == n) return;
    sizes[nsizes++] = n;
}

static void around(long s) {
    add_size(s - 1);
    add_size(s);
    add_size(s + 1);
}

/* Strided layout: blocks of 3 bytes every 5 bytes, so that n bytes of data
 * span a little more than 5n/3 bytes. */
static MPI_Datatype strided(long n, int *count) {
    MPI_Datatype vec;
    OK(MPI_Type_vector(1, 3, 5, MPI_BYTE, &vec)); /* one block: extent 3 */
    MPI_Datatype resized;
    OK(MPI_Type_create_resized(vec, 0, 5, &resized));
    OK(MPI_Type_free(&vec));
    OK(MPI_Type_commit(&resized));
    CHECK(n % 3 == 0);
    *count = (int)(n / 3);
    return resized;
}

static void spread(const unsigned char *flat, unsigned char *wide, long n) {
    for (long i = 0; i < n; i++) wide[(i / 3) * 5 + i % 3] = flat[i];
}

static int gathered_intact(const unsigned char *wide, long n, int seed) {
    for (long i = 0; i < n; i++)
        if (wide[(i / 3) * 5 + i % 3] != p2p_byte(i, seed)) {
            fprintf(stderr, "rank %d: strided byte %ld of %ld is wrong\n", p2p_rank, i, n);
            return 0;
        }
    return 1;
}

static void contiguous(int peer, int sender, long n, int seed, int sync, int expected) {
    int tag = 100 + seed;
    if (sender) {
        unsigned char *data = p2p_filled(n, seed);
        if (!expected) {
            if (sync) OK(MPI_Ssend(data, (int)n, MPI_BYTE, peer, tag, MPI_COMM_WORLD));
            else OK(MPI_Send(data, (int)n, MPI_BYTE, peer, tag, MPI_COMM_WORLD));
            p2p_signal(peer, 1);
        } else {
            p2p_await(peer, 2);
            if (sync) OK(MPI_Ssend(data, (int)n, MPI_BYTE, peer, tag, MPI_COMM_WORLD));
            else OK(MPI_Send(data, (int)n, MPI_BYTE, peer, tag, MPI_COMM_WORLD));
        }
        free(data);
    } else {
        unsigned char *buf = p2p_blank(n + 16);
        MPI_Status st;
        int count = -1;
        if (!expected) {
            /* A synchronous send completes only once matched: take it
             * without waiting for the signal first. */
            if (!sync) {
                int flag = 0;
                while (!flag) OK(MPI_Iprobe(peer, tag, MPI_COMM_WORLD, &flag, &st));
            }
            OK(MPI_Recv(buf, (int)n, MPI_BYTE, peer, tag, MPI_COMM_WORLD, &st));
            p2p_await(peer, 1);
        } else {
            MPI_Request rq;
            OK(MPI_Irecv(buf, (int)n, MPI_BYTE, peer, tag, MPI_COMM_WORLD, &rq));
            p2p_signal(peer, 2);
            OK(MPI_Wait(&rq, &st));
        }
        OK(MPI_Get_count(&st, MPI_BYTE, &count));
        CHECK(count == n && st.MPI_SOURCE == peer && st.MPI_TAG == tag);
        CHECK(p2p_intact(buf, n, seed));
        for (int i = 0; i < 16; i++) CHECK(buf[n + i] == 0xee);
        free(buf);
    }
}

static void derived(int peer, int sender, long n, int seed, int strided_side_sends) {
    int tag = 200 + seed, count = 0;
    long m = n - n % 3;
    MPI_Datatype t = strided(m, &count);
    long span = m / 3 * 5 + 5;
    if (sender) {
        unsigned char *flat = p2p_filled(m, seed);
        if (strided_side_sends) {
            unsigned char *wide = p2p_blank(span);
            spread(flat, wide, m);
            OK(MPI_Send(wide, count, t, peer, tag, MPI_COMM_WORLD));
            free(wide);
        } else {
            OK(MPI_Send(flat, (int)m, MPI_BYTE, peer, tag, MPI_COMM_WORLD));
        }
        free(flat);
    } else {
        MPI_Status st;
        int got = -1;
        if (strided_side_sends) {
            unsigned char *buf = p2p_blank(m + 1);
            OK(MPI_Recv(buf, (int)m, MPI_BYTE, peer, tag, MPI_COMM_WORLD, &st));
            CHECK(p2p_intact(buf, m, seed) && buf[m] == 0xee);
            free(buf);
        } else {
            unsigned char *wide = p2p_blank(span);
            OK(MPI_Recv(wide, count, t, peer, tag, MPI_COMM_WORLD, &st));
            CHECK(gathered_intact(wide, m, seed));
            for (long i = 0; i < m; i++)
                if (i % 3 == 2) CHECK(wide[(i / 3) * 5 + 3] == 0xee && wide[(i / 3) * 5 + 4] == 0xee);
            free(wide);
        }
        OK(MPI_Get_count(&st, MPI_BYTE, &got));
        CHECK(got == m);
    }
    OK(MPI_Type_free(&t));
}

static void truncated(int peer, int sender, long n, int seed) {
    int tag = 300 + seed;
    if (n < 2) return;
    if (sender) {
        unsigned char *data = p2p_filled(n, seed);
        int rc = MPI_Send(data, (int)n, MPI_BYTE, peer, tag, MPI_COMM_WORLD);
        CHECK(rc == MPI_SUCCESS || p2p_class(rc) == MPI_ERR_TRUNCATE);
        free(data);
    } else {
        long room = n / 2;
        unsigned char *buf = p2p_blank(n);
        MPI_Status st;
        int rc = MPI_Recv(buf, (int)room, MPI_BYTE, peer, tag, MPI_COMM_WORLD, &st);
        CHECK(p2p_class(rc) == MPI_ERR_TRUNCATE);
        for (long i = room; i < n; i++) CHECK(buf[i] == 0xee);
        free(buf);
    }
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    const int quick = argc > 1 && !strcmp(argv[1], "quick");

    long shortsize = 16384, readthreshold = 131072, fragsize = 1048576;
    const char *v = getenv("MPI_RDMA_MSGSIZE");
    if (v && *v) {
        long a = 0, b = 0, c = 0;
        if (sscanf(v, "%ld,%ld,%ld", &a, &b, &c) == 3) {
            shortsize = a;
            readthreshold = b;
            fragsize = c - c % 64;
        }
    }
    add_size(0);
    add_size(1);
    around(shortsize);
    around(16384);
    if (!quick) around(readthreshold);
    around(fragsize);
    add_size(3 * fragsize + 7);

    const int peer = rank ^ 1;
    if (peer < size) {
        const int sender = rank % 2 == 0;
        for (int i = 0; i < nsizes; i++) {
            long n = sizes[i];
            contiguous(peer, sender, n, i, 0, 0);
            contiguous(peer, sender, n, i, 0, 1);
            if (!quick || n <= shortsize + 1) contiguous(peer, sender, n, i, 1, 0);
            if (n >= 3) {
                derived(peer, sender, n, i, 1);
                derived(peer, sender, n, i, 0);
            }
            truncated(peer, sender, n, i);
        }
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("rdma sizes: %d sizes between %d ranks ok\n", nsizes, size);
    OK(MPI_Finalize());
    return 0;
}
