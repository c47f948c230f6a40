/* Empty blocks described differently on the two sides of an exchange: as
 * 0 x MPI_INT on one rank and as 1 or 3 x a contiguous type of no ints on
 * another (the type signatures match: both are empty).  Every form of
 * alltoall, in place and not, returns on every rank, carries the blocks that
 * are not empty and leaves everything else of the buffers as it was.
 *
 * Rank i sends rank j nints(i, j) ints; an empty block is described by
 * rank, peer and side (a v call has one type a side: none on a side that
 * carries nothing, on every other rank).  Cases: every block empty, and some
 * (rank 0 exchanges nothing; between the others nints is (i + j) % 3). */
#include "coll_util.h"

enum { MAXB = 4, NSENT = -1 };

static int rank, size, some;
static MPI_Datatype none; /* contiguous type of no ints */

static int nints(int i, int j) { return some && i != 0 && j != 0 ? (i + j) % 3 : 0; }
static int val(int from, int to, int k) { return 1 + from * 100 + to * 10 + k; }

/* The description of an empty block: 0 x MPI_INT, 1 x none or 3 x none. */
static int empty_desc(int peer, int side) { return (rank + peer + side) % 3; }
static int desc_count(int d) { return d == 0 ? 0 : d == 1 ? 1 : 3; }
static MPI_Datatype desc_type(int d) { return d == 0 ? MPI_INT : none; }

/* A rank's single type of one side of a v call: none when the side carries
 * nothing and the rank's parity says so, else MPI_INT. */
static int side_empty(int side) {
    for (int j = 0; j < size; j++)
        if (side == 0 ? nints(rank, j) : nints(j, rank)) return 0;
    return 1;
}
static MPI_Datatype v_type(int side) { return side_empty(side) && (rank + side) % 2 == 0 ? none : MPI_INT; }

static int *buf_new(void) {
    int *b = coll_alloc(sizeof(int) * MAXB * size);
    for (int i = 0; i < MAXB * size; i++) b[i] = NSENT;
    return b;
}

/* The send buffer: block j (at j * MAXB ints) holds what rank sends to j. */
static void fill_send(int *b) {
    for (int j = 0; j < size; j++)
        for (int k = 0; k < nints(rank, j); k++) b[j * MAXB + k] = val(rank, j, k);
}

/* The receive buffer after the call: block j holds what j sent, the rest
 * is as before (NSENT). */
static void check_recv(const int *b) {
    for (int j = 0; j < size; j++)
        for (int k = 0; k < MAXB; k++) {
            int want = k < nints(j, rank) ? val(j, rank, k) : NSENT;
            if (b[j * MAXB + k] != want) {
                fprintf(stderr, "rank %d: [%s] block from %d, int %d: %d, want %d\n", rank, coll_case,
                        j, k, b[j * MAXB + k], want);
                exit(1);
            }
        }
}

/* The counts, displacements (ints or bytes) and types of one side. */
struct side {
    int counts[64], displs[64];
    MPI_Datatype types[64];
};

static void describe(struct side *s, int side, int w) {
    MPI_Datatype vt = v_type(side);
    for (int j = 0; j < size; j++) {
        int n = side == 0 ? nints(rank, j) : nints(j, rank);
        int d = n > 0 ? -1 : empty_desc(j, side);
        if (w) {
            s->types[j] = d < 0 ? MPI_INT : desc_type(d);
            s->counts[j] = d < 0 ? n : desc_count(d);
            s->displs[j] = j * MAXB * (int)sizeof(int);
        } else {
            s->counts[j] = vt == none ? desc_count(1 + j % 2) : n;
            s->displs[j] = j * MAXB;
        }
    }
}

enum { ALLTOALL, ALLTOALLV, ALLTOALLW };

/* One call of the form, in place or not; then every rank is still in step. */
static void run(int form, int in_place) {
    static const char *names[] = {"alltoall", "alltoallv", "alltoallw"};
    char name[64];
    snprintf(name, sizeof name, "%s%s, %s", names[form], in_place ? " in place" : "",
             some ? "some blocks empty" : "all empty");
    coll_case = name;
    if (getenv("COLL_TRACE")) fprintf(stderr, "rank %d: %s\n", rank, name);
    int *sb = buf_new(), *rb = buf_new();
    fill_send(in_place ? rb : sb);
    const void *from = in_place ? MPI_IN_PLACE : sb;
    if (form == ALLTOALL) {
        int sd = empty_desc(rank, 0), rd = empty_desc(rank, 1);
        OK(MPI_Alltoall(from, desc_count(sd), desc_type(sd), rb, desc_count(rd), desc_type(rd),
                        MPI_COMM_WORLD));
    } else {
        struct side s, r;
        int w = form == ALLTOALLW;
        describe(&s, 0, w);
        describe(&r, 1, w);
        if (w)
            OK(MPI_Alltoallw(from, s.counts, s.displs, s.types, rb, r.counts, r.displs, r.types,
                             MPI_COMM_WORLD));
        else
            OK(MPI_Alltoallv(from, s.counts, s.displs, v_type(0), rb, r.counts, r.displs, v_type(1),
                             MPI_COMM_WORLD));
    }
    /* In place the buffer held the outgoing blocks; nints is symmetric, so
     * the incoming ones take exactly their places. */
    check_recv(rb);
    if (!in_place) {
        for (int j = 0; j < size; j++)
            for (int k = 0; k < MAXB; k++)
                CHECK(sb[j * MAXB + k] == (k < nints(rank, j) ? val(rank, j, k) : NSENT));
    }
    int one = 1, sum = 0;
    OK(MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    CHECK(sum == size);
    free(sb);
    free(rb);
}

int main(int argc, char **argv) {
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    coll_rank = rank;
    CHECK(size <= 64);
    OK(MPI_Type_contiguous(0, MPI_INT, &none));
    OK(MPI_Type_commit(&none));
    /* alltoall blocks are of one size everywhere: only all empty. */
    for (some = 0; some < 2; some++)
        for (int f = some ? ALLTOALLV : ALLTOALL; f <= ALLTOALLW; f++)
            for (int ip = 0; ip < 2; ip++) run(f, ip);
    OK(MPI_Type_free(&none));
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("coll_empty: %d ranks ok\n", size);
    OK(MPI_Finalize());
    return 0;
}
