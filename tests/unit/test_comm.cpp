// The communicator record: the predefined communicators as MPI_Init fills
// them, the queries, the list and lookup by context id, and the release of a
// record with everything it holds.
#include "test_comm_fixture.h"
#include "qvmp/alloc.h"
#include "qvmp/mt.h"
#include "qvmp/objname.h"
#include "qvmp/topo.h"
#include "fortran_ctypes.h"
#include "qvmp_codes.h"

#include <cstring>
#include <string>

namespace {
using commtest::bare;
using commtest::inside_routine;
using commtest::Job;

TEST(PredefinedComms, FilledAsStartUpLeavesThem) {
    // The caller is rank 3 of 4, so its rank in MPI_COMM_WORLD differs from its rank 0 in
    // MPI_COMM_SELF, and a mix-up between the two records would show.
    Job job(4, 3);
    // the world's other processes are reached over TCP; the caller itself
    // through shared memory
    const int base = QVMP_COMM_PERMANENT | QVMP_COMM_USER | QVMP_COMM_HOSTORDER;
    // Each record takes its own id and the six after it as spares: the world has 0 with spares 1
    // to 6, so self starts at 7 with spares 8 to 13.
    struct {
        qvmp_comm *c;
        int cid, size, rank;
        const char *name;
        int flags;
    } rows[] = {
        {&qvmp_comm_world, 0, 4, 3, "MPI_COMM_WORLD", base},
        {&qvmp_comm_self, 7, 1, 0, "MPI_COMM_SELF", base | QVMP_COMM_ALLSHM},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.c->cid, r.cid);
        EXPECT_EQ(r.c->spare_count, 6);
        for (int i = 0; i < 6; i++) EXPECT_EQ(r.c->spare_cids[i], r.cid + 1 + i);
        EXPECT_EQ(r.c->flags, r.flags);
        EXPECT_EQ(r.c->ref_count, 1);
        EXPECT_EQ(r.c->size, r.size);
        EXPECT_EQ(r.c->rank, r.rank);
        // Pointer equality is meant here: the record borrows the process array of its group and
        // does not keep a copy, so the group has to outlive the record's use of it.
        EXPECT_EQ(r.c->procs, r.c->group->procs);
        EXPECT_EQ(r.c->group->permanent, 1);
        EXPECT_EQ(r.c->remote_group, nullptr);
        EXPECT_STREQ(r.c->name, r.name);
        EXPECT_EQ(qvmp_cid2comm(r.cid), r.c);
        EXPECT_NE(qvmp_comm_ext_get(qvmp_comm_ext_mutex_idx, r.c), nullptr);
    }
    EXPECT_EQ(qvmp_comm_self.procs[0], qvmp_comm_world.procs[3]);
    EXPECT_EQ(qvmp_comm_self.world_ranks[0], 3);
    // Two records with seven ids each mark 0 to 13, spares included; 14 is the first free id.
    for (int cid = 0; cid < 16; cid++) EXPECT_EQ(qvmp_cid_inuse(cid), cid < 14) << cid;
    EXPECT_EQ(qvmp_cid_next, 1024);
    EXPECT_NE(qvmp_comm_world.coll_requests, nullptr);
    EXPECT_EQ(qvmp_comm_self.coll_requests, nullptr);
    EXPECT_EQ(qvmp_comm_list, &qvmp_comm_self); // newest first
    EXPECT_EQ(qvmp_comm_self.next, &qvmp_comm_world);
    // the world attributes arrive in C as pointers to their integers
    struct {
        int keyval, value;
    } attrs[] = {{MPI_UNIVERSE_SIZE, 4}, {MPI_APPNUM, 0}, {MPI_LASTUSEDCODE, 0x3fffffff}};
    for (const auto &a : attrs) {
        int *v = nullptr, flag = 0;
        ASSERT_EQ(TMPI_Attr_get(MPI_COMM_WORLD, a.keyval, &v, &flag), 0);
        ASSERT_EQ(flag, 1);
        EXPECT_EQ(*v, a.value);
    }
    EXPECT_EQ(qvmp_cid2comm(20), nullptr);
}

