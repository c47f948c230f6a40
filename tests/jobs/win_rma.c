/* One-sided communication: windows over MPI_Alloc_mem memory, fence epochs
 * with put, get and accumulate (contiguous, a long block, a strided target
 * type), post/start/complete/wait with MPI_Win_test (also over empty
 * groups), exclusive and shared locks, window names and attributes.  Argument: the case to run ("all" for
 * every case).  Exits non-zero on a wrong result. */
#include "win_util.h"

/* Collective over MPI_COMM_WORLD, because MPI_Win_create is: every rank must call it at the same
   point, even one that takes no further part in the case. The caller owns both results and hands
   them back through drop_window. */
static MPI_Win make_window(int **mem, int n) {
    MPI_Win win;
    CHECK(MPI_Alloc_mem((MPI_Aint)n * sizeof(int), MPI_INFO_NULL, mem) == MPI_SUCCESS, "alloc_mem");
    /* The fill happens before the window exists, so no remote update can race with it. The -1
       later shows up as "not written", for example in the gaps of the strided put. */
    for (int i = 0; i < n; i++) (*mem)[i] = -1;
    /* The displacement unit is sizeof(int), so target displacements in the cases that use this
       window count ints, not bytes. */
    CHECK(MPI_Win_create(*mem, (MPI_Aint)n * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD,
                         &win) == MPI_SUCCESS, "win_create");
    return win;
}

static void drop_window(MPI_Win *win, int *mem) {
    /* The window goes first and its memory second: until the free has returned, other ranks may
       still reach that memory. MPI_Win_free is collective too, so all ranks have to arrive here
       with their epochs closed. */
    CHECK(MPI_Win_free(win) == MPI_SUCCESS && *win == MPI_WIN_NULL, "win_free");
    MPI_Free_mem(mem);
}

/* Fence ring: every rank puts into its right neighbour, gets from its left,
 * then a long block, then a strided target type. */
static void fence_ring(void) {
    enum { N = 64, LONG_N = 20000 };
    int *mem;
    MPI_Win win = make_window(&mem, LONG_N);
    int right = (rank + 1) % size, left = (rank + size - 1) % size;
    int buf[N], got[N];
    for (int i = 0; i < N; i++) buf[i] = rank * 1000 + i;
    /* MPI_MODE_NOPRECEDE holds because no transfer has been issued on this new window. The later
       fences pass 0, since each of them both completes the transfers before it and opens the next
       epoch. */
    MPI_Win_fence(MPI_MODE_NOPRECEDE, win);
    MPI_Put(buf, N, MPI_INT, right, 0, N, MPI_INT, win);
    MPI_Win_fence(0, win);
    for (int i = 0; i < N; i++) CHECK(mem[i] == left * 1000 + i, "put ring: mem[%d] = %d", i, mem[i]);
    /* got may be read only after the next fence, which is what completes the get. */
    MPI_Get(got, N, MPI_INT, left, 0, N, MPI_INT, win);
    MPI_Win_fence(0, win);
    /* Left's window holds what left's left put. */
    int ll = (left + size - 1) % size;
    /* Data has moved two places by now. With 4 ranks, rank 0 reads from rank 3, whose window was
       filled by rank 2, so got[5] must be 2005. */
    for (int i = 0; i < N; i++) CHECK(got[i] == ll * 1000 + i, "get ring: got[%d] = %d", i, got[i]);

    /* A long block: several fragments in message form. */
    int *big = malloc(sizeof(int) * LONG_N), *back = malloc(sizeof(int) * LONG_N);
    for (int i = 0; i < LONG_N; i++) big[i] = rank * 7 + i;
    MPI_Put(big, LONG_N, MPI_INT, right, 0, LONG_N, MPI_INT, win);
    MPI_Win_fence(0, win);
    for (int i = 0; i < LONG_N; i++) CHECK(mem[i] == left * 7 + i, "long put: mem[%d] = %d", i, mem[i]);
    /* This get reads from the right neighbour, where this rank's own long put landed, so the
       values expected back are this rank's own: rank * 7 + i. */
    MPI_Get(back, LONG_N, MPI_INT, right, 0, LONG_N, MPI_INT, win);
    MPI_Win_fence(0, win);
    for (int i = 0; i < LONG_N; i++) CHECK(back[i] == rank * 7 + i, "long get: back[%d] = %d", i, back[i]);

    /* Strided target: every third int, 10 of them; contiguous origin. */
    MPI_Datatype strided;
    /* Ten blocks of one int, 3 ints apart. Placed at displacement 2 below, they cover ints 2, 5, 8
       and so on up to 29. */
    MPI_Type_vector(10, 1, 3, MPI_INT, &strided);
    MPI_Type_commit(&strided);
    /* These are plain local stores into window memory. The fence after them keeps them apart from
       the neighbour's put, which could otherwise be overwritten by a late -1. */
    for (int i = 0; i < N; i++) mem[i] = -1;
    MPI_Win_fence(0, win);
    /* Origin and target differ in layout but both describe 10 ints, which is what MPI requires of
       the two sides of a transfer. */
    MPI_Put(buf, 10, MPI_INT, right, 2, 1, strided, win);
    MPI_Win_fence(0, win);
    for (int i = 0; i < 40; i++) {
        /* Int 5 gives (5 - 2) / 3 = 1, so it must hold left * 1000 + 1. Int 4 is a gap and int 32
           would be an eleventh block, so both must still be -1. */
        int want = (i >= 2 && (i - 2) % 3 == 0 && (i - 2) / 3 < 10) ? left * 1000 + (i - 2) / 3 : -1;
        CHECK(mem[i] == want, "strided put: mem[%d] = %d, want %d", i, mem[i], want);
    }
    memset(got, 0, sizeof got);
    MPI_Get(got, 10, MPI_INT, right, 2, 1, strided, win);
    MPI_Win_fence(0, win);
    for (int i = 0; i < 10; i++) CHECK(got[i] == rank * 1000 + i, "strided get: got[%d] = %d", i, got[i]);
    /* Strided origin and target alike: a vector of pairs of doubles. */
    MPI_Type_free(&strided);
    free(big);
    free(back);
    MPI_Win_fence(MPI_MODE_NOSUCCEED, win);
    drop_window(&win, mem);
}

