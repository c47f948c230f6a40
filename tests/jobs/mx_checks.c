/* Point-to-point over the MX device: the device's start-up leaves MX_RCACHE
 * as the first argument says ("0" when the job did not set it); ping-pong at
 * sizes on both sides of the stand-in's eager limit, standard and
 * synchronous; many small messages left unreceived for a while;
 * MPI_ANY_SOURCE and MPI_ANY_TAG with the source and tag taken
 * from the message; a truncated receive of contiguous and of strided data
 * (only what fits is written, nothing past the buffer); probe; a cancelled
 * receive; and a collective over the same road. */
#include "p2p_util.h"

#define GUARD 64

static void ping_pong(int rank, long n, int tag, int sync) {
    unsigned char *out = p2p_filled(n, tag), *in = p2p_blank(n);
    MPI_Status st;
    if (rank == 0) {
        if (sync) OK(MPI_Ssend(out, (int)n, MPI_BYTE, 1, tag, MPI_COMM_WORLD));
        else OK(MPI_Send(out, (int)n, MPI_BYTE, 1, tag, MPI_COMM_WORLD));
        OK(MPI_Recv(in, (int)n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &st));
    } else if (rank == 1) {
        OK(MPI_Recv(in, (int)n, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &st));
        if (sync) OK(MPI_Ssend(in, (int)n, MPI_BYTE, 0, tag, MPI_COMM_WORLD));
        else OK(MPI_Send(in, (int)n, MPI_BYTE, 0, tag, MPI_COMM_WORLD));
    }
    if (rank < 2) {
        int count = -1;
        OK(MPI_Get_count(&st, MPI_BYTE, &count));
        CHECK(count == n && st.MPI_SOURCE == 1 - rank && st.MPI_TAG == tag);
        CHECK(p2p_intact(in, n, tag));
    }
    free(out);
    free(in);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));

    /* The device set MX_RCACHE before MX started, unless the job did. */
    const char *want = argc > 1 ? argv[1] : "0";
    const char *rc = getenv("MX_RCACHE");
    CHECK(rc != NULL && strcmp(rc, want) == 0);

    const long sizes[] = {0, 1, 256, 257, 1025, 70000, 1L << 20};
    for (int i = 0; i < 7; i++)
        for (int sync = 0; sync < 2; sync++) ping_pong(rank, sizes[i], 10 + i * 2 + sync, sync);

    /* Two thousand small messages wait unreceived while a later one of
     * another tag gets through; then they arrive in their order. */
    if (rank == 0) {
        enum { N = 2000 };
        static int v[N];
        static MPI_Request r[N];
        for (int i = 0; i < N; i++) {
            v[i] = i;
            OK(MPI_Isend(&v[i], 1, MPI_INT, 1, 3, MPI_COMM_WORLD, &r[i]));
        }
        OK(MPI_Send(NULL, 0, MPI_INT, 1, 4, MPI_COMM_WORLD));
        OK(MPI_Waitall(N, r, MPI_STATUSES_IGNORE));
    } else if (rank == 1) {
        OK(MPI_Recv(NULL, 0, MPI_INT, 0, 4, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        for (int i = 0; i < 2000; i++) {
            int x = -1;
            OK(MPI_Recv(&x, 1, MPI_INT, 0, 3, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
            CHECK(x == i);
        }
    }

    /* Every other rank sends to 0; 0 takes them with both wildcards. */
    if (rank == 0) {
        int seen[64] = {0};
        for (int k = 1; k < size; k++) {
            int v[2] = {-1, -1};
            MPI_Status st;
            OK(MPI_Recv(v, 2, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
            CHECK(st.MPI_SOURCE == v[0] && st.MPI_TAG == 1000 + v[0] && v[1] == v[0] * 3);
            CHECK(v[0] > 0 && v[0] < size && v[0] < 64 && !seen[v[0]]);
            seen[v[0]] = 1;
        }
    } else {
        int v[2] = {rank, rank * 3};
        OK(MPI_Send(v, 2, MPI_INT, 0, 1000 + rank, MPI_COMM_WORLD));
    }

    /* A contiguous message longer than the receive buffer. */
    if (rank == 0) {
        unsigned char *out = p2p_filled(2000, 77);
        OK(MPI_Send(out, 2000, MPI_BYTE, 1, 77, MPI_COMM_WORLD));
        free(out);
    } else if (rank == 1) {
        unsigned char *in = p2p_blank(100 + GUARD);
        MPI_Status st;
        int r = MPI_Recv(in, 100, MPI_BYTE, 0, 77, MPI_COMM_WORLD, &st);
        CHECK(p2p_class(r) == MPI_ERR_TRUNCATE);
        CHECK(st.MPI_SOURCE == 0 && st.MPI_TAG == 77);
        CHECK(p2p_intact(in, 100, 77));
        for (int i = 100; i < 100 + GUARD; i++) CHECK(in[i] == 0xee);
        free(in);
    }

    /* Strided receive of two vectors (8 ints in 15 slots) of a 100-int
     * message: the first 8 ints land in their slots; gaps and guard stay. */
    if (rank == 0) {
        int out[100];
        for (int i = 0; i < 100; i++) out[i] = 5000 + i;
        OK(MPI_Send(out, 100, MPI_INT, 1, 78, MPI_COMM_WORLD));
    } else if (rank == 1) {
        MPI_Datatype vec;
        OK(MPI_Type_vector(4, 1, 2, MPI_INT, &vec));
        OK(MPI_Type_commit(&vec));
        MPI_Aint lb, extent;
        OK(MPI_Type_get_extent(vec, &lb, &extent));
        const int slots = (int)(2 * extent / (MPI_Aint)sizeof(int)) + 16;
        int *in = (int *)malloc(sizeof(int) * (size_t)slots);
        CHECK(in != NULL);
        for (int i = 0; i < slots; i++) in[i] = -7;
        MPI_Status st;
        int r = MPI_Recv(in, 2, vec, 0, 78, MPI_COMM_WORLD, &st);
        CHECK(p2p_class(r) == MPI_ERR_TRUNCATE);
        const int per = (int)(extent / (MPI_Aint)sizeof(int));
        int k = 0;
        for (int v = 0; v < 2; v++)
            for (int j = 0; j < 4; j++) CHECK(in[v * per + j * 2] == 5000 + k++);
        for (int v = 0; v < 2; v++)
            for (int j = 0; j < 3; j++) CHECK(in[v * per + j * 2 + 1] == -7);
        for (int i = 2 * per; i < slots; i++) CHECK(in[i] == -7);
        free(in);
        OK(MPI_Type_free(&vec));
    }

    /* Probe, then receive what it found. */
    if (rank == 1) {
        unsigned char *out = p2p_filled(3000, 90);
        OK(MPI_Send(out, 3000, MPI_BYTE, 0, 90, MPI_COMM_WORLD));
        free(out);
    } else if (rank == 0) {
        int flag = 0, count = -1;
        MPI_Status st;
        while (!flag) OK(MPI_Iprobe(MPI_ANY_SOURCE, 90, MPI_COMM_WORLD, &flag, &st));
        OK(MPI_Get_count(&st, MPI_BYTE, &count));
        CHECK(count == 3000 && st.MPI_SOURCE == 1 && st.MPI_TAG == 90);
        OK(MPI_Probe(1, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
        CHECK(st.MPI_TAG == 90);
        unsigned char *in = p2p_blank(3000);
        OK(MPI_Recv(in, 3000, MPI_BYTE, st.MPI_SOURCE, st.MPI_TAG, MPI_COMM_WORLD, &st));
        CHECK(p2p_intact(in, 3000, 90));
        free(in);
    }

    /* A receive nobody sends to is taken back. */
    if (rank == 0) {
        int x = 0, cancelled = 0;
        MPI_Request r;
        MPI_Status st;
        OK(MPI_Irecv(&x, 1, MPI_INT, 1, 999, MPI_COMM_WORLD, &r));
        OK(MPI_Cancel(&r));
        OK(MPI_Wait(&r, &st));
        OK(MPI_Test_cancelled(&st, &cancelled));
        CHECK(cancelled);
    }

    int sum = 0, one = rank + 1;
    OK(MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    CHECK(sum == size * (size + 1) / 2);
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("mx checks passed on %d ranks\n", size);
    OK(MPI_Finalize());
    return 0;
}
