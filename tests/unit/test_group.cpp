// Group records: the powers of two, the set operations, inclusion and
// exclusion, rank translation, comparison, free, and refused input.
#include "test_comm_fixture.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"

#include <climits>
#include <vector>

namespace {
using commtest::bare;
using commtest::Job;

// upper is the smallest power of two not below n and lower the largest not above it, so 5 gives 8
// and 4. Zero gives 1 and 0. The results do not grow without end: 300000 gives 262144 and 131072,
// so there upper is less than n.
TEST(GroupPow2, Bounds) {
    struct {
        int n, upper, lower;
    } cases[] = {
        {0, 1, 0},          {1, 1, 1},          {2, 2, 2},           {3, 4, 2},
        {5, 8, 4},          {300, 512, 256},    {512, 512, 512},     {600, 1024, 512},
        {131072, 131072, 131072}, {131073, 262144, 131072}, {300000, 262144, 131072},
    };
    for (const auto &c : cases) {
        // No row expects -7, so an output that was never written shows up as a failure.
        int u = -7, l = -7;
        EXPECT_EQ(qvmp_pow2_bounds(c.n, &u, &l), 0);
        EXPECT_EQ(u, c.upper) << c.n;
        EXPECT_EQ(l, c.lower) << c.n;
    }
}

// The members of a group as world ranks, and its rank.
std::vector<int> members(MPI_Group g) { return std::vector<int>(g->world_ranks, g->world_ranks + g->size); }

class Groups : public ::testing::Test {
  protected:
    Job job{6, 2}; // six processes, this one is world rank 2
    // Members are initialised in the order of declaration, so this reads the world group after job
    // has been constructed. It has to stay below job.
    MPI_Group world = qvmp_comm_world.group;

    // Builds a group from ranks of the world group, where a process's rank is also its world rank,
    // so the list passed in is the expected world_ranks too. The caller owns one reference and
    // gives it back with drop. The check is an EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    MPI_Group incl(std::vector<int> ranks) {
        MPI_Group g = MPI_GROUP_NULL;
        EXPECT_EQ(TMPI_Group_incl(world, static_cast<int>(ranks.size()), ranks.data(), &g), 0);
        return g;
    }
    // Takes the handle by reference because a successful free sets it to MPI_GROUP_NULL.
    void drop(MPI_Group &g) { EXPECT_EQ(TMPI_Group_free(&g), 0); }
};

TEST_F(Groups, SetOperationsTable) {
    enum Op { Union, Inter, Diff };
    struct {
        Op op;
        std::vector<int> a, b, result;
        // The position of this process, world rank 2, in the result, or MPI_UNDEFINED when it is
        // not a member: in {0, 1, 3, 2} it is 3. Intersection and difference keep the order of a,
        // so {5, 2, 0, 1} with {1, 5} gives {5, 1}.
        int rank;
    } cases[] = {
        // the union lists a, then b's members not in a, in b's order
        {Union, {0, 1}, {3, 1, 2}, {0, 1, 3, 2}, 3},
        {Union, {4, 2}, {2, 5}, {4, 2, 5}, 1},
        {Union, {5, 4}, {0}, {5, 4, 0}, MPI_UNDEFINED},
        {Inter, {5, 2, 0, 1}, {1, 5}, {5, 1}, MPI_UNDEFINED},
        {Inter, {3, 2, 1}, {2, 1, 0}, {2, 1}, 0},
        {Diff, {0, 2, 4}, {4}, {0, 2}, 1},
        {Diff, {0, 1, 3}, {0}, {1, 3}, MPI_UNDEFINED},
    };
    for (const auto &c : cases) {
        MPI_Group a = incl(c.a), b = incl(c.b), r = MPI_GROUP_NULL;
        int rc = c.op == Union ? TMPI_Group_union(a, b, &r)
                 : c.op == Inter ? TMPI_Group_intersection(a, b, &r)
                                 : TMPI_Group_difference(a, b, &r);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(members(r), c.result);
        EXPECT_EQ(r->rank, c.rank);
        int upper, lower;
        qvmp_pow2_bounds(r->size, &upper, &lower);
        // The record stores the rounded-up power of two of its own size, so each operation must
        // set it for the new size: three members give 4.
        EXPECT_EQ(r->pow2_ceil, upper);
        drop(r);
        drop(a);
        drop(b);
    }
}