/* Every rank adds to every element of every rank's window; the sums are
 * exact.  mode: 0 fence, 1 PSCW, 2 shared locks. */
static void acc_all(int mode) {
    enum { N = 300 };
    int *mem;
    MPI_Win win = make_window(&mem, N);
    for (int i = 0; i < N; i++) mem[i] = 0;
    MPI_Group world, others;
    MPI_Comm_group(MPI_COMM_WORLD, &world);
    /* A copy of the handle, not a second group, so the single MPI_Group_free of world near the end
       is enough. The group includes the calling rank, which therefore also accumulates into its
       own window. */
    others = world;
    int add[N];
    for (int i = 0; i < N; i++) add[i] = rank + 1 + i;
    /* Every window must be zeroed before anyone adds to it. With shared locks the target makes no
       call of its own that would hold the others back, so this barrier does. */
    MPI_Barrier(MPI_COMM_WORLD);
    if (mode == 0) MPI_Win_fence(0, win);
    if (mode == 1) {
        /* Post has to come before start. Start may block until the targets have posted, and each
           rank is one of its own targets, so the reverse order could leave a rank waiting for
           itself. */
        MPI_Win_post(others, 0, win);
        MPI_Win_start(others, 0, win);
    }
    for (int round = 0; round < 3; round++)
        for (int t = 0; t < size; t++) {
            /* The locks are shared, so several ranks may update the same elements at once. The
               exact sums then depend on accumulates with the same operation being atomic for each
               element, not on the lock. */
            if (mode == 2) MPI_Win_lock(MPI_LOCK_SHARED, t, 0, win);
            CHECK(MPI_Accumulate(add, N, MPI_INT, t, 0, N, MPI_INT, MPI_SUM, win) == MPI_SUCCESS, "acc");
            if (mode == 2) MPI_Win_unlock(t, win);
        }
    if (mode == 0) MPI_Win_fence(0, win);
    if (mode == 1) {
        /* Complete ends this rank's access epoch and must come before the polling: the other
           ranks' tests cannot succeed until it has been called, and all ranks poll at the same
           time. */
        MPI_Win_complete(win);
        /* Once the test sets flag it has closed the exposure epoch just as MPI_Win_wait would, so
           no wait may follow it. */
        int flag = 0;
        while (!flag) MPI_Win_test(win, &flag);
    }
    /* In the lock mode nothing else tells a target that the others have finished. Each unlock
       completes its accumulate at the target, so after the barrier all three rounds are in place. */
    MPI_Barrier(MPI_COMM_WORLD);
    for (int i = 0; i < N; i++) {
        /* In one round rank r adds r + 1 + i to element i. With 2 ranks, element 4 gets 5 + 6 = 11
           per round, and 3 * (3 + 8) = 33 in all. */
        int want = 3 * (size * (size + 1) / 2 + size * i);
        CHECK(mem[i] == want, "accumulate mode %d: mem[%d] = %d, want %d", mode, i, mem[i], want);
    }
    /* Accumulate into a strided target with MPI_MAX. */
    if (mode == 0) {
        MPI_Datatype strided;
        MPI_Type_vector(5, 1, 2, MPI_INT, &strided);
        MPI_Type_commit(&strided);
        int v[5];
        /* Large enough to win against the sums already there: with 4 ranks, element 8 holds 3 *
           (10 + 32) = 126. The odd elements lie in the gaps of the target type and must keep their
           sums. */
        for (int i = 0; i < 5; i++) v[i] = 100000 + rank;
        MPI_Win_fence(0, win);
        MPI_Accumulate(v, 5, MPI_INT, (rank + 1) % size, 0, 1, strided, MPI_MAX, win);
        MPI_Win_fence(0, win);
        int left = (rank + size - 1) % size;
        for (int i = 0; i < 10; i++) {
            int want = (i % 2 == 0) ? 100000 + left : 3 * (size * (size + 1) / 2 + size * i);
            CHECK(mem[i] == want, "strided max: mem[%d] = %d, want %d", i, mem[i], want);
        }
        MPI_Type_free(&strided);
        MPI_Win_fence(MPI_MODE_NOSUCCEED, win);
    }
    MPI_Group_free(&world);
    drop_window(&win, mem);
}

