/* Reduces back to back: a member that handed its part up to its parent
 * returns at once, and its next collective may write its flag word and its
 * area again only once the parent has read them.  Every round runs a chain of
 * reduces with changing roots, sizes, operators (commutative and not, built-in
 * and user, contiguous and with holes) and in-place roots, on two
 * communicators in turn (the world and a duplicate), each reduce followed by
 * nothing or by another collective on the same communicator (broadcast,
 * allreduce, barrier, alltoall, scatter, gather); the reduce results are
 * checked only at the end of the round, against a serial reference, so that
 * nothing between the reduces orders the members.  Then a burst of small
 * reduces and allreduces (small_burst).
 *
 *   coll_reduce_mix [rounds]
 */
#include "coll_util.h"

static int rank, size;
static MPI_Datatype pair, gap; /* two unsigned, contiguous; the same with a hole */
static MPI_Op affine, gap_add;

/* Items of pair or gap: word offsets of the two parts of item j. */
static unsigned *part(void *buf, MPI_Datatype t, long j, int k) {
    return (unsigned *)buf + (t == gap ? 3 * j + 2 * k : 2 * j + k);
}

/* x -> a x + b composed: in after inout, as the reduction orders them (the
 * lower rank's on the left); associative, not commutative. */
static void affine_fn(void *in, void *inout, int *len, MPI_Datatype *t) {
    for (long j = 0; j < *len; j++) {
        unsigned a1 = *part(in, *t, j, 0), b1 = *part(in, *t, j, 1);
        unsigned a2 = *part(inout, *t, j, 0), b2 = *part(inout, *t, j, 1);
        *part(inout, *t, j, 0) = a1 * a2;
        *part(inout, *t, j, 1) = a1 * b2 + b1;
    }
}

static void gap_add_fn(void *in, void *inout, int *len, MPI_Datatype *t) {
    for (long j = 0; j < *len; j++)
        for (int k = 0; k < 2; k++) *part(inout, *t, j, k) += *part(in, *t, j, k);
}

enum Kind { SUM_INT, AFFINE_PAIR, AFFINE_GAP, ADD_GAP, NKINDS };
static const char *kind_name[NKINDS] = {"sum int", "affine pair", "affine gap", "add gap"};
static const long counts[] = {1, 3, 256, 4000, 16000};
#define NCOUNTS (int)(sizeof counts / sizeof counts[0])
#define CHAIN 7

static MPI_Datatype type_of(enum Kind k) { return k == SUM_INT ? MPI_INT : k == AFFINE_PAIR ? pair : gap; }
static MPI_Op op_of(enum Kind k) {
    return k == SUM_INT ? MPI_SUM : k == ADD_GAP ? gap_add : affine;
}
/* Words of count items. */
static long words(enum Kind k, long count) { return k == SUM_INT ? count : k == AFFINE_PAIR ? 2 * count : 3 * count; }

static unsigned value(int r, long j, int part_k, int round) {
    unsigned v = (unsigned)(r * 2654435761u + (unsigned)j * 40503u + (unsigned)round * 97u + (unsigned)part_k * 7u);
    return part_k == 0 ? (v | 1u) : v;
}

static void fill(void *buf, enum Kind k, long count, int r, int round) {
    unsigned *w = buf;
    for (long i = 0; i < words(k, count); i++) w[i] = 0xdeadbeefu; /* the holes */
    if (k == SUM_INT) {
        for (long j = 0; j < count; j++) ((int *)buf)[j] = coll_val(r, j + round);
        return;
    }
    for (long j = 0; j < count; j++)
        for (int p = 0; p < 2; p++) *part(buf, type_of(k), j, p) = value(r, j, p, round);
}

/* The result at item j, part p, folded serially in rank order. */
static unsigned expect(enum Kind k, long j, int p, int round) {
    if (k == SUM_INT) {
        long s = 0;
        for (int r = 0; r < size; r++) s += coll_val(r, j + round);
        return (unsigned)s;
    }
    if (k == ADD_GAP) {
        unsigned s = 0;
        for (int r = 0; r < size; r++) s += value(r, j, p, round);
        return s;
    }
    unsigned a = value(0, j, 0, round), b = value(0, j, 1, round);
    for (int r = 1; r < size; r++) {
        unsigned a2 = value(r, j, 0, round), b2 = value(r, j, 1, round);
        b = a * b2 + b;
        a = a * a2;
    }
    return p == 0 ? a : b;
}

