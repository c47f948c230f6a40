// Error handlers (create, free, get, set, call in three forms) and the error
// classes, codes and strings with their user-defined extensions.
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/handles.h"
#include "qvmp/flags.h"
#include "qvmp/usererr.h"
#include "qvmp_codes.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>

namespace {

// A bare communicator record with only the fields the error road reads.
qvmp_comm bare_comm(qvmp_errhandler *h = nullptr) {
    // Value-initialisation zeroes every field not set below, so a test starts with no stale
    // pointers or counts in the record.
    qvmp_comm c{};
    // A negative value here marks a record without a Fortran index; FortranAndWindowForms
    // overwrites it with 9.
    c.fidx = -1;
    c.errhandler = h;
    return c;
}

// Runs each test inside an initialised library with argument checking on,
// over a communicator and a window record of its own.
class Errh : public testing::Test {
protected:
    // Member initialisers run when the fixture is constructed, before SetUp overwrites these
    // globals, so they hold the values TearDown has to put back.
    int init = qvmp_has_been_initialized, check = qvmp_checkerr;
    qvmp_comm comm = bare_comm();
    qvmp_comm win_rec = bare_comm();
    // A window handle here is the address of a communicator record, which is why the window tests
    // can compare the handler's argument with &win_rec.
    MPI_Win win = reinterpret_cast<MPI_Win>(&win_rec);
    void SetUp() override {
        qvmp_has_been_initialized = 1;
        qvmp_checkerr = 1;
        qvmp_flags.noerrhandler = 1; // errors come back as codes
        // Both records are registered by address, so they have to be forgotten again in TearDown,
        // before the fixture that contains them is destroyed.
        qvmp_handle_register(&comm, QVMP_HANDLE_COMM);
        qvmp_handle_register(&win_rec, QVMP_HANDLE_WIN);
    }
    void TearDown() override {
        qvmp_handle_forget(&comm);
        qvmp_handle_forget(&win_rec);
        qvmp_has_been_initialized = init;
        qvmp_checkerr = check;
        qvmp_flags.noerrhandler = 0;
        // Two tests rely on the first user class being 0x40000000, and one uses up all 128
        // classes, so user-defined classes, codes and strings must not carry over into the next
        // test.
        qvmp_free_errstrings();
    }
};

// Called directly, an implementation entry is outermost and reports through
// the error road (option F returns the composed code): keep the bare code.
int bare(int rc) { return rc & QVMP_MSG_MASK; }

// The handlers are plain functions without a context argument, so they report through these
// globals. Tests that check the count reset it first; the seen_ values simply keep what the latest
// call stored.
int calls;
int seen_code;
void *seen_arg;
MPI_Fint seen_fidx;
void record_handler(MPI_Comm *c, int *code, ...) {
    calls++;
    seen_code = *code;
    // The handler receives a pointer to the handle, and the handle is itself a pointer to the
    // record. One dereference therefore yields the address the tests compare with &comm or
    // &win_rec.
    seen_arg = *reinterpret_cast<void **>(c);
    *code = 77; // a handler may change its copy; the caller's code is unaffected
}
// A handler made by a Fortran binding gets the object's Fortran index.
void fortran_handler(MPI_Comm *c, int *code, ...) {
    calls++;
    seen_code = *code;
    // For this kind of handler the first argument points at an MPI_Fint, not at a communicator
    // handle, so it has to be read with that type.
    seen_fidx = *reinterpret_cast<MPI_Fint *>(c);
}
// Forwarding works because record_handler stores the handle only as a raw pointer and never looks
// inside the record.
void win_handler(MPI_Win *w, int *code, ...) { record_handler(reinterpret_cast<MPI_Comm *>(w), code); }

// Follows one handler's reference count through its life: 1 on create, 2 once set, 1 after the
// user's free, 2 after a get, still 2 when set again, 1 after the second free, and released when
// replaced.
TEST_F(Errh, CreateSetCallFree) {
    MPI_Errhandler h = nullptr;
    ASSERT_EQ(TMPI_Comm_create_errhandler(record_handler, &h), 0);
    EXPECT_EQ(h->refcount, 1);
    EXPECT_EQ(h->kind, QVMP_EH_COMM);
    EXPECT_EQ(h->fidx, -1);
    ASSERT_EQ(TMPI_Comm_set_errhandler(&comm, h), 0);
    EXPECT_EQ(comm.errhandler, h);
    EXPECT_EQ(h->refcount, 2);
    calls = 0;
    EXPECT_EQ(TMPI_Comm_call_errhandler(&comm, 0x1234), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_code, 0x1234);
    EXPECT_EQ(seen_arg, &comm);
    // the user's handle goes; the communicator's reference keeps it working
    ASSERT_EQ(TMPI_Errhandler_free(&h), 0);
    EXPECT_EQ(h, nullptr);
    // The free has nulled h, so the count can only be read through the communicator, which now
    // holds the sole reference.
    EXPECT_EQ(comm.errhandler->refcount, 1);
    EXPECT_EQ(TMPI_Comm_call_errhandler(&comm, 5), 0);
    EXPECT_EQ(calls, 2);
    // a get adds a holder; setting the same handler again keeps it alive
    MPI_Errhandler g = nullptr;
    ASSERT_EQ(TMPI_Comm_get_errhandler(&comm, &g), 0);
    EXPECT_EQ(g->refcount, 2);
    ASSERT_EQ(TMPI_Comm_set_errhandler(&comm, g), 0);
    EXPECT_EQ(g->refcount, 2);
    ASSERT_EQ(TMPI_Errhandler_free(&g), 0);
    // replacing the handler drops the last reference and frees the record
    ASSERT_EQ(TMPI_Errhandler_set(&comm, MPI_ERRORS_RETURN), 0);
    EXPECT_EQ(comm.errhandler, MPI_ERRORS_RETURN);
    EXPECT_EQ(TMPI_Comm_call_errhandler(&comm, 3), 0); // returns, does nothing
    // The predefined record starts at 1 and the communicator's reference makes it 2.
    EXPECT_EQ(qvmp_errors_return.refcount, 2);
    // The bare communicator is never released through the library, so its reference is given back
    // by hand; other tests expect this count to start at 1.
    qvmp_errors_return.refcount--;
}

TEST_F(Errh, HandlerSharedByTwoCommunicators) {
    qvmp_comm other = bare_comm();
    qvmp_handle_register(&other, QVMP_HANDLE_COMM);
    MPI_Errhandler h = nullptr;
    ASSERT_EQ(TMPI_Errhandler_create(record_handler, &h), 0);
    ASSERT_EQ(TMPI_Errhandler_set(&comm, h), 0);
    ASSERT_EQ(TMPI_Errhandler_set(&other, h), 0);
    ASSERT_EQ(TMPI_Errhandler_free(&h), 0);
    calls = 0;
    TMPI_Comm_call_errhandler(&comm, 1);
    TMPI_Comm_call_errhandler(&other, 2);
    EXPECT_EQ(calls, 2);
    // Create gives 1, the two sets raise it to 3, and the user's free leaves one reference for
    // each communicator.
    EXPECT_EQ(other.errhandler->refcount, 2);
    // Freeing nulls the handle it is given, so a copy is passed. These two frees stand in for the
    // communicators' own release and take the count from 2 to 0.
    MPI_Errhandler drop = other.errhandler;
    ASSERT_EQ(TMPI_Errhandler_free(&drop), 0);
    // The pointer is cleared once its reference is gone, so the record does not keep pointing at a
    // handler that may be released.
    other.errhandler = nullptr;
    drop = comm.errhandler;
    ASSERT_EQ(TMPI_Errhandler_free(&drop), 0);
    comm.errhandler = nullptr;
    // This record lives on the stack and must leave the handle registry before the test returns.
    qvmp_handle_forget(&other);
}

TEST_F(Errh, FortranAndWindowForms) {
    MPI_Errhandler h = nullptr;
    ASSERT_EQ(TMPI_Errhandler_create(fortran_handler, &h), 0);
    // The C entry creates a handler without this flag, so the test adds it. The following set
    // succeeds, which shows the kind check tolerates the extra bit.
    h->kind |= QVMP_EH_FORTRAN;
    comm.fidx = 9;
    ASSERT_EQ(TMPI_Errhandler_set(&comm, h), 0);
    calls = 0;
    TMPI_Comm_call_errhandler(&comm, 4);
    EXPECT_EQ(seen_fidx, 9);

    MPI_Errhandler w = nullptr;
    ASSERT_EQ(TMPI_Win_create_errhandler(win_handler, &w), 0);
    EXPECT_EQ(w->kind, QVMP_EH_WIN);
    // kinds must match the object; the predefined handlers suit both
    EXPECT_EQ(bare(TMPI_Comm_set_errhandler(&comm, w)), QVMP_ERR_ERRHANDLER);
    EXPECT_EQ(comm.errhandler, h);
    EXPECT_EQ(bare(TMPI_Win_set_errhandler(win, h)), QVMP_ERR_ERRHANDLER);
    ASSERT_EQ(TMPI_Win_set_errhandler(win, MPI_ERRORS_RETURN), 0);
    ASSERT_EQ(TMPI_Win_set_errhandler(win, w), 0);
    // Replacing the predefined handler with w gave back the window's reference, taking the count
    // from 2 to 1.
    EXPECT_EQ(qvmp_errors_return.refcount, 1);
    TMPI_Win_call_errhandler(win, 6);
    EXPECT_EQ(seen_arg, &win_rec);
    EXPECT_EQ(seen_code, 6);
    MPI_Errhandler got = nullptr;
    ASSERT_EQ(TMPI_Win_get_errhandler(win, &got), 0);
    EXPECT_EQ(got, w);
    // One reference each for the creator, the window and the get.
    EXPECT_EQ(w->refcount, 3);
    // the kind check runs without argument checking too
    qvmp_checkerr = 0;
    EXPECT_EQ(bare(TMPI_Errhandler_set(&comm, w)), QVMP_ERR_ERRHANDLER);
    // These frees drop the user's references only: w goes from 3 to 1 and h from 2 to 1. The last
    // ones belong to the window and the communicator and are dropped below through copies.
    for (MPI_Errhandler *p : {&got, &w, &h}) ASSERT_EQ(TMPI_Errhandler_free(p), 0);
    MPI_Errhandler held = win_rec.errhandler;
    ASSERT_EQ(TMPI_Errhandler_free(&held), 0);
    held = comm.errhandler;
    ASSERT_EQ(TMPI_Errhandler_free(&held), 0);
}

TEST_F(Errh, BadArgumentsTable) {
    MPI_Errhandler h = nullptr, null_h = nullptr, fatal = MPI_ERRORS_ARE_FATAL;
    // The calls run in order while the array is being initialised; the loop afterwards only
    // compares the stored return codes.
    struct Case {
        const char *what;
        int rc;
        int expect;
    } cases[] = {
        {"create null fn", TMPI_Errhandler_create(nullptr, &h), QVMP_ERR_ARG_NULL},
        {"create null out", TMPI_Comm_create_errhandler(record_handler, nullptr), QVMP_ERR_ARG_NULL},
        {"free null pointer", TMPI_Errhandler_free(nullptr), QVMP_ERR_ARG_NULL},
        {"free null handle", TMPI_Errhandler_free(&null_h), QVMP_ERR_ARG_NULL_ERRH},
        {"free permanent", TMPI_Errhandler_free(&fatal), QVMP_ERR_ARG},
        {"get null comm", TMPI_Errhandler_get(nullptr, &h), QVMP_ERR_COMM_NULL},
        {"get null out", TMPI_Comm_get_errhandler(&comm, nullptr), QVMP_ERR_ARG_NULL},
        {"win get null", TMPI_Win_get_errhandler(nullptr, &h), QVMP_ERR_WIN_NULL},
        {"set null comm", TMPI_Comm_set_errhandler(nullptr, fatal), QVMP_ERR_COMM_NULL},
        {"set null handle", TMPI_Comm_set_errhandler(&comm, nullptr), QVMP_ERR_ARG_NULL_ERRH},
        {"win set null handle", TMPI_Win_set_errhandler(win, nullptr), QVMP_ERR_ARG_NULL_ERRH},
        {"call null comm", TMPI_Comm_call_errhandler(nullptr, 1), QVMP_ERR_COMM_NULL},
        {"call null win", TMPI_Win_call_errhandler(nullptr, 1), QVMP_ERR_WIN_NULL},
    };
    for (const auto &c : cases) EXPECT_EQ(bare(c.rc), c.expect) << c.what;
    EXPECT_EQ(fatal, MPI_ERRORS_ARE_FATAL); // a refused free leaves the handle
    EXPECT_EQ(qvmp_errors_are_fatal.refcount, 1);
    // With this value even valid arguments are answered with QVMP_ERR_NOT_INIT. TearDown restores
    // the saved one.
    qvmp_has_been_initialized = 2;
    EXPECT_EQ(bare(TMPI_Errhandler_create(record_handler, &h)), QVMP_ERR_NOT_INIT);
    EXPECT_EQ(bare(TMPI_Comm_call_errhandler(&comm, 1)), QVMP_ERR_NOT_INIT);
}

TEST_F(Errh, PermanentFreedWithoutChecking) {
    // without checking the count drops and the handle is nulled, but the
    // predefined record is never released
    qvmp_checkerr = 0;
    MPI_Errhandler r = MPI_ERRORS_RETURN;
    int before = qvmp_errors_return.refcount;
    ASSERT_EQ(TMPI_Errhandler_free(&r), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(qvmp_errors_return.refcount, before - 1);
    EXPECT_EQ(qvmp_errors_return.fn, reinterpret_cast<qvmp_errhandler_fn>(qvmp_errreturn));
    // Restores the count that the unchecked free lowered, since the record is shared by the whole
    // process.
    qvmp_errors_return.refcount = before;
}

TEST_F(Errh, UserClassesCodesAndStrings) {
    int c0 = 0, c1 = 0, k = 0, cls = 0;
    // Until a class has been handed out, even the first user value is refused.
    EXPECT_EQ(bare(TMPI_Add_error_string(0x40000000, "early")), QVMP_ERR_ARG_ERRCODE);
    EXPECT_EQ(bare(TMPI_Error_class(0x40000000, &cls)), QVMP_ERR_ARG_ERRCODE);
    ASSERT_EQ(TMPI_Add_error_class(&c0), 0);
    ASSERT_EQ(TMPI_Add_error_code(c0, &k), 0);
    // A user value is 0x40000000 plus the class index in the low seven bits plus 128 times the
    // code's number within that class. The first code of class 0 is thus 0x40000080, the second
    // 0x40000100, and the first of class 1 is 0x40000081.
    EXPECT_EQ(c0, 0x40000000);
    EXPECT_EQ(k, 0x40000080);
    EXPECT_EQ(qvmp_lastusedcode, 0x40000080);
    ASSERT_EQ(TMPI_Add_error_code(c0, &k), 0);
    EXPECT_EQ(k, 0x40000100);
    ASSERT_EQ(TMPI_Add_error_class(&c1), 0);
    ASSERT_EQ(TMPI_Add_error_code(c1, &k), 0);
    EXPECT_EQ(k, 0x40000081);
    ASSERT_EQ(TMPI_Add_error_string(c1, "second class"), 0);
    ASSERT_EQ(TMPI_Add_error_string(0x40000080, "first code"), 0);
    // A second string for the same code replaces the first, as the row for 0x40000080 expects.
    ASSERT_EQ(TMPI_Add_error_string(0x40000080, "first code, again"), 0);
    // Longer than the library returns; the check after the loop expects it cut to 255 characters.
    std::string longtext(300, 'x');
    ASSERT_EQ(TMPI_Add_error_string(0x40000100, longtext.c_str()), 0);

    // code, class, text (null: MPI_Error_string refuses it with 140)
    struct Row {
        // The class sits in the low seven bits: 911 is 7 * 128 + 15, so class 15, and 1164 is 9 *
        // 128 + 12, so class 12. Routine bits from bit 14 upwards leave the class alone and only
        // add the routine's name to the text.
        int code, cls;
        const char *text;
    } rows[] = {
        {0, 0, "No error"},
        {14, 14, "Message truncated"},
        {911, 15, "Only the main thread can call MPI_Finalize"},
        {911 | (95 << 14), 15, "MPI_Send: Only the main thread can call MPI_Finalize"},
        {1164, 12, "Invalid argument: Null error handler"},
        {0x40000000, 0x40000000, ""},
        {0x40000001, 0x40000001, "second class"},
        {0x40000080, 0x40000000, "first code, again"},
        {0x40000081, 0x40000001, ""},
        {127, 127, nullptr},
    };
    for (const auto &r : rows) {
        int got = -1;
        // The class lookup succeeds for every row, including 127, for which there is no string.
        ASSERT_EQ(TMPI_Error_class(r.code, &got), 0) << std::hex << r.code;
        EXPECT_EQ(got, r.cls) << std::hex << r.code;
        // The preset text shows whether a refused call wrote to the buffer.
        char text[MPI_MAX_ERROR_STRING] = "untouched";
        int len = -1;
        int rc = TMPI_Error_string(r.code, text, &len);
        if (!r.text) {
            EXPECT_EQ(bare(rc), QVMP_ERR_ARG_ERRCODE);
            EXPECT_STREQ(text, "untouched");
            continue;
        }
        ASSERT_EQ(rc, 0) << std::hex << r.code;
        EXPECT_STREQ(text, r.text);
        EXPECT_EQ(len, static_cast<int>(strlen(r.text)));
    }
    char text[MPI_MAX_ERROR_STRING];
    int len = 0;
    ASSERT_EQ(TMPI_Error_string(0x40000100, text, &len), 0);
    EXPECT_EQ(len, 255);
    // above the largest value handed out, or with routine bits on a user code
    EXPECT_EQ(bare(TMPI_Error_class(0x40000101, &cls)), QVMP_ERR_ARG_ERRCODE);
    EXPECT_EQ(bare(TMPI_Error_class(0x40000080 | (95 << 14), &cls)), QVMP_ERR_ARG_ERRCODE);
    EXPECT_EQ(bare(TMPI_Error_class(-1, &cls)), QVMP_ERR_ARG_ERRCODE);
    EXPECT_EQ(bare(TMPI_Error_class(5, nullptr)), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(bare(TMPI_Error_string(5, nullptr, &len)), QVMP_ERR_ARG_NULL);
    // classes that are none, or not yet handed out; strings on library codes
    EXPECT_EQ(bare(TMPI_Add_error_code(14, &k)), QVMP_ERR_ARG_ERRCLASS);
    // This is a code, not a class; the next value has the form of a class but was not handed out.
    EXPECT_EQ(bare(TMPI_Add_error_code(0x40000080, &k)), QVMP_ERR_ARG_ERRCLASS);
    EXPECT_EQ(bare(TMPI_Add_error_code(0x40000005, &k)), QVMP_ERR_ARG_ERRCLASS);
    EXPECT_EQ(bare(TMPI_Add_error_string(14, "mine")), QVMP_ERR_ARG_ERRCODE);
    // This value lies below the largest one, 0x40000100, but class index 2 was never handed out,
    // so being in range is not enough to attach a string.
    EXPECT_EQ(bare(TMPI_Add_error_string(0x40000082, "never")), QVMP_ERR_ARG_ERRCODE);
    EXPECT_EQ(bare(TMPI_Add_error_string(c0, nullptr)), QVMP_ERR_ARG_NULL);
}

TEST_F(Errh, ClassAndCodeLimits) {
    int c = 0, k = 0;
    ASSERT_EQ(TMPI_Add_error_class(&c), 0);
    // Code numbers within a class run from 1 to 127, so the last one here is c + 0x3f80. One more
    // has to fail.
    for (int m = 1; m <= 127; m++) {
        ASSERT_EQ(TMPI_Add_error_code(c, &k), 0);
        EXPECT_EQ(k, c + m * 128);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(bare(TMPI_Add_error_code(c, &k)), QVMP_ERR_OTHER);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Error code number on single class exceeds limit: 127"),
              std::string::npos);
    // One class exists already, so 127 more reach the limit of 128, and the last has index 127, or
    // 0x7f.
    for (int n = 1; n < 128; n++) ASSERT_EQ(TMPI_Add_error_class(&c), 0);
    EXPECT_EQ(c, 0x4000007f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bare(TMPI_Add_error_class(&c)), QVMP_ERR_OTHER);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error class number exceeds limit: 128"),
              std::string::npos);
    // 128 classes and 127 codes make 255 entries; the two refused additions left none behind.
    EXPECT_EQ(qvmp_usererr_table.count, 255);
    EXPECT_EQ(qvmp_usererr_table.capacity, 256);
}

TEST(ErrhDeathTest, FatalHandlerCalledOnDemandExitsWithClass) {
    qvmp_comm c = bare_comm(&qvmp_errors_are_fatal);
    qvmp_handle_register(&c, QVMP_HANDLE_COMM);
    int init = qvmp_has_been_initialized;
    qvmp_has_been_initialized = 1;
    // The call ends its process, so it runs in a child. The parent lives on to restore the flag
    // itself, as no fixture does it here.
    EXPECT_EXIT(TMPI_Comm_call_errhandler(&c, 3), testing::ExitedWithCode(3), "Invalid datatype");
    qvmp_has_been_initialized = init;
}

} // namespace

namespace {
TEST(AbortDeathTest, StatusesAndSignals) {
    struct {
        // An exit status keeps only the low eight bits, so 0x3fffffff gives 0xff. 256 and 512
        // would come out as 0 and look like success, so 1 is expected instead. Zero, -1 and
        // 0x40000000 all give 13.
        int code, status;
    } rows[] = {{5, 5}, {0x3fffffff, 0xff}, {0, 13}, {-1, 13}, {0x40000000, 13}, {256, 1}, {512, 1}};
    for (const auto &r : rows)
        EXPECT_EXIT(TMPI_Abort(MPI_COMM_WORLD, r.code), testing::ExitedWithCode(r.status), "")
            << r.code;
    // under SLURM, with no signal asked for, SIGTERM ends the process first
    setenv("SLURM_PROCID", "0", 1);
    EXPECT_EXIT(TMPI_Abort(MPI_COMM_WORLD, 5), testing::KilledBySignal(SIGTERM), "");
    setenv("MPI_ABORT_SRUN_SIGNUM", "USR1", 1);
    // An unrecognised signal name brings a warning and then a normal exit with the code, not a
    // fall back to SIGTERM.
    EXPECT_EXIT(TMPI_Abort(MPI_COMM_WORLD, 5), testing::ExitedWithCode(5),
                "Warning, user specified abort signal USR1 unrecognized");
    setenv("MPI_ABORT_NOSIG", "", 1);
    unsetenv("MPI_ABORT_SRUN_SIGNUM");
    // SLURM_PROCID is still set, yet no signal is sent, and the pattern demands that nothing is
    // written to stderr.
    EXPECT_EXIT(TMPI_Abort(MPI_COMM_WORLD, 5), testing::ExitedWithCode(5), "^$");
    // The variables are set in the parent so that the children see them, and would otherwise reach
    // later tests in this process.
    unsetenv("MPI_ABORT_NOSIG");
    unsetenv("SLURM_PROCID");
}
} // namespace