TEST_F(Groups, EmptyResultsAreTheEmptyGroupWithAReference) {
    MPI_Group a = incl({0, 1}), b = incl({3}), r;
    int before = qvmp_group_empty.ref_count;
    ASSERT_EQ(TMPI_Group_intersection(a, b, &r), 0);
    EXPECT_EQ(r, MPI_GROUP_EMPTY);
    ASSERT_EQ(TMPI_Group_difference(a, a, &r), 0);
    EXPECT_EQ(r, MPI_GROUP_EMPTY);
    ASSERT_EQ(TMPI_Group_incl(a, 0, nullptr, &r), 0);
    EXPECT_EQ(r, MPI_GROUP_EMPTY);
    // The first rank lies above the last while the stride is positive. With checking off this is
    // an empty range; RefusedInput shows the same triple refused once checking is on.
    int none[][3] = {{3, 1, 1}};
    ASSERT_EQ(TMPI_Group_range_incl(a, 1, none, &r), 0); // names no rank
    EXPECT_EQ(r, MPI_GROUP_EMPTY);
    ASSERT_EQ(TMPI_Group_union(MPI_GROUP_EMPTY, b, &r), 0);
    EXPECT_EQ(r, b);
    // The union with the empty group returns b itself, not a copy. One reference is from incl and
    // one from the union, and each needs its own free.
    EXPECT_EQ(b->ref_count, 2);
    drop(r);
    // r was overwritten after each of the four empty results without a free, so their references
    // add up and can be counted here. The union returned b and adds none.
    EXPECT_EQ(qvmp_group_empty.ref_count, before + 4);
    drop(a);
    drop(b);
}

TEST_F(Groups, InclusionAndExclusionTable) {
    enum Kind { Incl, Excl, RangeIncl, RangeExcl };
    struct {
        Kind kind;
        std::vector<int> ranks;              // for Incl/Excl
        // Each triple is first, last, stride, with last included. {0, 4, 2} names 0, 2, 4 and {1,
        // 1, 1} adds 1, giving {0, 2, 4, 1} with world rank 2 at position 1. A negative stride
        // counts down.
        std::vector<std::vector<int>> ranges; // for the range forms
        std::vector<int> result;
        int rank;
    } cases[] = {
        {Incl, {4, 2, 0}, {}, {4, 2, 0}, 1},
        {Excl, {0, 5}, {}, {1, 2, 3, 4}, 1},
        {Excl, {2}, {}, {0, 1, 3, 4, 5}, MPI_UNDEFINED},
        {RangeIncl, {}, {{0, 4, 2}, {1, 1, 1}}, {0, 2, 4, 1}, 1},
        {RangeIncl, {}, {{4, 0, -2}}, {4, 2, 0}, 1},
        {RangeIncl, {}, {{5, 3, -1}, {0, 1, 1}}, {5, 4, 3, 0, 1}, MPI_UNDEFINED},
        // ranges that name a rank twice exclude it once
        {RangeExcl, {}, {{0, 2, 1}, {2, 3, 1}}, {4, 5}, MPI_UNDEFINED},
        {RangeExcl, {}, {{5, 1, -2}}, {0, 2, 4}, 1},
    };
    for (const auto &c : cases) {
        MPI_Group r = MPI_GROUP_NULL;
        std::vector<int> flat;
        // The range calls take an array of int[3], which needs all triples in one contiguous
        // block, and a vector of vectors does not provide that.
        for (const auto &t : c.ranges) flat.insert(flat.end(), t.begin(), t.end());
        auto *ranges = reinterpret_cast<int(*)[3]>(flat.data());
        int n = static_cast<int>(c.ranges.size());
        // The count for Incl is fixed at 3, so a new Incl row must list exactly three ranks.
        int rc = c.kind == Incl   ? TMPI_Group_incl(world, 3, c.ranks.data(), &r)
                 : c.kind == Excl ? TMPI_Group_excl(world, static_cast<int>(c.ranks.size()),
                                                    c.ranks.data(), &r)
                 : c.kind == RangeIncl ? TMPI_Group_range_incl(world, n, ranges, &r)
                                       : TMPI_Group_range_excl(world, n, ranges, &r);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(members(r), c.result);
        EXPECT_EQ(r->rank, c.rank);
        drop(r);
    }
}