static void check(const void *buf, enum Kind k, long count, int round) {
    for (long j = 0; j < count; j++)
        for (int p = 0; p < (k == SUM_INT ? 1 : 2); p++) {
            unsigned got = k == SUM_INT ? (unsigned)((const int *)buf)[j]
                                        : *part((void *)buf, type_of(k), j, p);
            unsigned want = expect(k, j, p, round);
            if (got != want) {
                fprintf(stderr, "rank %d: [%s] item %ld part %d: got %u want %u\n", rank,
                        coll_case, j, p, got, want);
                exit(1);
            }
        }
}

/* Another collective on comm right after a reduce; checked at once. */
static void other(MPI_Comm comm, int which, int round) {
    int v[64], w[64];
    const int root = (round + which) % size;
    switch (which) {
    case 1:
        coll_case = "bcast";
        for (int i = 0; i < 64; i++) v[i] = rank == root ? round * 64 + i : -1;
        OK(MPI_Bcast(v, 64, MPI_INT, root, comm));
        for (int i = 0; i < 64; i++) CHECK(v[i] == round * 64 + i);
        break;
    case 2:
        coll_case = "allreduce";
        v[0] = rank + round;
        OK(MPI_Allreduce(v, w, 1, MPI_INT, MPI_SUM, comm));
        CHECK(w[0] == size * (size - 1) / 2 + size * round);
        break;
    case 3:
        coll_case = "barrier";
        OK(MPI_Barrier(comm));
        break;
    case 4: {
        coll_case = "alltoall";
        int *s = coll_alloc(sizeof(int) * (size_t)size), *r = coll_alloc(sizeof(int) * (size_t)size);
        for (int i = 0; i < size; i++) s[i] = rank * 1000 + i + round;
        OK(MPI_Alltoall(s, 1, MPI_INT, r, 1, MPI_INT, comm));
        for (int i = 0; i < size; i++) CHECK(r[i] == i * 1000 + rank + round);
        free(s);
        free(r);
        break;
    }
    case 5: {
        coll_case = "scatter and gather";
        int *all = coll_alloc(sizeof(int) * (size_t)size);
        for (int i = 0; i < size; i++) all[i] = i * 3 + round;
        OK(MPI_Scatter(all, 1, MPI_INT, v, 1, MPI_INT, root, comm));
        CHECK(v[0] == rank * 3 + round);
        v[0] += 1;
        OK(MPI_Gather(v, 1, MPI_INT, all, 1, MPI_INT, root, comm));
        if (rank == root)
            for (int i = 0; i < size; i++) CHECK(all[i] == i * 3 + round + 1);
        free(all);
        break;
    }
    default:
        break;
    }
}

/* Small reduces and allreduces back to back, whose members leave their part
 * in a slot of their own and return: a root that comes late must still find
 * every member's part of its call, though the members went on to later calls
 * that use the slots in turn.  The pattern mixes allreduces (every member
 * reads every slot) and reduces to changing roots; each root works a while
 * before it calls, so that the others run ahead.  Results checked at the end. */
