// Keyvals and attribute caching: the key table, attribute slots, the five
// operations on communicators and windows, the permanent-key rule, and the
// copy and delete callbacks on duplication and release.
#include "test_comm_fixture.h"
#include "qvmp/alloc.h"
#include "qvmp/handles.h"
#include "qvmp/win.h"
#include "qvmp_codes.h"

#include <cstdint>
#include <vector>

namespace {
using commtest::bare;
using commtest::inside_routine;
using commtest::Job;

// A communicator record with nothing but attribute slots, live in the
// handle registry as the library's own records are.
struct BareComm {
    qvmp_comm c{};
    BareComm() {
        // CopyStepOfDuplication expects this -1 to reach its Fortran copy callback as the index of
        // the old communicator.
        c.fidx = -1;
        // Many tests make a call fail on purpose and compare the code it returns, so errors on
        // this record have to come back to the caller.
        c.errhandler = &qvmp_errors_return;
        qvmp_handle_register(&c, QVMP_HANDLE_COMM);
    }
    ~BareComm() {
        // The slot index is the keyval itself, so k serves both for the flag test and for the
        // delete call. Going through TMPI_Comm_delete_attr runs the delete callbacks and drops the
        // references on the keys, which freeing the array alone would not do. The record must
        // still be registered here, because the call receives it as a handle.
        for (int k = 0; k < c.attr_count; k++)
            if (c.attr_slots[k].flags & QVMP_ATTR_SET) TMPI_Comm_delete_attr(&c, k);
        QVMP_FREE(c.attr_slots);
        qvmp_handle_forget(&c);
    }
};

// A window record registered for the length of a test.
struct BareWin {
    qvmp_win w{};
    BareWin() {
        w.comm.fidx = -1;
        w.comm.errhandler = &qvmp_errors_return;
        qvmp_handle_register(&w, QVMP_HANDLE_WIN);
    }
    // Unlike BareComm, this does not release attribute slots. A test that attaches something to
    // the window calls qvmp_attr_free_win itself before the record goes out of scope.
    ~BareWin() { qvmp_handle_forget(&w); }
};

// What the callbacks saw.
struct Calls {
    int copies = 0, deletes = 0;
    std::vector<intptr_t> deleted;
    // Written by counting_copy and counting_delete alike, so it holds the handle of whichever ran
    // last. refusing_copy leaves it alone.
    void *last_handle = nullptr;
} calls;

// The out argument is really the address of a pointer-sized slot, hence the cast. A flag of 1
// tells the caller to keep the attribute on the new object.
int counting_copy(MPI_Comm old, int, void *, void *in, void *out, int *flag) {
    calls.copies++;
    calls.last_handle = old;
    *static_cast<void **>(out) = in;
    *flag = 1;
    return 0;
}
// Success with a flag of 0 leaves the attribute off the duplicate without failing the duplication,
// which is a different outcome from failing_copy.
int refusing_copy(MPI_Comm, int, void *, void *, void *, int *flag) {
    calls.copies++;
    *flag = 0;
    return 0;
}
// Writes neither the output nor the flag: the nonzero return alone has to stop the copy.
int failing_copy(MPI_Comm, int, void *, void *, void *, int *) { return MPI_ERR_OTHER; }
int counting_delete(MPI_Comm c, int, void *value, void *) {
    calls.deletes++;
    calls.last_handle = c;
    calls.deleted.push_back(reinterpret_cast<intptr_t>(value));
    return 0;
}
// A nonzero return makes the set or delete that triggered it fail with this code, and the
// attribute stays in place.
int failing_delete(MPI_Comm, int, void *, void *) {
    calls.deletes++;
    return MPI_ERR_INTERN;
}

// Attribute values are pointer-sized words, so a small integer can travel as a pointer that is
// compared but not dereferenced.
void *word(intptr_t v) { return reinterpret_cast<void *>(v); }

class Attrs : public ::testing::Test {
  protected:
    Job job;
    // calls is a global and outlives the fixture object, so counts from the previous test would
    // leak into this one without the reset.
    void SetUp() override { calls = Calls{}; }
    // Returns a value, so it has to use EXPECT: the ASSERT macros need a void function. The keyval
    // starts at -1 so that a creation that writes nothing does not pass for a live key.
    int key(MPI_Comm_copy_attr_function *copy = nullptr,
            MPI_Comm_delete_attr_function *del = nullptr) {
        int k = -1;
        EXPECT_EQ(TMPI_Comm_create_keyval(copy, del, &k, nullptr), 0);
        return k;
    }
};

TEST_F(Attrs, KeyTableGrowsBySixteenAndReusesTheLowestFreeKeyval) {
    EXPECT_EQ(qvmp_nkeys, 16);
    // The predefined keys take 0 to 13, so two application keys, 14 and 15, fill the initial table
    // of 16.
    EXPECT_EQ(qvmp_nkeys_used, QVMP_NPREDEF_KEYS);
    int a = key(), b = key();
    EXPECT_EQ(a, 14);
    EXPECT_EQ(b, 15);
    int c = key(); // the seventeenth live key grows the table
    EXPECT_EQ(c, 16);
    EXPECT_EQ(qvmp_nkeys, 32);
    // No attribute uses this key, so freeing it empties its entry at once. The next creation then
    // gets 14 again, although 15 and 16 are still live.
    ASSERT_EQ(TMPI_Comm_free_keyval(&a), 0);
    EXPECT_EQ(a, MPI_KEYVAL_INVALID);
    EXPECT_EQ(key(), 14);
    for (int k = 0; k < QVMP_NPREDEF_KEYS; k++)
        EXPECT_TRUE(qvmp_keyget(k)->flags & QVMP_KEY_PERMANENT) << k;
    EXPECT_EQ(qvmp_keyget(-1), nullptr);
    // 40 lies beyond the table of 32 entries. The lookup answers null on both sides of the range
    // instead of reading outside the table.
    EXPECT_EQ(qvmp_keyget(40), nullptr);
}

TEST_F(Attrs, AttachingAHighKeyvalSizesTheSlotArrayInSteps) {
    int k;
    // Keyvals come out in ascending order while none are freed, so the loop ends exactly when 33
    // has become a live key.
    do k = key();
    while (k < 33);
    BareComm o;
    ASSERT_EQ(TMPI_Comm_set_attr(&o.c, 33, word(7)), 0);
    // Slot 33 needs at least 34 entries, and growth in steps of 16 rounds that up to 48.
    EXPECT_EQ(o.c.attr_count, 48);
    for (int i = 0; i < 48; i++)
        EXPECT_EQ((o.c.attr_slots[i].flags & QVMP_ATTR_SET) != 0, i == 33) << i;
    // One reference comes from the creation of the key and one from the attribute just attached.
    EXPECT_EQ(qvmp_keyget(33)->ref_count, 2);
}

TEST_F(Attrs, SetGetDeleteAndReplacement) {
    BareComm o;
    int k = key(nullptr, counting_delete);
    void *v = word(1);
    // Neither starting value is one the call should produce: the flag must change to 0, while v
    // must keep its old word.
    int flag = -1;
    ASSERT_EQ(TMPI_Comm_get_attr(&o.c, k, &v, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(v, word(1)); // untouched
    // Deleting an absent attribute is an error, whereas getting one succeeds and reports it
    // through the flag.
    EXPECT_EQ(bare(TMPI_Comm_delete_attr(&o.c, k)), QVMP_ERR_OTHER);
    ASSERT_EQ(TMPI_Comm_set_attr(&o.c, k, word(0x1234)), 0);
    ASSERT_EQ(TMPI_Attr_get(&o.c, k, &v, &flag), 0); // MPI-1 and MPI-2 forms agree
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(v, word(0x1234));
    // a second set runs the delete callback once, with the first value
    ASSERT_EQ(TMPI_Attr_put(&o.c, k, word(0x5678)), 0);
    EXPECT_EQ(calls.deleted, std::vector<intptr_t>{0x1234});
    EXPECT_EQ(calls.last_handle, &o.c);
    // Replacement gives up the old attribute's reference and takes one for the new, so the count
    // stays at 2 rather than rising to 3.
    EXPECT_EQ(qvmp_keyget(k)->ref_count, 2);
    ASSERT_EQ(TMPI_Comm_delete_attr(&o.c, k), 0);
    EXPECT_EQ(calls.deleted, (std::vector<intptr_t>{0x1234, 0x5678}));
    EXPECT_EQ(qvmp_keyget(k)->ref_count, 1);
}

TEST_F(Attrs, AFailingDeleteCallbackKeepsTheOldValue) {
    BareComm o;
    int k = key(nullptr, failing_delete);
    ASSERT_EQ(TMPI_Comm_set_attr(&o.c, k, word(11)), 0);
    // The slot is occupied, so the delete callback runs for 11 before 22 may be stored. Its
    // failure code comes back and 22 is dropped.
    EXPECT_EQ(bare(TMPI_Comm_set_attr(&o.c, k, word(22))), MPI_ERR_INTERN);
    EXPECT_EQ(bare(TMPI_Comm_delete_attr(&o.c, k)), MPI_ERR_INTERN);
    EXPECT_EQ(qvmp_keyget(k)->ref_count, 2);
    void *v = nullptr;
    int flag = 0;
    ASSERT_EQ(TMPI_Comm_get_attr(&o.c, k, &v, &flag), 0);
    EXPECT_EQ(v, word(11));
    // The destructor of o deletes this attribute once more. With the failing callback still
    // installed that would be refused again, and the key would keep its reference.
    qvmp_keyget(k)->delete_fn = nullptr; // let the object go
}

TEST_F(Attrs, PermanentKeysAndKinds) {
    BareComm o;
    BareWin bw;
    qvmp_win &w = bw.w;
    // This test creates no keys, so 30 is not a live keyval for either kind of object.
    int dead = 30;
    for (int k : {MPI_TAG_UB, MPI_HOST, IMPI_HOST_COLOR, MPI_UNIVERSE_SIZE, MPI_LASTUSEDCODE}) {
        EXPECT_EQ(bare(TMPI_Attr_put(&o.c, k, word(1))), QVMP_ERR_ARG_PERMKEY) << k;
        EXPECT_EQ(bare(TMPI_Attr_delete(&o.c, k)), QVMP_ERR_ARG_PERMKEY) << k;
        // The free call takes an address and writes MPI_KEYVAL_INVALID there on success. A refused
        // free must leave the number as it was.
        int kv = k;
        EXPECT_EQ(bare(TMPI_Keyval_free(&kv)), QVMP_ERR_ARG_PERMKEY) << k;
        EXPECT_EQ(kv, k);
    }
    // The kind of the key is judged before its permanence: on a communicator these window keys
    // count as wrong keyvals, and on a window the permanent-key rule applies.
    for (int k : {MPI_WIN_BASE, MPI_WIN_SIZE, MPI_WIN_DISP_UNIT}) {
        EXPECT_EQ(bare(TMPI_Attr_put(&o.c, k, word(1))), QVMP_ERR_KEYVAL) << k;
        EXPECT_EQ(bare(TMPI_Win_set_attr(&w, k, word(1))), QVMP_ERR_ARG_PERMKEY) << k;
    }
    EXPECT_EQ(bare(TMPI_Attr_put(&o.c, dead, word(1))), QVMP_ERR_KEYVAL);
    EXPECT_EQ(bare(TMPI_Win_set_attr(&w, dead, word(1))), QVMP_ERR_KEYVAL);
    // a negative keyval: refused by the key lookup, or by checking
    EXPECT_EQ(bare(TMPI_Comm_set_attr(&o.c, -3, word(1))), QVMP_ERR_KEYVAL);
    // With checking on, a negative keyval is caught earlier and gets a more specific code, and the
    // free call has a code of its own. The switch is global, so it is set back to 0 below.
    qvmp_checkerr = 1;
    EXPECT_EQ(bare(TMPI_Comm_set_attr(&o.c, -3, word(1))), QVMP_ERR_ARG_NEG_KEY);
    int neg = -3;
    EXPECT_EQ(bare(TMPI_Comm_free_keyval(&neg)), QVMP_ERR_ARG_NEG);
    qvmp_checkerr = 0;
    // the library's own work may put and delete predefined attributes
    inside_routine(MPI_INIT_CODE, [&] {
        // The same put was refused a few lines above; what differs is that a library routine is
        // now in progress.
        EXPECT_EQ(TMPI_Attr_put(&o.c, MPI_TAG_UB, word(0x3fffffff)), 0);
        EXPECT_EQ(TMPI_Win_set_attr(&w, MPI_WIN_BASE, word(64)), 0);
    });
    int *ub = nullptr, flag = 0;
    // The put stored 0x3fffffff as a plain word. Marked as an inline integer, the slot makes the
    // get return the address of the stored number, so ub can be dereferenced.
    o.c.attr_slots[MPI_TAG_UB].flags |= QVMP_ATTR_INLINE | QVMP_ATTR_INT;
    ASSERT_EQ(TMPI_Attr_get(&o.c, MPI_TAG_UB, &ub, &flag), 0);
    EXPECT_EQ(*ub, 0x3fffffff);
    inside_routine(MPI_FINALIZE_CODE, [&] {
        // This has to happen inside a routine. Left to the destructor of o, the delete would come
        // from outside the library and be refused because the key is permanent.
        EXPECT_EQ(TMPI_Attr_delete(&o.c, MPI_TAG_UB), 0);
        EXPECT_EQ(qvmp_attr_free_win(&w), 0);
    });
    EXPECT_EQ(w.attr_slots, nullptr);
}

TEST_F(Attrs, NullObjectsAndPointers) {
    int k = key(), flag;
    void *v;
    // The keyval is live, so the error can come from the null object and not from the key.
    EXPECT_EQ(bare(TMPI_Comm_set_attr(MPI_COMM_NULL, k, nullptr)), QVMP_ERR_COMM_NULL);
    EXPECT_EQ(bare(TMPI_Win_get_attr(MPI_WIN_NULL, k, &v, &flag)), QVMP_ERR_WIN_NULL);
    EXPECT_EQ(bare(TMPI_Comm_get_attr(MPI_COMM_WORLD, k, nullptr, &flag)), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(bare(TMPI_Comm_get_attr(MPI_COMM_WORLD, k, &v, nullptr)), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(bare(TMPI_Comm_create_keyval(nullptr, nullptr, nullptr, nullptr)),
              QVMP_ERR_ARG_NULL);
    EXPECT_EQ(bare(TMPI_Keyval_free(nullptr)), QVMP_ERR_ARG_NULL);
}

TEST_F(Attrs, AFreedKeyvalLivesOnInItsAttributes) {
    BareComm a, b;
    // A successful free overwrites k, so the number is kept in old for the calls that follow.
    int k = key(nullptr, counting_delete), old = k;
    ASSERT_EQ(TMPI_Comm_set_attr(&a.c, k, word(1)), 0);
    ASSERT_EQ(TMPI_Comm_set_attr(&b.c, k, word(2)), 0);
    // The count goes from 3 (creation and two attributes) to 2. The key therefore stays usable
    // through its old number until both attributes are gone.
    ASSERT_EQ(TMPI_Comm_free_keyval(&k), 0);
    EXPECT_EQ(k, MPI_KEYVAL_INVALID);
    void *v = nullptr;
    int flag = 0;
    ASSERT_EQ(TMPI_Comm_get_attr(&a.c, old, &v, &flag), 0);
    EXPECT_EQ(v, word(1));
    ASSERT_EQ(TMPI_Comm_delete_attr(&a.c, old), 0);
    ASSERT_NE(qvmp_keyget(old), nullptr);
    ASSERT_EQ(TMPI_Comm_delete_attr(&b.c, old), 0);
    // The second deletion removed the last reference, and the table entry went with it.
    EXPECT_EQ(qvmp_keyget(old), nullptr);
    EXPECT_EQ(calls.deletes, 2);
    EXPECT_EQ(key(), old); // the number is handed out again
}

// Fortran callbacks: every argument by address, the Fortran index in place of
// the handle, inline values.
struct FortranCalls {
    // 99 is a value the test does not expect, so reading -1 later proves that the callback really
    // received an index.
    MPI_Fint fidx = 99, keyval = -1;
    MPI_Aint in = 0, extra = 0;
} fcalls;
void fortran_copy(MPI_Fint *fidx, MPI_Fint *keyval, MPI_Aint *extra, MPI_Aint *in, MPI_Aint *out,
                  MPI_Fint *flag, MPI_Fint *ierr) {
    // The output is ten times the input, so the test can tell a value made by this callback from
    // one that was merely carried over.
    fcalls = {*fidx, *keyval, *in, *extra};
    *out = *in * 10;
    *flag = 1;
    *ierr = 0;
}
void fortran_delete(MPI_Fint *fidx, MPI_Fint *, MPI_Aint *value, MPI_Aint *, MPI_Fint *ierr) {
    calls.deletes++;
    calls.deleted.push_back(*value);
    fcalls.fidx = *fidx;
    *ierr = 0;
}

TEST_F(Attrs, CopyStepOfDuplication) {
    BareComm old, dup;
    old.c.fidx = -1;
    int copied = key(counting_copy, counting_delete);
    int refused = key(refusing_copy, counting_delete);
    // Without a copy callback the attribute stays behind on the old communicator.
    int nocopy = key(nullptr, counting_delete);
    int dupfn = key(MPI_COMM_DUP_FN, nullptr);
    int fortran = -1;
    // as the Fortran binding makes such a key
    ASSERT_EQ(TMPI_Comm_create_keyval(nullptr, nullptr, &fortran, word(5)), 0);
    qvmp_keyget(fortran)->copy_fn = reinterpret_cast<qvmp_attr_fn>(fortran_copy);
    qvmp_keyget(fortran)->delete_fn = reinterpret_cast<qvmp_attr_fn>(fortran_delete);
    // C and Fortran callbacks share the same pointer fields, so this flag is what selects the call
    // by address.
    qvmp_keyget(fortran)->flags |= QVMP_KEY_FORTRAN;
    int number = 41;
    ASSERT_EQ(TMPI_Comm_set_attr(&old.c, copied, &number), 0);
    ASSERT_EQ(TMPI_Comm_set_attr(&old.c, refused, word(2)), 0);
    ASSERT_EQ(TMPI_Comm_set_attr(&old.c, nocopy, word(3)), 0);
    // This value and the next are placeholders. The puts mark the slots as used and take the key
    // references, then the contents are overwritten directly below.
    ASSERT_EQ(TMPI_Comm_set_attr(&old.c, dupfn, word(0)), 0);
    ASSERT_EQ(TMPI_Comm_set_attr(&old.c, fortran, word(0)), 0);
    // values stored through a Fortran binding are inline integers
    old.c.attr_slots[dupfn] = {QVMP_ATTR_SET | QVMP_ATTR_INLINE | QVMP_ATTR_INT, 77};
    old.c.attr_slots[fortran] = {QVMP_ATTR_SET | QVMP_ATTR_INLINE, 8};
    inside_routine(MPI_COMM_DUP_CODE, [&] {
        // A permanent attribute is planted so that the copy has one to pass over. The put needs a
        // routine in progress to be allowed.
        inside_routine(MPI_INIT_CODE, [&] { EXPECT_EQ(TMPI_Attr_put(&old.c, MPI_TAG_UB, word(1)), 0); });
        ASSERT_EQ(qvmp_attr_copy(&old.c, &dup.c), 0);
    });
    // counting_copy and refusing_copy contribute one call each. The predefined duplicate function
    // and the Fortran callback do not touch this counter.
    EXPECT_EQ(calls.copies, 2);
    EXPECT_EQ(calls.last_handle, &old.c);
    auto present = [&](int k) { return qvmp_attr_slot_at(qvmp_attr_of(&dup.c), k) != nullptr; };
    EXPECT_FALSE(present(MPI_TAG_UB)) << "permanent keys are never copied";
    ASSERT_TRUE(present(copied));
    EXPECT_EQ(dup.c.attr_slots[copied].value, reinterpret_cast<intptr_t>(&number));
    EXPECT_FALSE(present(refused));
    EXPECT_FALSE(present(nocopy));
    // MPI_COMM_DUP_FN on an inline slot copies the integer, not its address
    ASSERT_TRUE(present(dupfn));
    EXPECT_EQ(dup.c.attr_slots[dupfn].value, 77);
    EXPECT_EQ(dup.c.attr_slots[dupfn].flags, QVMP_ATTR_SET | QVMP_ATTR_INLINE | QVMP_ATTR_INT);
    int *through_c = nullptr, flag = 0;
    // For an inline integer the get hands out the address of the number in the slot, hence the
    // pointer to int.
    ASSERT_EQ(TMPI_Comm_get_attr(&dup.c, dupfn, &through_c, &flag), 0);
    EXPECT_EQ(*through_c, 77);
    // the Fortran copy saw the Fortran index -1, its keyval, extra state and value
    EXPECT_EQ(fcalls.fidx, -1);
    EXPECT_EQ(fcalls.keyval, fortran);
    EXPECT_EQ(fcalls.in, 8);
    EXPECT_EQ(fcalls.extra, 5);
    ASSERT_TRUE(present(fortran));
    EXPECT_EQ(dup.c.attr_slots[fortran].value, 80);
    EXPECT_TRUE(dup.c.attr_slots[fortran].flags & QVMP_ATTR_INLINE);
    // releasing both objects calls the delete callbacks once per attribute
    inside_routine(MPI_FINALIZE_CODE, [&] { EXPECT_EQ(TMPI_Attr_delete(&old.c, MPI_TAG_UB), 0); });
    calls.deletes = 0;
    calls.deleted.clear();
    // A new index shows that the delete callback is given the one of the object being emptied, not
    // the -1 that the copy saw.
    dup.c.fidx = 12;
    ASSERT_EQ(TMPI_Comm_delete_attr(&dup.c, fortran), 0);
    EXPECT_EQ(fcalls.fidx, 12);
    // The duplicate holds the 80 computed by the copy callback from 8, and that is what its
    // deletion reports.
    EXPECT_EQ(calls.deleted, std::vector<intptr_t>{80});
}

TEST_F(Attrs, AFailingCopyCallbackStopsTheCopy) {
    BareComm old, dup;
    int first = key(counting_copy, nullptr);
    int failing = key(failing_copy, nullptr);
    int later = key(counting_copy, nullptr);
    // The keys were created in this order, so their keyvals ascend and the copy reaches the
    // failing one second.
    for (int k : {first, failing, later}) ASSERT_EQ(TMPI_Comm_set_attr(&old.c, k, word(k)), 0);
    EXPECT_EQ(qvmp_attr_copy(&old.c, &dup.c), MPI_ERR_OTHER);
    qvmp_attr_obj view = qvmp_attr_of(&dup.c);
    // What was copied before the failure stays on the new communicator: nothing is rolled back,
    // and the caller has to release it.
    EXPECT_NE(qvmp_attr_slot_at(view, first), nullptr);
    EXPECT_EQ(qvmp_attr_slot_at(view, failing), nullptr);
    EXPECT_EQ(qvmp_attr_slot_at(view, later), nullptr);
    EXPECT_EQ(calls.copies, 1);
}

TEST_F(Attrs, CallbackCountsOverDupAndFree) {
    int k = key(MPI_COMM_DUP_FN, counting_delete);
    // Heap objects let the test run the destructors, and with them the delete callbacks, before it
    // checks the counts.
    auto *a = new BareComm, *b = new BareComm, *c = new BareComm;
    ASSERT_EQ(TMPI_Comm_set_attr(&a->c, k, word(9)), 0);
    ASSERT_EQ(qvmp_attr_copy(&a->c, &b->c), 0);
    ASSERT_EQ(qvmp_attr_copy(&b->c, &c->c), 0);
    // One reference from the creation and one from the attribute on each of the three
    // communicators.
    EXPECT_EQ(qvmp_keyget(k)->ref_count, 4);
    delete a;
    delete b;
    delete c;
    EXPECT_EQ(calls.deletes, 3);
    EXPECT_EQ(calls.deleted, (std::vector<intptr_t>{9, 9, 9}));
    EXPECT_EQ(qvmp_keyget(k)->ref_count, 1);
}

// The routine in progress as each callback saw it.
std::vector<int> seen_routines;
int routine_copy(MPI_Comm, int, void *, void *in, void *out, int *flag) {
    seen_routines.push_back(qvmp_current_routine);
    *static_cast<void **>(out) = in;
    *flag = 1;
    return 0;
}
int routine_delete(MPI_Comm, int, void *, void *) {
    seen_routines.push_back(qvmp_current_routine);
    return 0;
}

TEST_F(Attrs, TheLibrarysOwnKeysRunTheirCallbacksInsideTheRoutine) {
    // below level 3 a call-out only clears the routine in progress
    const int level = qvmp_threadlevel;
    qvmp_threadlevel = MPI_THREAD_SINGLE;
    seen_routines.clear();
    // Both keys share the same callbacks, so the flag set on lib below accounts for the difference
    // in what they record.
    int app = key(routine_copy, routine_delete), lib = key(routine_copy, routine_delete);
    ASSERT_LT(app, lib);
    qvmp_keyget(lib)->flags |= QVMP_KEY_LIBRARY;
    {
        // The scope ends before the check so that the destructor of a adds the last two entries.
        // The attributes of b are already released by then.
        BareComm a, b;
        for (int k : {app, lib}) ASSERT_EQ(TMPI_Comm_set_attr(&a.c, k, word(1)), 0);
        inside_routine(MPI_COMM_DUP_CODE, [&] { EXPECT_EQ(qvmp_attr_copy(&a.c, &b.c), 0); });
        inside_routine(MPI_COMM_FREE_CODE,
                       [&] { EXPECT_EQ(qvmp_attr_release_all(qvmp_attr_of(&b.c)), 0); });
    }
    qvmp_threadlevel = level;
    // the application's key steps out of the routine, the library's does not
    // (last, the deletions of a's attributes as the record goes)
    EXPECT_EQ(seen_routines, (std::vector<int>{-1, MPI_COMM_DUP_CODE, -1, MPI_COMM_FREE_CODE, -1,
                                               MPI_COMM_DELETE_ATTR_CODE}));
    // The loop variable is a copy, so the invalid value is written there while app and lib keep
    // their numbers.
    for (int k : {app, lib}) EXPECT_EQ(TMPI_Comm_free_keyval(&k), 0);
}

TEST_F(Attrs, WindowAttributesLiveInTheWindowsOwnSlots) {
    BareWin bw;
    qvmp_win &w = bw.w;
    int k = -1;
    ASSERT_EQ(TMPI_Win_create_keyval(nullptr, nullptr, &k, nullptr), 0);
    // Compared for equality, not bit by bit: a new window key carries no other flag.
    EXPECT_EQ(qvmp_keyget(k)->flags, QVMP_KEY_WIN);
    ASSERT_EQ(TMPI_Win_set_attr(&w, k, word(3)), 0);
    // The window record embeds a communicator with slots of its own, and a window attribute must
    // not land there.
    EXPECT_EQ(w.comm.attr_slots, nullptr);
    void *v = nullptr;
    int flag = 0;
    ASSERT_EQ(TMPI_Win_get_attr(&w, k, &v, &flag), 0);
    EXPECT_EQ(v, word(3));
    // a window key on a communicator, and a communicator key on a window
    EXPECT_EQ(bare(TMPI_Comm_get_attr(MPI_COMM_WORLD, k, &v, &flag)), QVMP_ERR_KEYVAL);
    EXPECT_EQ(bare(TMPI_Win_get_attr(&w, MPI_TAG_UB, &v, &flag)), QVMP_ERR_KEYVAL);
    EXPECT_EQ(qvmp_attr_free_win(&w), 0);
    // Releasing the window's slots returned the attribute's reference, so the creation's alone is
    // left and the free below retires the key.
    EXPECT_EQ(qvmp_keyget(k)->ref_count, 1);
    ASSERT_EQ(TMPI_Win_free_keyval(&k), 0);
    EXPECT_EQ(k, MPI_KEYVAL_INVALID);
}

TEST(DupFunctions, CopyTheValueAndKeepTheAttribute) {
    int x = 0;
    for (auto fn : {MPI_DUP_FN, MPI_Comm_dup_fn}) {
        void *out = nullptr;
        int flag = 0;
        // Called directly with a null handle and without a Job: these functions just pass the
        // value on and need no library state.
        EXPECT_EQ(fn(MPI_COMM_NULL, 0, nullptr, &x, &out, &flag), 0);
        EXPECT_EQ(out, &x);
        EXPECT_EQ(flag, 1);
    }
    void *out = nullptr;
    int flag = 0;
    EXPECT_EQ(MPI_Type_dup_fn(MPI_DATATYPE_NULL, 0, nullptr, &x, &out, &flag), 0);
    EXPECT_EQ(out, &x);
    EXPECT_EQ(MPI_Win_dup_fn(MPI_WIN_NULL, 0, nullptr, &x, &out, &flag), 0);
    EXPECT_EQ(flag, 1);
}

} // namespace
