/* Bad input to the collectives gives the error class and never a crash or a
 * hang, whether argument checking is on or off; after each refused call the
 * next good collective still works.  Also the single-process copies on
 * MPI_COMM_SELF, MPI_Reduce_local, and MPI_Op_commutative's use in order. */
#include "coll_util.h"

/* Both are filled in at the start of main, before anything reads them: EXPECT_CLASS prints the
   rank and still_works compares its sum with the size. */
static int rank, size;

/* a good collective after the bad ones: every rank's sum */
static void still_works(void) {
    /* Each rank adds 1, so the sum is the number of ranks: 4 ranks give 4. This is itself a
       collective on MPI_COMM_WORLD, so every rank must call it at the same point; a rank still
       stuck in a refused call would hold up the others here. */
    int one = 1, sum = 0;
    /* With COLL_TRACE set, each rank names the case it has just finished before entering the
       reduction, so after a hang the last line printed shows which case led to it. */
    if (getenv("COLL_TRACE")) fprintf(stderr, "rank %d: after %s\n", rank, coll_case);
    OK(MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    CHECK(sum == size);
}

/* Counts the runs of count_calls in this process; main expects exactly 1 after its single
   MPI_Reduce_local. */
static int local_calls;
/* A user operator that leaves the data alone, so its only effect is the count. */
static void count_calls(void *in, void *inout, int *len, MPI_Datatype *dt) {
    (void)in;
    (void)inout;
    (void)len;
    (void)dt;
    local_calls++;
}
/* Computes in - inout into inout. Subtraction gives a different result when the operands are
   swapped, which makes the order visible. The datatype is ignored and the elements are read as
   int, so use it with MPI_INT only. */
static void minus(void *in, void *inout, int *len, MPI_Datatype *dt) {
    (void)dt;
    for (int i = 0; i < *len; i++) ((int *)inout)[i] = ((int *)in)[i] - ((int *)inout)[i];
}

/* Runs the call once and ends the process with status 1 when the error class differs from the
   wanted one, printing the call's own text. The call has to return for this to work, so the
   communicator's error handler must not be the fatal one. */
#define EXPECT_CLASS(call, cls)                                                         \
    do {                                                                                \
        int got_ = coll_class(call);                                                    \
        if (got_ != (cls)) {                                                            \
            fprintf(stderr, "rank %d: line %d: %s gave class %d, want %d\n", rank, __LINE__, \
                    #call, got_, (cls));                                                \
            exit(1);                                                                    \
        }                                                                               \
    } while (0)

int main(int argc, char **argv) {
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    coll_rank = rank;
    /* The default handler ends the job on an error, so this must come before the first call that
       is meant to be refused. */
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    int buf[8] = {0}, out[8] = {0};
    int counts[64], displs[64];
    /* One int per rank, packed in rank order: the block of rank 3 has count 1 and starts at index
       3. */
    for (int i = 0; i < 64; i++) {
        counts[i] = 1;
        displs[i] = i;
    }

    coll_case = "null communicator";
    /* Every other argument is valid, so the class can only come from the communicator. */
    EXPECT_CLASS(MPI_Barrier(MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Bcast(buf, 1, MPI_INT, 0, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Allreduce(buf, out, 1, MPI_INT, MPI_SUM, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Reduce(buf, out, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Scan(buf, out, 1, MPI_INT, MPI_SUM, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Exscan(buf, out, 1, MPI_INT, MPI_SUM, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Allgather(buf, 1, MPI_INT, out, 1, MPI_INT, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Alltoall(buf, 1, MPI_INT, out, 1, MPI_INT, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Gather(buf, 1, MPI_INT, out, 1, MPI_INT, 0, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Scatter(buf, 1, MPI_INT, out, 1, MPI_INT, 0, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Reduce_scatter_block(buf, out, 1, MPI_INT, MPI_SUM, MPI_COMM_NULL),
                 MPI_ERR_COMM);
    still_works();

    coll_case = "freed communicator";
    {
        MPI_Comm dup = MPI_COMM_NULL;
        if (MPI_Comm_dup(MPI_COMM_WORLD, &dup) == MPI_SUCCESS) {
            /* MPI_Comm_free sets the handle it is given to MPI_COMM_NULL. The copy keeps the old
               value; without it these calls would only repeat the null case. */
            MPI_Comm stale = dup;
            OK(MPI_Comm_free(&dup));
            EXPECT_CLASS(MPI_Barrier(stale), MPI_ERR_COMM);
            EXPECT_CLASS(MPI_Allreduce(buf, out, 1, MPI_INT, MPI_SUM, stale), MPI_ERR_COMM);
            EXPECT_CLASS(MPI_Bcast(buf, 1, MPI_INT, 0, stale), MPI_ERR_COMM);
            still_works();
        }
    }

    coll_case = "root out of range";
    /* Valid roots run from 0 to size - 1, so size is the first value past the end: with 4 ranks, 4
       is refused. */
    EXPECT_CLASS(MPI_Bcast(buf, 1, MPI_INT, size, MPI_COMM_WORLD), MPI_ERR_ROOT);
    EXPECT_CLASS(MPI_Bcast(buf, 1, MPI_INT, -2, MPI_COMM_WORLD), MPI_ERR_ROOT);
    EXPECT_CLASS(MPI_Reduce(buf, out, 1, MPI_INT, MPI_SUM, size, MPI_COMM_WORLD), MPI_ERR_ROOT);
    EXPECT_CLASS(MPI_Gather(buf, 1, MPI_INT, out, 1, MPI_INT, -1, MPI_COMM_WORLD), MPI_ERR_ROOT);
    EXPECT_CLASS(MPI_Scatterv(buf, counts, displs, MPI_INT, out, 1, MPI_INT, size, MPI_COMM_WORLD),
                 MPI_ERR_ROOT);
    still_works();

    coll_case = "negative count";
    EXPECT_CLASS(MPI_Bcast(buf, -1, MPI_INT, 0, MPI_COMM_WORLD), MPI_ERR_COUNT);
    EXPECT_CLASS(MPI_Allreduce(buf, out, -1, MPI_INT, MPI_SUM, MPI_COMM_WORLD), MPI_ERR_COUNT);
    EXPECT_CLASS(MPI_Alltoall(buf, -1, MPI_INT, out, 1, MPI_INT, MPI_COMM_WORLD), MPI_ERR_COUNT);
    EXPECT_CLASS(MPI_Reduce_scatter_block(buf, out, -3, MPI_INT, MPI_SUM, MPI_COMM_WORLD),
                 MPI_ERR_COUNT);
    /* Only the entry for rank 0 is negative, yet every rank expects the refusal: rank 2 must
       notice it although its own count is still 1. */
    counts[0] = -1;
    EXPECT_CLASS(MPI_Allgatherv(buf, 1, MPI_INT, out, counts, displs, MPI_INT, MPI_COMM_WORLD),
                 MPI_ERR_COUNT);
    EXPECT_CLASS(MPI_Reduce_scatter(buf, out, counts, MPI_INT, MPI_SUM, MPI_COMM_WORLD),
                 MPI_ERR_COUNT);
    counts[0] = 1;
    still_works();

    coll_case = "datatypes";
    EXPECT_CLASS(MPI_Bcast(buf, 1, MPI_DATATYPE_NULL, 0, MPI_COMM_WORLD), MPI_ERR_TYPE);
    EXPECT_CLASS(MPI_Allreduce(buf, out, 1, MPI_DATATYPE_NULL, MPI_SUM, MPI_COMM_WORLD),
                 MPI_ERR_TYPE);
    {
        /* Built but never committed. Communication needs a committed type, while freeing an
           uncommitted one is allowed. */
        MPI_Datatype loose;
        OK(MPI_Type_contiguous(2, MPI_INT, &loose));
        EXPECT_CLASS(MPI_Bcast(buf, 1, loose, 0, MPI_COMM_WORLD), MPI_ERR_TYPE);
        EXPECT_CLASS(MPI_Allgather(buf, 1, loose, out, 1, loose, MPI_COMM_WORLD), MPI_ERR_TYPE);
        OK(MPI_Type_free(&loose));
    }
    still_works();

    coll_case = "operators";
    EXPECT_CLASS(MPI_Allreduce(buf, out, 1, MPI_INT, MPI_OP_NULL, MPI_COMM_WORLD), MPI_ERR_OP);
    EXPECT_CLASS(MPI_Reduce(buf, out, 1, MPI_INT, MPI_OP_NULL, 0, MPI_COMM_WORLD), MPI_ERR_OP);
    /* From here to the MPI_LXOR line, operator and datatype are each valid and only the pair is
       wrong: MPI_MAXLOC wants value and index pairs, MPI_BAND does not take floating point, and
       MPI_CHAR is for text, not arithmetic. The class expected is that of the type, not of the
       operator. */
    EXPECT_CLASS(MPI_Allreduce(buf, out, 1, MPI_INT, MPI_MAXLOC, MPI_COMM_WORLD), MPI_ERR_TYPE);
    EXPECT_CLASS(MPI_Allreduce(buf, out, 1, MPI_DOUBLE, MPI_BAND, MPI_COMM_WORLD), MPI_ERR_TYPE);
    EXPECT_CLASS(MPI_Allreduce(buf, out, 1, MPI_CHAR, MPI_SUM, MPI_COMM_WORLD), MPI_ERR_TYPE);
    EXPECT_CLASS(MPI_Allreduce(buf, out, 1, MPI_PACKED, MPI_SUM, MPI_COMM_WORLD), MPI_ERR_TYPE);
    EXPECT_CLASS(MPI_Scan(buf, out, 1, MPI_FLOAT, MPI_LXOR, MPI_COMM_WORLD), MPI_ERR_TYPE);
    EXPECT_CLASS(MPI_Reduce_local(buf, out, 1, MPI_INT, MPI_OP_NULL), MPI_ERR_OP);
    /* The second buffer already serves as both operand and result, so MPI_IN_PLACE has no meaning
       here. */
    EXPECT_CLASS(MPI_Reduce_local(MPI_IN_PLACE, out, 1, MPI_INT, MPI_SUM), MPI_ERR_BUFFER);
    still_works();

    coll_case = "mismatched MPI_IN_PLACE";
    EXPECT_CLASS(MPI_Bcast(MPI_IN_PLACE, 1, MPI_INT, 0, MPI_COMM_WORLD), MPI_ERR_BUFFER);
    int level = MPI_THREAD_SINGLE;
    OK(MPI_Query_thread(&level));
    /* In these three calls only the root may pass MPI_IN_PLACE: as the send buffer in reduce and
       gather, as the receive buffer in scatter. With a single rank the block is skipped. */
    if (rank != 0 && level != MPI_THREAD_MULTIPLE) {
        /* only the non-root ranks call: each refuses before any message (at
         * thread level 3 every member passes the ordering token first, so
         * the root must call too and these cannot be tried alone there) */
        EXPECT_CLASS(MPI_Reduce(MPI_IN_PLACE, out, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD),
                     MPI_ERR_BUFFER);
        EXPECT_CLASS(MPI_Gather(MPI_IN_PLACE, 1, MPI_INT, out, 1, MPI_INT, 0, MPI_COMM_WORLD),
                     MPI_ERR_BUFFER);
        EXPECT_CLASS(MPI_Scatter(buf, 1, MPI_INT, MPI_IN_PLACE, 1, MPI_INT, 0, MPI_COMM_WORLD),
                     MPI_ERR_BUFFER);
    }
    /* A missing counts array is an argument error, unlike the negative entry above, which gives
       MPI_ERR_COUNT. */
    EXPECT_CLASS(MPI_Allgatherv(buf, 1, MPI_INT, out, NULL, displs, MPI_INT, MPI_COMM_WORLD),
                 MPI_ERR_ARG);
    still_works();

    coll_case = "zero counts";
    /* With a count of 0 on all ranks there is no data to touch, so null buffers must be accepted,
       not refused. */
    OK(MPI_Bcast(NULL, 0, MPI_INT, 0, MPI_COMM_WORLD));
    OK(MPI_Allreduce(NULL, NULL, 0, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    OK(MPI_Reduce(NULL, NULL, 0, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD));
    OK(MPI_Allgather(NULL, 0, MPI_INT, NULL, 0, MPI_INT, MPI_COMM_WORLD));
    OK(MPI_Alltoall(NULL, 0, MPI_INT, NULL, 0, MPI_INT, MPI_COMM_WORLD));
    OK(MPI_Gather(NULL, 0, MPI_INT, NULL, 0, MPI_INT, 0, MPI_COMM_WORLD));
    OK(MPI_Scatter(NULL, 0, MPI_INT, NULL, 0, MPI_INT, 0, MPI_COMM_WORLD));
    OK(MPI_Scan(NULL, NULL, 0, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    OK(MPI_Exscan(NULL, NULL, 0, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    OK(MPI_Reduce_scatter_block(NULL, NULL, 0, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    still_works();

    coll_case = "MPI_COMM_SELF";
    {
        /* The only member is rank 0 whatever its rank in MPI_COMM_WORLD, so root 0 fits everywhere
           and each reduction just returns its own input. */
        int s[3] = {4, 5, 6}, r[3] = {0, 0, 0};
        OK(MPI_Reduce(s, r, 3, MPI_INT, MPI_SUM, 0, MPI_COMM_SELF));
        CHECK(r[0] == 4 && r[2] == 6);
        /* r still holds 4, 5, 6 from the call before, and reducing it in place must leave it so. */
        OK(MPI_Reduce(MPI_IN_PLACE, r, 3, MPI_INT, MPI_SUM, 0, MPI_COMM_SELF));
        CHECK(r[1] == 5);
        /* Cleared so that the 4 left by the previous call cannot pass for a new result; the same
           is done before the later calls. */
        r[0] = 0;
        OK(MPI_Allreduce(s, r, 3, MPI_INT, MPI_MAX, MPI_COMM_SELF));
        CHECK(r[0] == 4);
        r[0] = 0;
        OK(MPI_Scan(s, r, 3, MPI_INT, MPI_SUM, MPI_COMM_SELF));
        CHECK(r[0] == 4);
        /* The first rank of an exclusive scan has nothing before it. 9 is neither the input 4 nor
           0, so a copy or a clearing of the buffer would show. */
        r[0] = 9;
        OK(MPI_Exscan(s, r, 3, MPI_INT, MPI_SUM, MPI_COMM_SELF));
        CHECK(r[0] == 9); /* untouched */
        OK(MPI_Barrier(MPI_COMM_SELF));
        /* A displacement of 2 puts s[0] in r[2]; a copy that ignored it would write r[0] and leave
           r[2] at 0. */
        int cs = 1, ds = 2;
        r[2] = 0;
        OK(MPI_Allgatherv(s, 1, MPI_INT, r, &cs, &ds, MPI_INT, MPI_COMM_SELF));
        CHECK(r[2] == 4);
        r[0] = 0;
        OK(MPI_Alltoall(s, 1, MPI_INT, r, 1, MPI_INT, MPI_COMM_SELF));
        CHECK(r[0] == 4);
    }

    coll_case = "Reduce_local";
    {
        MPI_Op counter, sub;
        OK(MPI_Op_create(count_calls, 1, &counter));
        OK(MPI_Reduce_local(buf, out, 0, MPI_INT, counter));
        CHECK(local_calls == 1); /* called even for a count of 0 */
        OK(MPI_Op_free(&counter));
        /* The 0 declares the operator non-commutative, so its operands may not be swapped. */
        OK(MPI_Op_create(minus, 0, &sub));
        /* 10 - 1 = 9 and 20 - 2 = 18; swapped operands would give -9 and -18. */
        int a[2] = {10, 20}, b[2] = {1, 2};
        OK(MPI_Reduce_local(a, b, 2, MPI_INT, sub));
        CHECK(b[0] == 9 && b[1] == 18); /* in op inout */
        OK(MPI_Op_free(&sub));
        /* The products replace the second buffer: 3 * 5 = 15 and -4 * 6 = -24. */
        long la[2] = {3, -4}, lb[2] = {5, 6};
        OK(MPI_Reduce_local(la, lb, 2, MPI_LONG, MPI_PROD));
        CHECK(lb[0] == 15 && lb[1] == -24);
    }

    still_works();
    /* No rank leaves the barrier until all have entered it, so rank 0 reports success only once
       every rank has come through its cases. */
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("coll_args: %d ranks ok\n", size);
    OK(MPI_Finalize());
    return 0;
}