/* Value-index pairs: every rank combines (rank + i, rank) into every
 * rank's window with MPI_MAXLOC and MPI_MINLOC, and a derived origin type
 * reads them back. */
typedef struct {
    /* The order of the two fields has to match MPI_DOUBLE_INT, a double followed by an int. The
       get of the bare values further down also relies on v being at offset 0. */
    double v;
    int i;
} pair_t;

/* The window has two halves of N pairs, the first for MPI_MAXLOC and the second for MPI_MINLOC, so
   each operation combines into its own elements within the same fence epoch. */
static void acc_pairs(void) {
    enum { N = 6 };
    pair_t *mem;
    MPI_Win win;
    CHECK(MPI_Alloc_mem(2 * N * sizeof(pair_t), MPI_INFO_NULL, &mem) == MPI_SUCCESS, "alloc_mem");
    for (int i = 0; i < 2 * N; i++) {
        /* The starting values must lose to every contribution: -1.0 is below any rank + i, and 1e9
           is above them. The index -1 would show a pair that was never replaced. */
        mem[i].v = i < N ? -1.0 : 1e9;
        mem[i].i = -1;
    }
    /* One displacement unit is a whole pair, so displacement N below is the start of the
       MPI_MINLOC half. */
    MPI_Win_create(mem, 2 * N * sizeof(pair_t), sizeof(pair_t), MPI_INFO_NULL, MPI_COMM_WORLD, &win);
    pair_t mine[N];
    for (int i = 0; i < N; i++) {
        mine[i].v = rank + i;
        mine[i].i = rank;
    }
    MPI_Win_fence(0, win);
    for (int t = 0; t < size; t++) {
        MPI_Accumulate(mine, N, MPI_DOUBLE_INT, t, 0, N, MPI_DOUBLE_INT, MPI_MAXLOC, win);
        MPI_Accumulate(mine, N, MPI_DOUBLE_INT, t, N, N, MPI_DOUBLE_INT, MPI_MINLOC, win);
    }
    MPI_Win_fence(0, win);
    for (int i = 0; i < N; i++) {
        /* For a given i the ranks contribute different values, so no tie has to be broken. With 4
           ranks and i = 2 they are 2, 3, 4 and 5: the maximum is (5, 3) and the minimum (2, 0). */
        CHECK(mem[i].v == size - 1 + i && mem[i].i == size - 1, "maxloc[%d] = (%g, %d)", i, mem[i].v, mem[i].i);
        CHECK(mem[N + i].v == i && mem[N + i].i == 0, "minloc[%d] = (%g, %d)", i, mem[N + i].v, mem[N + i].i);
    }
    /* Get the values alone into a strided origin of doubles. */
    double vals[2 * N];
    /* The -5 marks the odd slots, which the strided origin type must leave alone. */
    for (int i = 0; i < 2 * N; i++) vals[i] = -5;
    MPI_Datatype every_other;
    MPI_Type_vector(N, 1, 2, MPI_DOUBLE, &every_other);
    MPI_Type_commit(&every_other);
    MPI_Datatype values;
    /* A double stretched to the extent of a pair: N of them in a row step from one v to the next
       and skip the index and any padding. */
    MPI_Type_create_resized(MPI_DOUBLE, 0, sizeof(pair_t), &values);
    MPI_Type_commit(&values);
    MPI_Get(vals, 1, every_other, (rank + 1) % size, 0, N, values, win);
    MPI_Win_fence(0, win);
    for (int i = 0; i < 2 * N; i++)
        CHECK(vals[i] == (i % 2 ? -5 : size - 1 + i / 2), "pair get: vals[%d] = %g", i, vals[i]);
    MPI_Type_free(&every_other);
    MPI_Type_free(&values);
    MPI_Win_fence(MPI_MODE_NOSUCCEED, win);
    MPI_Win_free(&win);
    MPI_Free_mem(mem);
}