TEST_F(Groups, ExclusionOfNothingOrEverything) {
    MPI_Group r;
    int before = world->ref_count;
    // Excluding nothing hands back the same group with one more reference, so the free below only
    // lowers the count again.
    ASSERT_EQ(TMPI_Group_excl(world, 0, nullptr, &r), 0);
    EXPECT_EQ(r, world);
    EXPECT_EQ(world->ref_count, before + 1);
    drop(r);
    // Listed backwards, as exclusion does not need the ranks in order.
    int all[] = {5, 4, 3, 2, 1, 0};
    ASSERT_EQ(TMPI_Group_excl(world, 6, all, &r), 0);
    EXPECT_EQ(r, MPI_GROUP_EMPTY);
    drop(r);
    // The distance from INT_MIN to INT_MAX does not fit in an int, so counting the ranks of this
    // range in int arithmetic would overflow.
    int far[][3] = {{INT_MIN, INT_MAX, 1}}; // wider than the group: everything
    ASSERT_EQ(TMPI_Group_range_excl(world, 1, far, &r), 0);
    EXPECT_EQ(r, MPI_GROUP_EMPTY);
    drop(r);
}

TEST_F(Groups, TranslateRanks) {
    MPI_Group a = incl({1, 3, 5}), b = incl({5, 4, 3});
    int in[] = {MPI_PROC_NULL, 0, 1, 2};
    int out[4] = {9, 9, 9, 9};
    // Each rank goes from a to its world rank and then to a position in b. Rank 0 is world rank 1,
    // which b lacks; rank 1 is world rank 3, at position 2; rank 2 is world rank 5, at position 0.
    // MPI_PROC_NULL passes through unchanged.
    ASSERT_EQ(TMPI_Group_translate_ranks(a, 4, in, b, out), 0);
    EXPECT_EQ(std::vector<int>(out, out + 4),
              (std::vector<int>{MPI_PROC_NULL, MPI_UNDEFINED, 2, 0}));
    // a rank outside group1 is refused whatever the checking setting
    int bad[] = {1, 3};
    EXPECT_EQ(bare(TMPI_Group_translate_ranks(a, 2, bad, b, out)), QVMP_ERR_RANK);
    // The first call left MPI_PROC_NULL in this slot, so the 2 can only come from the refused
    // call, which translated rank 1 before it met rank 3.
    EXPECT_EQ(out[0], 2); // results already written stay
    qvmp_checkerr = 1;
    EXPECT_EQ(bare(TMPI_Group_translate_ranks(a, 0, in, b, out)), QVMP_ERR_ARG);
    qvmp_checkerr = 0;
    drop(a);
    drop(b);
}

TEST_F(Groups, Compare) {
    // perm has the members of a in another order, other has the same size but one different
    // member, and small is a prefix of a, so both size and members have to be compared.
    MPI_Group a = incl({0, 1, 2}), same = incl({0, 1, 2}), perm = incl({2, 0, 1}),
              other = incl({0, 1, 3}), small = incl({0, 1});
    struct {
        MPI_Group x, y;
        int result;
    } cases[] = {
        {a, same, MPI_IDENT},       {a, perm, MPI_SIMILAR}, {a, other, MPI_UNEQUAL},
        {a, small, MPI_UNEQUAL},    {MPI_GROUP_EMPTY, MPI_GROUP_EMPTY, MPI_IDENT},
    };
    for (const auto &c : cases) {
        int r = -1;
        ASSERT_EQ(TMPI_Group_compare(c.x, c.y, &r), 0);
        EXPECT_EQ(r, c.result);
    }
    for (MPI_Group g : {a, same, perm, other, small}) {
        // Elements of an initializer list are const, and drop needs a handle it can set to null.
        // Only the copy is nulled, so the named handles must not be used after this loop.
        MPI_Group h = g;
        drop(h);
    }
}