TEST(PredefinedComms, FinalizeReleasesWhatTheyHold) {
    {
        // The inner scope ends the job before the checks run. The predefined records are static
        // objects, so their fields can still be read afterwards.
        Job job(2, 0);
    }
    EXPECT_EQ(qvmp_comm_world.group, nullptr);
    EXPECT_EQ(qvmp_comm_world.name, nullptr);
    EXPECT_EQ(qvmp_comm_world.attr_slots, nullptr);
    EXPECT_EQ(qvmp_comm_world.ext, nullptr);
    EXPECT_EQ(qvmp_comm_list, nullptr);
    EXPECT_FALSE(qvmp_cid_inuse(0));
    // Both predefined handlers are back to one reference, so the communicators gave up the
    // references they held.
    EXPECT_EQ(qvmp_errors_are_fatal.refcount, 1);
    EXPECT_EQ(qvmp_errors_return.refcount, 1);
}

// A communicator made the way constructors make one: an intracommunicator
// over a group of the world, or an intercommunicator whose remote group is
// another part of the world.
qvmp_comm *make_comm(std::vector<int> local, int cid, std::vector<int> remote = {},
                     int local_cid = -1) {
    // Zeroed memory matters: fields that are not set below, such as remote_group and local_comm of
    // an intracommunicator, have to read as null when the record is queried or released. The
    // record ends with qvmp_comm_free.
    auto *c = static_cast<qvmp_comm *>(QVMP_CALLOC(1, sizeof(qvmp_comm)));
    // The checks in this helper are EXPECT and not ASSERT because it returns a value, and ASSERT
    // only compiles in functions returning void.
    EXPECT_EQ(qvmp_comm_init(c, &qvmp_comm_world, remote.empty() ? QVMP_COMM_USER
                                                                  : QVMP_COMM_USER | QVMP_COMM_INTER),
              0);
    EXPECT_EQ(TMPI_Group_incl(qvmp_comm_world.group, static_cast<int>(local.size()), local.data(),
                              &c->group),
              0);
    // The group that ranks in calls refer to: the record's own group for an intracommunicator, the
    // remote one for an intercommunicator.
    qvmp_group *addressed = c->group;
    if (!remote.empty()) {
        EXPECT_EQ(TMPI_Group_incl(qvmp_comm_world.group, static_cast<int>(remote.size()),
                                  remote.data(), &c->remote_group),
                  0);
        addressed = c->remote_group;
        // The local communicator is an ordinary intracommunicator over the same local ranks, built
        // by one level of recursion. It needs a real local_cid, since the default of -1 would be
        // marked and linked as an id.
        c->local_comm = make_comm(local, local_cid);
    }
    // The rank comes from the local group, while size, procs and world_ranks describe the
    // addressed group. For local {1} and remote {2, 3} the size field is therefore 2, though the
    // local group has one member.
    c->rank = c->group->rank;
    c->size = addressed->size;
    c->procs = addressed->procs;
    c->world_ranks = addressed->world_ranks;
    c->cid = cid;
    // The id is marked by hand, since no agreement between processes runs here; the release clears
    // the mark again.
    qvmp_cid_mark(cid);
    qvmp_comm_link(c);
    if (remote.empty()) {
        EXPECT_EQ(qvmp_comm_makecoll(c), 0);
    }
    return c;
}

class Comms : public ::testing::Test {
  protected:
    // A new job for each case, with the caller as world rank 1. Start-up occupies ids 0 to 13, so
    // the cases number their own communicators from 100 upwards.
    Job job{4, 1};
};