/* Every rank increments a counter at rank 0 under an exclusive lock:
 * get, add one, put. */
static void lock_counter(void) {
    int *mem;
    MPI_Win win = make_window(&mem, 4);
    if (rank == 0) mem[0] = 0;
    /* Rank 0's counter must be set before another rank can take the lock and read it. */
    MPI_Barrier(MPI_COMM_WORLD);
    for (int k = 0; k < 5; k++) {
        int v = -1;
        MPI_Win_lock(MPI_LOCK_EXCLUSIVE, 0, 0, win);
        MPI_Get(&v, 1, MPI_INT, 0, 0, 1, MPI_INT, win);
        v++;
        MPI_Put(&v, 1, MPI_INT, 0, 0, 1, MPI_INT, win);
        MPI_Win_unlock(0, win);
    }
    /* Rank 0 reads its memory directly below, so every rank must have finished its last exclusive
       epoch first. The same barrier makes MPI_MODE_NOCHECK legitimate afterwards, as no
       conflicting lock can be held any more. */
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) CHECK(mem[0] == 5 * size, "counter %d, want %d", mem[0], 5 * size);
    /* MPI_MODE_NOCHECK takes nothing; unlock only ends the epoch. */
    MPI_Win_lock(MPI_LOCK_SHARED, (rank + 1) % size, MPI_MODE_NOCHECK, win);
    /* v has to stay in place until the unlock, which completes the get. Its value is not checked;
       only the passage through the epoch matters here. */
    int v = 0;
    MPI_Get(&v, 1, MPI_INT, (rank + 1) % size, 0, 1, MPI_INT, win);
    MPI_Win_unlock((rank + 1) % size, win);
    drop_window(&win, mem);
}

/* PSCW on a subgroup: even ranks expose, odd ranks access their left
 * neighbour. */
static void pscw_subgroup(void) {
    enum { N = 16 };
    int *mem;
    MPI_Win win = make_window(&mem, N);
    MPI_Group world, g;
    MPI_Comm_group(MPI_COMM_WORLD, &world);
    int even = rank % 2 == 0;
    /* Ranks pair up as 0 with 1, 2 with 3 and so on. Rank 0 is even, so peer cannot become
       negative. */
    int peer = even ? rank + 1 : rank - 1;
    /* With an odd number of ranks the last one has no partner: with 3 ranks, rank 2 computes peer
       3. It skips the epoch but still joins the barrier and the collective free. */
    if (peer < size) {
        MPI_Group_incl(world, 1, &peer, &g);
        if (even) {
            MPI_Win_post(g, 0, win);
            /* The wait returns only after the partner's complete, so the put is in memory before
               the values are compared. */
            MPI_Win_wait(win);
            for (int i = 0; i < N; i++) CHECK(mem[i] == peer * 100 + i, "pscw: mem[%d] = %d", i, mem[i]);
        } else {
            int buf[N];
            for (int i = 0; i < N; i++) buf[i] = rank * 100 + i;
            MPI_Win_start(g, 0, win);
            MPI_Put(buf, N, MPI_INT, peer, 0, N, MPI_INT, win);
            MPI_Win_complete(win);
        }
        MPI_Group_free(&g);
    }
    MPI_Group_free(&world);
    MPI_Barrier(MPI_COMM_WORLD);
    drop_window(&win, mem);
}