TEST_F(Groups, RefusedInput) {
    MPI_Group r = MPI_GROUP_NULL;
    int dup[] = {1, 1}, out_of_range[] = {0, 6}, negative[] = {-1};
    // overlap names ranks 2 and 3 twice, twice names rank 1 twice, and beyond runs past the last
    // rank, 5. Repeats are refused for inclusion only; the range exclusion table above accepts
    // them.
    int overlap[][3] = {{0, 3, 1}, {2, 4, 1}}, twice[][3] = {{0, 1, 1}, {1, 2, 1}}, beyond[][3] = {{2, 7, 1}}, zero[][3] = {{0, 3, 0}};
    struct {
        const char *what;
        int rc;
        int code;
    } cases[] = {
        {"incl duplicate", TMPI_Group_incl(world, 2, dup, &r), QVMP_ERR_RANK},
        {"incl out of range", TMPI_Group_incl(world, 2, out_of_range, &r), QVMP_ERR_RANK},
        {"excl negative rank", TMPI_Group_excl(world, 1, negative, &r), QVMP_ERR_RANK},
        {"excl duplicate", TMPI_Group_excl(world, 2, dup, &r), QVMP_ERR_RANK},
        {"range_incl overlap", TMPI_Group_range_incl(world, 2, overlap, &r), QVMP_ERR_RANK},
        {"range_incl rank twice", TMPI_Group_range_incl(world, 2, twice, &r), QVMP_ERR_RANK},
        {"range_incl beyond", TMPI_Group_range_incl(world, 1, beyond, &r), QVMP_ERR_ARG},
        {"range_incl stride 0", TMPI_Group_range_incl(world, 1, zero, &r), QVMP_ERR_ARG},
        {"incl negative n", TMPI_Group_incl(world, -1, dup, &r), QVMP_ERR_ARG_NEG},
        {"incl null ranks", TMPI_Group_incl(world, 2, nullptr, &r), QVMP_ERR_ARG_NULL},
        {"incl null group", TMPI_Group_incl(MPI_GROUP_NULL, 1, dup, &r), QVMP_ERR_GROUP_NULL},
        {"union null result", TMPI_Group_union(world, world, nullptr), QVMP_ERR_ARG_NULL},
        {"size null group", TMPI_Group_size(MPI_GROUP_NULL, &dup[0]), QVMP_ERR_GROUP_NULL},
        {"rank null result", TMPI_Group_rank(world, nullptr), QVMP_ERR_ARG_NULL},
    };
    for (const auto &c : cases) EXPECT_EQ(bare(c.rc), c.code) << c.what;
    EXPECT_EQ(r, MPI_GROUP_NULL); // nothing was handed out
    // The refusals above hold with checking off. The ones below are made with it on.
    qvmp_checkerr = 1;
    int inverted[][3] = {{3, 1, 1}};
    EXPECT_EQ(bare(TMPI_Group_range_incl(world, 1, inverted, &r)), QVMP_ERR_ARG);
    EXPECT_EQ(bare(TMPI_Group_range_excl(world, 1, zero, &r)), QVMP_ERR_ARG);
    // Seven ranks are more than the group's six. The code is QVMP_ERR_ARG although the zeros are
    // duplicates as well, so the count is judged before the ranks.
    int seven[7] = {};
    EXPECT_EQ(bare(TMPI_Group_incl(world, 7, seven, &r)), QVMP_ERR_ARG);
    qvmp_checkerr = 0;
}