TEST_F(Comms, Queries) {
    // The caller, world rank 1, is the middle entry of {2, 1, 0}, hence rank 1 in perm. The group
    // of other has the same size as that of a but a different member, so comparing sizes alone
    // would not tell them apart.
    qvmp_comm *a = make_comm({0, 1, 2}, 100), *same = make_comm({0, 1, 2}, 101),
              *perm = make_comm({2, 1, 0}, 102), *other = make_comm({0, 1, 3}, 103),
              *inter = make_comm({1}, 104, {2, 3}, 105);
    struct {
        MPI_Comm x, y;
        int result;
    } cmp[] = {
        {a, a, MPI_IDENT},          {a, same, MPI_CONGRUENT},   {a, perm, MPI_SIMILAR},
        {a, other, MPI_UNEQUAL},    {a, inter, MPI_UNEQUAL},    {MPI_COMM_NULL, MPI_COMM_NULL, MPI_IDENT},
        {a, MPI_COMM_NULL, MPI_UNEQUAL},
    };
    for (const auto &c : cmp) {
        int r = -1;
        ASSERT_EQ(TMPI_Comm_compare(c.x, c.y, &r), 0);
        EXPECT_EQ(r, c.result);
    }
    int v = -1;
    EXPECT_EQ(TMPI_Comm_rank(perm, &v), 0);
    EXPECT_EQ(v, 1);
    // The answer has to come from the local group: the size field of inter holds 2, the number of
    // remote processes.
    EXPECT_EQ(TMPI_Comm_size(inter, &v), 0);
    EXPECT_EQ(v, 1); // the local group's size
    EXPECT_EQ(TMPI_Comm_remote_size(inter, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(TMPI_Comm_test_inter(inter, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(TMPI_Comm_test_inter(a, &v), 0);
    EXPECT_EQ(v, 0);
    MPI_Group g = MPI_GROUP_NULL;
    // The query hands out the same group record with one more reference, which the caller must
    // give back through TMPI_Group_free.
    int refs = inter->remote_group->ref_count;
    ASSERT_EQ(TMPI_Comm_remote_group(inter, &g), 0);
    EXPECT_EQ(g, inter->remote_group);
    EXPECT_EQ(g->ref_count, refs + 1);
    EXPECT_EQ(TMPI_Group_free(&g), 0);
    // Unlike the size and rank queries, this one accepts a null communicator and succeeds with the
    // null group.
    ASSERT_EQ(TMPI_Comm_group(MPI_COMM_NULL, &g), 0);
    EXPECT_EQ(g, MPI_GROUP_NULL);
    for (qvmp_comm *c : {a, same, perm, other, inter}) EXPECT_EQ(qvmp_comm_free(c), 0);
}

TEST_F(Comms, RefusedQueries) {
    // The outputs start with values other than the expected ones, so that the writes made on
    // refusal are visible: MPI_UNDEFINED for a number, the null group for a group.
    int v = 0;
    // a null communicator's size is refused even with checking off
    EXPECT_EQ(bare(TMPI_Comm_size(MPI_COMM_NULL, &v)), QVMP_ERR_COMM_NULL);
    EXPECT_EQ(v, MPI_UNDEFINED);
    v = 0;
    EXPECT_EQ(bare(TMPI_Comm_rank(MPI_COMM_NULL, &v)), QVMP_ERR_COMM_NULL);
    EXPECT_EQ(v, MPI_UNDEFINED);
    EXPECT_EQ(bare(TMPI_Comm_remote_size(MPI_COMM_WORLD, &v)), QVMP_ERR_COMM_INTRA);
    MPI_Group g = MPI_GROUP_EMPTY;
    EXPECT_EQ(bare(TMPI_Comm_remote_group(MPI_COMM_WORLD, &g)), QVMP_ERR_COMM_INTRA);
    EXPECT_EQ(g, MPI_GROUP_NULL);
    EXPECT_EQ(bare(TMPI_Comm_test_inter(MPI_COMM_NULL, &v)), QVMP_ERR_COMM_NULL);
    EXPECT_EQ(bare(TMPI_Comm_size(MPI_COMM_WORLD, nullptr)), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(bare(TMPI_Comm_set_name(MPI_COMM_WORLD, nullptr)), QVMP_ERR_ARG_NULL);
    char name[MPI_MAX_OBJECT_NAME];
    EXPECT_EQ(bare(TMPI_Comm_get_name(MPI_COMM_NULL, name, &v)), QVMP_ERR_COMM_NULL);
}

TEST_F(Comms, Names) {
    qvmp_comm *c = make_comm({0, 1}, 100);
    char name[MPI_MAX_OBJECT_NAME];
    int len = -1;
    // A communicator without a name is not an error; it reads as an empty string of length 0.
    ASSERT_EQ(TMPI_Comm_get_name(c, name, &len), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(len, 0);
    std::string longname(70, 'n');
    // A name that is too long is cut silently: setting 70 characters succeeds and 63 are kept,
    // with the terminator not counted in the length.
    ASSERT_EQ(TMPI_Comm_set_name(c, longname.c_str()), 0);
    ASSERT_EQ(TMPI_Comm_get_name(c, name, &len), 0);
    EXPECT_EQ(len, 63);
    EXPECT_EQ(std::string(name), longname.substr(0, 63));
    ASSERT_EQ(TMPI_Comm_get_name(MPI_COMM_WORLD, name, &len), 0);
    EXPECT_STREQ(name, "MPI_COMM_WORLD");
    EXPECT_EQ(qvmp_comm_free(c), 0);
}

TEST_F(Comms, ListAndLookupByContextId) {
    // New records go to the head of the list, so the search meets c before a, and id 200 finds a
    // again once c has left.
    qvmp_comm *a = make_comm({0, 1}, 200), *b = make_comm({1, 2}, 201),
              *c = make_comm({1, 3}, 200); // a newer record with the same id
    EXPECT_EQ(qvmp_cid2comm(201), b);
    EXPECT_EQ(qvmp_cid2comm(200), c);
    EXPECT_EQ(qvmp_comm_free(c), 0);
    EXPECT_EQ(qvmp_cid2comm(200), a);
    EXPECT_EQ(qvmp_comm_free(b), 0);
    EXPECT_EQ(qvmp_cid2comm(201), nullptr);
    EXPECT_EQ(qvmp_comm_list, a);
    EXPECT_EQ(qvmp_comm_free(a), 0);
    EXPECT_EQ(qvmp_comm_list, &qvmp_comm_self);
}

// Global because the callback is a plain C function that gets no counter from these tests; a case
// sets it to zero before counting.
int deletes;
int count_delete(MPI_Comm, int, void *, void *) {
    deletes++;
    return 0;
}
int refuse_delete(MPI_Comm, int, void *, void *) { return MPI_ERR_OTHER; }

TEST_F(Comms, FreeReleasesEverythingTheRecordHolds) {
    qvmp_comm *c = make_comm({0, 1, 2}, 300);
    // The spares are set by hand and marked in the bitmap, as the release has to clear them along
    // with the record's own id 300.
    c->spare_cids[0] = 301;
    c->spare_cids[1] = 302;
    c->spare_count = 2;
    qvmp_cid_mark(301);
    qvmp_cid_mark(302);
    // Start-up has already marked id 5 for the world. It must survive the release, which may clear
    // only ids that belong to this record.
    qvmp_cid_mark(5); // a spare of MPI_COMM_WORLD
    c->node_comm = &qvmp_comm_self;
    // The leader communicator belongs to the record and is released with it, so its id 303, its
    // attribute and its error handler reference must go too.
    c->leader_comm = make_comm({1}, 303);
    int key = -1;
    ASSERT_EQ(TMPI_Comm_create_keyval(nullptr, count_delete, &key, nullptr), 0);
    ASSERT_EQ(TMPI_Comm_set_attr(c, key, nullptr), 0);
    ASSERT_EQ(TMPI_Comm_set_attr(c->leader_comm, key, nullptr), 0);
    // The key is freed while two attributes still use it. Their delete callback must run all the
    // same, which the count of 2 below proves.
    ASSERT_EQ(TMPI_Comm_free_keyval(&key), 0);
    qvmp_group *g = c->group;
    // Read after both communicators exist, each with a reference to the parent's handler, so the
    // release lowers the count by exactly 2.
    int eh_refs = qvmp_comm_world.errhandler->refcount;
    g->ref_count++; // keep the group visible after the free
    // With two references the first free only drops one; the callbacks and the release wait for
    // the second.
    c->ref_count = 2;
    deletes = 0;
    EXPECT_EQ(qvmp_comm_free(c), 0); // one reference left: nothing happens
    EXPECT_EQ(deletes, 0);
    EXPECT_EQ(qvmp_comm_free(c), 0);
    EXPECT_EQ(deletes, 2); // its attribute and its leader communicator's
    for (int cid : {300, 301, 302, 303}) EXPECT_FALSE(qvmp_cid_inuse(cid)) << cid;
    EXPECT_TRUE(qvmp_cid_inuse(5));
    EXPECT_EQ(g->ref_count, 1);
    EXPECT_EQ(qvmp_comm_world.errhandler->refcount, eh_refs - 2);
    EXPECT_EQ(qvmp_comm_self.ref_count, 1); // node communicator untouched
    EXPECT_EQ(qvmp_keyget(key), nullptr) << "the key went with its last attribute";
    MPI_Group gg = g;
    EXPECT_EQ(TMPI_Group_free(&gg), 0);
    EXPECT_EQ(qvmp_comm_free(nullptr), 0);
}

TEST_F(Comms, FreeOfAnIntercommunicatorFreesItsLocalCommunicator) {
    qvmp_comm *ic = make_comm({0, 1}, 400, {2, 3}, 401);
    EXPECT_EQ(qvmp_cid2comm(401), ic->local_comm);
    // One call frees both records: id 400 of the intercommunicator and id 401 of its local
    // communicator become available together.
    EXPECT_EQ(qvmp_comm_free(ic), 0);
    EXPECT_FALSE(qvmp_cid_inuse(400));
    EXPECT_FALSE(qvmp_cid_inuse(401));
    EXPECT_EQ(qvmp_cid2comm(401), nullptr);
}

TEST_F(Comms, AFailingAttributeDeletionKeepsTheCommunicator) {
    qvmp_comm *c = make_comm({0, 1}, 500);
    int key;
    ASSERT_EQ(TMPI_Comm_create_keyval(nullptr, refuse_delete, &key, nullptr), 0);
    ASSERT_EQ(TMPI_Comm_set_attr(c, key, nullptr), 0);
    // The attributes are deleted before anything else is given up. When a callback refuses, its
    // code is returned and the record stays usable: still linked, id marked, one reference.
    inside_routine(MPI_COMM_FREE_CODE, [&] { EXPECT_EQ(qvmp_comm_free(c), MPI_ERR_OTHER); });
    EXPECT_EQ(c->ref_count, 1);
    EXPECT_EQ(qvmp_cid2comm(500), c);
    EXPECT_TRUE(qvmp_cid_inuse(500));
    // The callback would refuse again, so the slot is emptied directly and the key released by
    // hand; only then can the free below succeed.
    c->attr_slots[key] = qvmp_attr_slot{0, 0};
    qvmp_keyfree(key);
    EXPECT_EQ(qvmp_comm_free(c), 0);
}

TEST_F(Comms, PredefinedRecordsKeepTheirLastReference) {
    // The refusal must leave the count at 1 and the record in the list, since the job still uses
    // it.
    EXPECT_EQ(bare(qvmp_comm_free(&qvmp_comm_world)), QVMP_ERR_COMM);
    EXPECT_EQ(qvmp_comm_world.ref_count, 1);
    EXPECT_EQ(qvmp_cid2comm(0), &qvmp_comm_world);
}

TEST_F(Comms, EveryRecordHasItsCollectiveLocks) {
    qvmp_comm *a = make_comm({0}, 600);
    // The first, an inner and the last slot, to cover both ends of the lock block.
    for (int slot : {0, 9, QVMP_NCOLL_LOCKS - 1}) {
        pthread_mutex_t *cs = qvmp_coll_lock_slot(a, slot);
        ASSERT_NE(cs, nullptr);
        // A second trylock by the same thread succeeds only on a recursive mutex; a plain one
        // would report busy. Each successful lock needs its own unlock.
        EXPECT_EQ(pthread_mutex_trylock(cs), 0);
        EXPECT_EQ(pthread_mutex_trylock(cs), 0); // re-entrant for its holder
        pthread_mutex_unlock(cs);
        pthread_mutex_unlock(cs);
    }
    EXPECT_NE(qvmp_coll_lock_slot(&qvmp_comm_world, 5), qvmp_coll_lock_slot(&qvmp_comm_self, 5));
    EXPECT_EQ(qvmp_comm_free(a), 0); // the block goes with the record
}

TEST(ObjectNames, SetKeepsSixtyThreeCharacters) {
    // A null slot stands for an object without a name, and reading it gives an empty string.
    char *slot = nullptr;
    char buf[MPI_MAX_OBJECT_NAME];
    int len = -1;
    qvmp_get_object_name(&slot, buf, &len);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(len, 0);
    std::string text(70, 'x');
    ASSERT_EQ(qvmp_set_object_name(&slot, text.c_str()), 0);
    qvmp_get_object_name(&slot, buf, &len);
    EXPECT_EQ(len, 63);
    // A second set replaces the longer name entirely, with nothing left of the old 63 characters.
    ASSERT_EQ(qvmp_set_object_name(&slot, "short"), 0);
    qvmp_get_object_name(&slot, buf, &len);
    EXPECT_STREQ(buf, "short");
    // The slot owns its string, and no record exists here to release it.
    QVMP_FREE(slot);
}

} // namespace

namespace {

// The start-up order of a job of one, then the C interface on its objects.
TEST(JobOfOne, StartUpOrderAndTheCInterface) {
    Job job(1, 0);
    // The topology key and the Fortran handles are set up on top of the started job; the handle
    // conversions below depend on the second call.
    ASSERT_EQ(qvmp_topo_keyval_init(), 0);
    ASSERT_EQ(qvmp_init_fortran_handles(), 0);
    int size = -1, rank = -1, result = -1, flag = -1, status = 0;
    EXPECT_EQ(MPI_Comm_size(MPI_COMM_WORLD, &size), MPI_SUCCESS);
    EXPECT_EQ(MPI_Comm_rank(MPI_COMM_WORLD, &rank), MPI_SUCCESS);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(rank, 0);
    // the same one process under another context
    EXPECT_EQ(MPI_Comm_compare(MPI_COMM_WORLD, MPI_COMM_SELF, &result), MPI_SUCCESS);
    EXPECT_EQ(result, MPI_CONGRUENT);
    // Without an attached topology the query still succeeds and reports MPI_UNDEFINED.
    EXPECT_EQ(MPI_Topo_test(MPI_COMM_WORLD, &status), MPI_SUCCESS);
    EXPECT_EQ(status, MPI_UNDEFINED);
    int *appnum = nullptr;
    EXPECT_EQ(MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_APPNUM, &appnum, &flag), MPI_SUCCESS);
    ASSERT_EQ(flag, 1);
    EXPECT_EQ(*appnum, 0);
    // Predefined attributes are read-only for callers. The returned code may carry more than the
    // class, so it is reduced with MPI_Error_class before the comparison.
    int code = MPI_Attr_put(MPI_COMM_WORLD, MPI_UNIVERSE_SIZE, nullptr);
    int cls = -1;
    MPI_Error_class(code, &cls);
    EXPECT_EQ(cls, MPI_ERR_ARG);
    // The predefined communicators have fixed Fortran handles, 0 for the world and 1 for self.
    EXPECT_EQ(MPI_Comm_c2f(MPI_COMM_WORLD), 0);
    EXPECT_EQ(MPI_Comm_f2c(1), MPI_COMM_SELF);
    MPI_Group g = MPI_GROUP_NULL;
    EXPECT_EQ(MPI_Comm_group(MPI_COMM_WORLD, &g), MPI_SUCCESS);
    // the first object mapped after the fixed ones
    EXPECT_EQ(MPI_Group_c2f(g), qvmp::fortran::kFixedHandles);
    EXPECT_EQ(MPI_Group_free(&g), MPI_SUCCESS);
    EXPECT_EQ(qvmp_topo_keyval_free(), 0);
}

} // namespace