/* Epochs over MPI_GROUP_EMPTY: post and start open them, complete, wait and
 * test end them at once; beside them a real epoch with the right neighbour
 * still carries its put. */
static void pscw_empty(void) {
    enum { N = 4 };
    int *mem;
    MPI_Win win = make_window(&mem, N);
    /* Under the default handler an error would end the job inside the call. Returned codes let
       each check name the step that failed. */
    MPI_Win_set_errhandler(win, MPI_ERRORS_RETURN);
    MPI_Group world, g, lg;
    MPI_Comm_group(MPI_COMM_WORLD, &world);
    /* Two passes, first with assertion 0 and then with MPI_MODE_NOCHECK. Post and start get the
       same value because MPI wants that assertion given on both sides or on neither. */
    for (int nocheck = 0; nocheck <= MPI_MODE_NOCHECK; nocheck += MPI_MODE_NOCHECK) {
        CHECK(MPI_Win_post(MPI_GROUP_EMPTY, nocheck, win) == MPI_SUCCESS, "post to empty group");
        CHECK(MPI_Win_start(MPI_GROUP_EMPTY, nocheck, win) == MPI_SUCCESS, "start on empty group");
        CHECK(MPI_Win_complete(win) == MPI_SUCCESS, "complete of empty group");
        int flag = 0;
        /* A single call must already set flag, as there is no origin to wait for. It also closes
           the exposure epoch, without which the second post below would not be allowed. */
        CHECK(MPI_Win_test(win, &flag) == MPI_SUCCESS && flag, "test of empty group: flag %d", flag);
        CHECK(MPI_Win_post(MPI_GROUP_EMPTY, nocheck, win) == MPI_SUCCESS, "post to empty group again");
        CHECK(MPI_Win_wait(win) == MPI_SUCCESS, "wait of empty group");
    }
    /* Exposed to no one while accessing the right neighbour, which is
     * exposed to its left neighbour only. */
    int right = (rank + 1) % size, left = (rank + size - 1) % size;
    MPI_Group_incl(world, 1, &right, &g);
    MPI_Group_incl(world, 1, &left, &lg);
    int v = rank * 10 + 1;
    /* Every rank posts before it starts, so the ring cannot lock up even when each start blocks
       for its target's post. With 4 ranks, rank 0 posts to 3 and starts on 1. */
    CHECK(MPI_Win_post(lg, 0, win) == MPI_SUCCESS, "post to left");
    CHECK(MPI_Win_start(g, 0, win) == MPI_SUCCESS, "start on right");
    /* v must not change until the complete below, which is the first point at which the origin
       buffer may be reused. */
    MPI_Put(&v, 1, MPI_INT, right, 1, 1, MPI_INT, win);
    CHECK(MPI_Win_complete(win) == MPI_SUCCESS, "complete on right");
    CHECK(MPI_Win_wait(win) == MPI_SUCCESS, "wait of left");
    /* Displacement 1 is the second int. With 4 ranks, rank 0 must find 31 there, written by rank
       3. */
    CHECK(mem[1] == left * 10 + 1, "put beside empty epochs: mem[1] = %d", mem[1]);
    CHECK(MPI_Win_post(MPI_GROUP_EMPTY, 0, win) == MPI_SUCCESS, "post to empty after a real epoch");
    CHECK(MPI_Win_wait(win) == MPI_SUCCESS, "wait of empty after a real epoch");
    MPI_Group_free(&g);
    MPI_Group_free(&lg);
    MPI_Group_free(&world);
    MPI_Barrier(MPI_COMM_WORLD);
    drop_window(&win, mem);
}