TEST_F(Groups, FreeAndPermanentGroups) {
    MPI_Group g = incl({1, 2});
    MPI_Group copy = g;
    // Stands for a second holder. The first free lowers the count from 2 to 1 and nulls g alone,
    // so the record is still valid through copy until the second free.
    g->ref_count++;
    drop(g);
    EXPECT_EQ(g, MPI_GROUP_NULL);
    EXPECT_EQ(copy->ref_count, 1);
    drop(copy);
    MPI_Group none = MPI_GROUP_NULL;
    // A null handle is accepted and does nothing, whereas a null pointer to a handle is an error.
    EXPECT_EQ(TMPI_Group_free(&none), 0);
    EXPECT_EQ(bare(TMPI_Group_free(nullptr)), QVMP_ERR_ARG_NULL);
    // the empty group, once handed out and freed, is back at 1 and refuses
    // a further free from the application, with or without checking
    MPI_Group e;
    ASSERT_EQ(TMPI_Group_incl(world, 0, nullptr, &e), 0);
    drop(e);
    EXPECT_EQ(qvmp_group_empty.ref_count, 1);
    e = MPI_GROUP_EMPTY;
    EXPECT_EQ(bare(TMPI_Group_free(&e)), QVMP_ERR_GROUP);
    EXPECT_EQ(e, MPI_GROUP_EMPTY);
    // A copy is passed so that the fixture's own handle stays intact whatever the call does to its
    // argument.
    MPI_Group w = world;
    EXPECT_EQ(bare(TMPI_Group_free(&w)), QVMP_ERR_GROUP);
    EXPECT_EQ(qvmp_comm_world.group, world);
}

TEST_F(Groups, SizeRankAndBeforeInit) {
    int size = -1, rank = -1;
    ASSERT_EQ(TMPI_Group_size(world, &size), 0);
    ASSERT_EQ(TMPI_Group_rank(world, &rank), 0);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(rank, 2);
    // after MPI_Finalize, with checking on (a nested call returns its raw code)
    qvmp_checkerr = 1;
    qvmp_has_been_initialized = 2;
    // Runs the call as if nested inside another MPI routine, so the result is compared directly,
    // without bare.
    commtest::inside_routine(MPI_FINALIZE_CODE, [&] {
        EXPECT_EQ(TMPI_Group_size(world, &size), QVMP_ERR_NOT_INIT);
    });
    // Both globals outlive the test and are put back by hand.
    qvmp_has_been_initialized = 1;
    qvmp_checkerr = 0;
}

} // namespace

namespace {

TEST_F(Groups, MembersHoldTheirProcessEntriesAndWorlds) {
    qvmp_world w{};
    w.key[0] = 7;
    w.key[3] = 2;
    qvmp_proc *p3 = world->procs[3], *p2 = world->procs[2];
    qvmp_world *job_world = p3->world;
    // Moves one process entry to a local world record whose count starts at 0, so the references
    // taken through that entry can be counted apart from the job's own world.
    p3->world = &w;
    int before3 = p3->refcount, before2 = p2->refcount;
    EXPECT_GE(before2, 2); // the world group and the self group
    MPI_Group g = incl({3, 2, 0});
    EXPECT_EQ(p3->refcount, before3 + 1);
    EXPECT_EQ(p2->refcount, before2 + 1);
    // Of the three members only p3 belongs to w, so creating the group adds one reference to it.
    EXPECT_EQ(w.refcount, 1);
    int id[5];
    ASSERT_EQ(qvmp_proc_identity(p3, id), 0);
    // The identity is the four words of the world's key followed by the process's rank in that
    // world, here 3.
    EXPECT_EQ(std::vector<int>(id, id + 5), (std::vector<int>{7, 0, 0, 2, 3}));
    qvmp_world *p2_world = p2->world;
    p2->world = nullptr;
    EXPECT_EQ(qvmp_proc_identity(p2, id), -1); // an entry of no world has no identity
    // Put back before the group is freed, so that the free finds the entry with the world it had
    // when the group was made.
    p2->world = p2_world;
    drop(g);
    EXPECT_EQ(p3->refcount, before3);
    EXPECT_EQ(p2->refcount, before2);
    EXPECT_EQ(w.refcount, 0);
    // Comes after the free, so the drop of w's count to 0 is seen through p3. It must happen
    // before the test returns, because w is a local and the entry would be left pointing at it.
    p3->world = job_world;
}

} // namespace