#define BURST 9
static void small_burst(MPI_Comm comm, int round) {
    static const char pattern[BURST] = "ARRRARARR";
    int got[BURST][4];
    int root[BURST];
    long count[BURST];
    for (int k = 0; k < BURST; k++) {
        root[k] = (round + k / 2) % size;
        count[k] = 1 + (round + k) % 4;
        int v[4];
        for (long j = 0; j < count[k]; j++) v[j] = coll_val(rank, j + round * 16 + k);
        if (pattern[k] == 'R' && rank == root[k]) {
            volatile unsigned spin = 0;
            for (int i = 0; i < 50000 + 20000 * (k % 3); i++) spin += (unsigned)i;
        }
        coll_case = pattern[k] == 'A' ? "small allreduce" : "small reduce";
        if (pattern[k] == 'A')
            OK(MPI_Allreduce(v, got[k], (int)count[k], MPI_INT, MPI_SUM, comm));
        else
            OK(MPI_Reduce(v, got[k], (int)count[k], MPI_INT, MPI_SUM, root[k], comm));
    }
    for (int k = 0; k < BURST; k++) {
        if (pattern[k] == 'R' && rank != root[k]) continue;
        for (long j = 0; j < count[k]; j++) {
            long want = 0;
            for (int r = 0; r < size; r++) want += coll_val(r, j + round * 16 + k);
            if (got[k][j] != (int)want) {
                fprintf(stderr, "rank %d: round %d small call %d (%c, root %d) item %ld: got %d want %ld\n",
                        rank, round, k, pattern[k], root[k], j, got[k][j], want);
                exit(1);
            }
        }
    }
}

int main(int argc, char **argv) {
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    coll_rank = rank;
    const int rounds = argc > 1 ? atoi(argv[1]) : 20;
    OK(MPI_Type_contiguous(2, MPI_UNSIGNED, &pair));
    OK(MPI_Type_commit(&pair));
    OK(MPI_Type_vector(2, 1, 2, MPI_UNSIGNED, &gap));
    OK(MPI_Type_commit(&gap));
    OK(MPI_Op_create(affine_fn, 0, &affine));
    OK(MPI_Op_create(gap_add_fn, 1, &gap_add));
    MPI_Comm comms[2] = {MPI_COMM_WORLD, MPI_COMM_NULL};
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &comms[1]));

    const long most = 3 * counts[NCOUNTS - 1];
    unsigned *send = coll_alloc(sizeof(unsigned) * (size_t)most);
    unsigned *recv[CHAIN];
    for (int c = 0; c < CHAIN; c++) recv[c] = coll_alloc(sizeof(unsigned) * (size_t)most);

    for (int round = 0; round < rounds; round++) {
        enum Kind kind[CHAIN];
        long count[CHAIN];
        int root[CHAIN];
        for (int c = 0; c < CHAIN; c++) {
            kind[c] = (enum Kind)((round + c) % NKINDS);
            count[c] = counts[(round * 3 + c) % NCOUNTS];
            root[c] = (round * 5 + c * 3) % size;
            MPI_Comm comm = comms[(round + c) % 2];
            const int in_place = (round + c) % 3 == 0 && rank == root[c];
            char name[64];
            snprintf(name, sizeof name, "reduce %s", kind_name[kind[c]]);
            coll_case = name;
            if (in_place) {
                fill(recv[c], kind[c], count[c], rank, round);
                OK(MPI_Reduce(MPI_IN_PLACE, recv[c], (int)count[c], type_of(kind[c]),
                              op_of(kind[c]), root[c], comm));
            } else {
                fill(send, kind[c], count[c], rank, round);
                OK(MPI_Reduce(send, recv[c], (int)count[c], type_of(kind[c]), op_of(kind[c]),
                              root[c], comm));
            }
            other(comm, (round * 2 + c) % 7, round);
        }
        small_burst(comms[round % 2], round);
        for (int c = 0; c < CHAIN; c++) {
            if (rank != root[c]) continue;
            char name[96];
            snprintf(name, sizeof name, "round %d reduce %d %s count %ld root %d", round, c,
                     kind_name[kind[c]], count[c], root[c]);
            coll_case = name;
            check(recv[c], kind[c], count[c], round);
        }
    }

    coll_case = "end";
    for (int c = 0; c < CHAIN; c++) free(recv[c]);
    free(send);
    OK(MPI_Comm_free(&comms[1]));
    OK(MPI_Op_free(&affine));
    OK(MPI_Op_free(&gap_add));
    OK(MPI_Type_free(&pair));
    OK(MPI_Type_free(&gap));
    OK(MPI_Finalize());
    if (rank == 0) printf("coll_reduce_mix: %d rounds on %d ranks\n", rounds, size);
    return 0;
}