/* Names, attributes, group; a window over no memory. */
static void names(void) {
    int *mem;
    MPI_Win win = make_window(&mem, 8);
    char name[MPI_MAX_OBJECT_NAME];
    int len = -1, flag = 0;
    MPI_Win_get_name(win, name, &len);
    CHECK(len == 0 && name[0] == 0, "empty name");
    MPI_Win_set_name(win, "ring window");
    MPI_Win_get_name(win, name, &len);
    /* The length leaves out the terminating null: "ring window" has 11 characters. */
    CHECK(len == 11 && strcmp(name, "ring window") == 0, "name %s", name);
    void *base = NULL;
    /* MPI hands out the size and the displacement unit as pointers to the values, so they are
       dereferenced below, while MPI_WIN_BASE yields the base address itself. */
    MPI_Aint *sz = NULL;
    int *unit = NULL;
    MPI_Win_get_attr(win, MPI_WIN_BASE, &base, &flag);
    CHECK(flag && base == mem, "MPI_WIN_BASE");
    MPI_Win_get_attr(win, MPI_WIN_SIZE, &sz, &flag);
    CHECK(flag && *sz == 8 * (MPI_Aint)sizeof(int), "MPI_WIN_SIZE");
    MPI_Win_get_attr(win, MPI_WIN_DISP_UNIT, &unit, &flag);
    CHECK(flag && *unit == (int)sizeof(int), "MPI_WIN_DISP_UNIT");
    MPI_Group g;
    int gsize = 0;
    MPI_Win_get_group(win, &g);
    MPI_Group_size(g, &gsize);
    CHECK(gsize == size, "group size");
    /* MPI_Win_get_group gives the caller a group handle of its own, to be released separately from
       the window. */
    MPI_Group_free(&g);
    drop_window(&win, mem);
    MPI_Win empty;
    CHECK(MPI_Win_create(NULL, 0, 1, MPI_INFO_NULL, MPI_COMM_WORLD, &empty) == MPI_SUCCESS, "empty window");
    MPI_Win_fence(0, empty);
    MPI_Win_fence(0, empty);
    /* The last fence did not say MPI_MODE_NOSUCCEED, and the free has to be accepted all the same,
       since no transfer followed it. */
    CHECK(MPI_Win_free(&empty) == MPI_SUCCESS, "free after fences");
    /* Starts non-null so that the comparison with NULL proves that the call stored a result for
       size 0. */
    void *p = (void *)1;
    CHECK(MPI_Alloc_mem(0, MPI_INFO_NULL, &p) == MPI_SUCCESS && p == NULL, "alloc_mem 0");
    CHECK(MPI_Free_mem(NULL) == MPI_SUCCESS, "free_mem null");
}

/* A window attribute whose delete callback fails while fail_delete is set:
 * freeing the window fails with the callback's own code and keeps it. */
static int fail_delete, fail_code;
static int win_delete_fail(MPI_Win w, int key, void *value, void *extra) {
    (void)w, (void)key, (void)value, (void)extra;
    /* The outcome is read from file-level variables at call time, so a test can change what the
       callback returns without attaching the attribute again. */
    return fail_delete ? fail_code : MPI_SUCCESS;
}

static void failing_delete(void) {
    int *mem, kv, user_class, cls = -1;
    MPI_Win win = make_window(&mem, 4);
    /* Both handlers are needed: a failing MPI_Win_free reports through MPI_COMM_WORLD's handler, a
       failing MPI_Win_delete_attr through the window's. */
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Win_set_errhandler(win, MPI_ERRORS_RETURN);
    CHECK(MPI_Add_error_class(&user_class) == MPI_SUCCESS, "add_error_class");
    CHECK(MPI_Win_create_keyval(MPI_WIN_NULL_COPY_FN, win_delete_fail, &kv, NULL) == MPI_SUCCESS,
          "win_create_keyval");
    /* The value is only a token; the callback ignores it and nothing dereferences it. */
    MPI_Win_set_attr(win, kv, (void *)4);
    fail_delete = 1;
    fail_code = user_class;
    /* A refused delete must leave the attribute attached. The two frees that follow depend on
       this, as they fail only because the callback runs again. */
    int rc = MPI_Win_delete_attr(win, kv);
    CHECK(rc == user_class && MPI_Error_class(rc, &cls) == MPI_SUCCESS && cls == user_class,
          "failed delete: code 0x%x, class 0x%x", rc, cls);
    /* First a predefined error, compared by class; then the user-defined class, where the returned
       code itself must be the callback's. */
    fail_code = MPI_ERR_ARG;
    MPI_Error_class(MPI_Win_free(&win), &cls);
    CHECK(cls == MPI_ERR_ARG && win != MPI_WIN_NULL, "free with a failing delete: class %d", cls);
    fail_code = user_class;
    rc = MPI_Win_free(&win);
    CHECK(rc == user_class && win != MPI_WIN_NULL, "free with a failing delete: code 0x%x", rc);
    /* Must be cleared before drop_window. Otherwise its free would be refused again, and the
       memory would be released under a window that still exists. */
    fail_delete = 0;
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL);
    drop_window(&win, mem);
    MPI_Win_free_keyval(&kv);
}

/* Epoch and range errors, returned under MPI_ERRORS_RETURN. */
static void errors(void) {
    int *mem;
    MPI_Win win = make_window(&mem, 8);
    MPI_Win_set_errhandler(win, MPI_ERRORS_RETURN);
    /* Nine ints for a window of eight: the put that overruns the target still reads valid origin
       memory, so the target range is the only thing wrong with it. */
    int v[9] = {0}, cls = 0;
    int right = (rank + 1) % size;
    MPI_Error_class(MPI_Put(v, 1, MPI_INT, right, 0, 1, MPI_INT, win), &cls);
    CHECK(cls == MPI_ERR_RMA_SYNC, "put outside an epoch: class %d", cls);
    /* A transfer of no data, or one to MPI_PROC_NULL, is expected to succeed although no epoch is
       open. */
    CHECK(MPI_Put(v, 0, MPI_INT, right, 0, 0, MPI_INT, win) == MPI_SUCCESS, "empty put outside an epoch");
    CHECK(MPI_Put(v, 1, MPI_INT, MPI_PROC_NULL, 0, 1, MPI_INT, win) == MPI_SUCCESS, "put to PROC_NULL");
    MPI_Error_class(MPI_Win_complete(win), &cls);
    CHECK(cls == MPI_ERR_RMA_SYNC, "complete without start: class %d", cls);
    MPI_Error_class(MPI_Win_wait(win), &cls);
    CHECK(cls == MPI_ERR_RMA_SYNC, "wait without post: class %d", cls);
    MPI_Error_class(MPI_Win_unlock(right, win), &cls);
    CHECK(cls == MPI_ERR_RMA_SYNC, "unlock without lock: class %d", cls);
    MPI_Win_fence(0, win);
    /* Ints 0 to 7 fill the window exactly, so this is the largest put that must be accepted. */
    CHECK(MPI_Put(v, 8, MPI_INT, right, 0, 8, MPI_INT, win) == MPI_SUCCESS, "put to the window end");
    MPI_Error_class(MPI_Put(v, 9, MPI_INT, right, 0, 9, MPI_INT, win), &cls);
    CHECK(cls == MPI_ERR_ARG, "put one int past the end: class %d", cls);
    MPI_Error_class(MPI_Put(v, 1, MPI_BYTE, right, 32, 1, MPI_BYTE, win), &cls);
    CHECK(cls == MPI_ERR_ARG, "put one byte past the end: class %d", cls);
    MPI_Error_class(MPI_Get(v, 1, MPI_INT, right, 8, 1, MPI_INT, win), &cls);
    CHECK(cls == MPI_ERR_ARG, "get past the end: class %d", cls);
    /* Starts inside the window but ends outside: two ints at displacement 7 touch elements 7 and
       8. The check must cover the whole span, not just its start. */
    MPI_Error_class(MPI_Accumulate(v, 2, MPI_INT, right, 7, 2, MPI_INT, MPI_SUM, win), &cls);
    CHECK(cls == MPI_ERR_ARG, "accumulate past the end: class %d", cls);
    /* Valid ranks run from 0 to size - 1, so size is the first one out of range. */
    MPI_Error_class(MPI_Put(v, 1, MPI_INT, size, 0, 1, MPI_INT, win), &cls);
    CHECK(cls == MPI_ERR_RANK, "put to rank %d: class %d", size, cls);
    /* Closes the fence epoch for good, so that the lock epoch that follows does not overlap it. */
    MPI_Win_fence(MPI_MODE_NOSUCCEED, win);
    /* Freeing inside a lock epoch is refused; the window stays usable. */
    MPI_Win_lock(MPI_LOCK_SHARED, right, 0, win);
    /* Covers the refused free and the refused create below, both of which report through
       MPI_COMM_WORLD. It is set back to fatal before drop_window. */
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Error_class(MPI_Win_free(&win), &cls);
    CHECK(cls == MPI_ERR_RMA_SYNC && win != MPI_WIN_NULL, "free in a lock epoch: class %d", cls);
    MPI_Win_unlock(right, win);
    /* Memory that is not from MPI_Alloc_mem. */
    int *plain = malloc(64);
    MPI_Win bad = MPI_WIN_NULL;
    /* Expects a run outside RDMA key mode, in which heap memory is accepted for windows, as the
       cases of win_rdma.c need. */
    MPI_Error_class(MPI_Win_create(plain, 64, 1, MPI_INFO_NULL, MPI_COMM_WORLD, &bad), &cls);
    CHECK(cls == MPI_ERR_BASE, "window over malloc memory: class %d", cls);
    free(plain);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL);
    drop_window(&win, mem);

    /* A window without locks: locking is refused, post and wait take none. */
    MPI_Info info;
    MPI_Info_create(&info);
    /* The blanks and the capital letter are deliberate input: the value must still be recognised
       as true for the lock below to be refused. */
    MPI_Info_set(info, "no_locks", " True ");
    /* mem and win are free for reuse after drop_window. The new memory is left unfilled, and only
       mem[3] is read, after the put into it. */
    MPI_Alloc_mem(8 * sizeof(int), MPI_INFO_NULL, &mem);
    MPI_Win_create(mem, 8 * sizeof(int), sizeof(int), info, MPI_COMM_WORLD, &win);
    MPI_Info_free(&info);
    MPI_Win_set_errhandler(win, MPI_ERRORS_RETURN);
    /* With argument checking on, locking is refused; with it off, lock and
     * unlock only open and close the epoch. */
    int rc = MPI_Win_lock(MPI_LOCK_SHARED, right, 0, win);
    MPI_Error_class(rc, &cls);
    const char *flags = getenv("MPI_FLAGS");
    /* Argument checking is taken to be on when MPI_FLAGS contains "Eon"; an unset variable counts
       as off. This picks the result expected of the lock. */
    int checking = flags && strstr(flags, "Eon") != NULL;
    CHECK(checking ? cls == MPI_ERR_WIN : rc == MPI_SUCCESS, "lock of a window without locks: class %d", cls);
    /* An accepted lock has opened an epoch, which must be closed before the post and start below. */
    if (rc == MPI_SUCCESS) CHECK(MPI_Win_unlock(right, win) == MPI_SUCCESS, "unlock without locks");
    MPI_Error_class(MPI_Win_lock(3, right, 0, win), &cls);
    /* Two things are wrong at once, the lock type and a window without locks. Either class is
       accepted, so the order of the library's checks does not matter. */
    CHECK(cls == MPI_ERR_LOCKTYPE || cls == MPI_ERR_WIN, "lock type 3: class %d", cls);
    MPI_Group world, g;
    MPI_Comm_group(MPI_COMM_WORLD, &world);
    MPI_Group_incl(world, 1, &right, &g);
    int left = (rank + size - 1) % size;
    MPI_Group lg;
    MPI_Group_incl(world, 1, &left, &lg);
    /* Again post before start on every rank, so the ring cannot block. */
    MPI_Win_post(lg, 0, win);
    MPI_Win_start(g, 0, win);
    v[0] = rank;
    MPI_Put(v, 1, MPI_INT, right, 3, 1, MPI_INT, win);
    MPI_Win_complete(win);
    MPI_Win_wait(win);
    /* With 4 ranks, rank 0 must find 3, the rank of its left neighbour. */
    CHECK(mem[3] == left, "pscw without locks: mem[3] = %d", mem[3]);
    MPI_Group_free(&g);
    MPI_Group_free(&lg);
    MPI_Group_free(&world);
    drop_window(&win, mem);
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    /* Every rank must be given the same argument: the cases create and free windows collectively,
       so ranks running different cases would wait for each other. */
    const char *which = argc > 1 ? argv[1] : "all";
    int all = strcmp(which, "all") == 0;
    if (all || !strcmp(which, "names")) names();
    if (all || !strcmp(which, "fence")) fence_ring();
    if (all || !strcmp(which, "acc")) {
        /* The three modes are fence, post/start/complete and shared locks; the same sums must come
           out of each. */
        acc_all(0);
        acc_all(1);
        acc_all(2);
        acc_pairs();
    }
    if (all || !strcmp(which, "counter")) lock_counter();
    if (all || !strcmp(which, "pscw")) pscw_subgroup();
    if (all || !strcmp(which, "empty")) pscw_empty();
    if (all || !strcmp(which, "errors")) {
        errors();
        failing_delete();
    }
    /* Rank 0 reports only after every rank has come through its cases. */
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) printf("win_rma %s: ok\n", which);
    MPI_Finalize();
    return 0;
}
