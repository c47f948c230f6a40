// Settlement of the thread level and the progress thread around TMPI_Init and
// TMPI_Finalize, and the entries MPI_Init, MPI_Init_thread, MPI_Finalize,
// MPI_Is_thread_main, MPI_Query_thread and MPI_Pcontrol.
//
// The level is 3 at load.  In this order: MPI_Init_thread's required level
// may lower it; the level words of MPI_MT_FLAGS apply from MPI_Init only; the
// word ct (from MPI_Init) and an MPI_FLAGS value beginning with s or holding
// ",s" raise it to 3; TMPI_Init runs; qvmp_mtmix raises it to 3.  It never
// changes after MPI_Init returns.
#include "qvmp/startup/proc.h"
#include "qvmp/envreg.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/f2c.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/instrument.h"
#include "qvmp/mt.h"
#include "qvmp/req/progress.h"
#include "qvmp_codes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
int *qvmp_persistentlock_p = nullptr;
}

namespace {
int persistentlock = 0;

bool main_thread_set = false;
pthread_t main_thread;

// The progress thread.
bool progress_wanted = false;
bool progress_started = false;
std::atomic<bool> progress_stop{false};
pthread_t progress_handle;
// The progress thread's pause.  Never destroyed: a process that ends while
// the thread waits on it (MPI_Abort, exit without MPI_Finalize) must not
// tear it down under the waiter.
std::mutex &progress_sleep_mutex = *new std::mutex;
std::condition_variable &progress_sleep = *new std::condition_variable;

const char *const kMtFlags = "MPI_MT_FLAGS";

struct MtWord {
    const char *word;
    int level; // -1: not a level word
};
constexpr MtWord kMtWords[] = {
    {"ct", -1},
    {"single", MPI_THREAD_SINGLE},
    {"fun", MPI_THREAD_FUNNELED},
    {"serial", MPI_THREAD_SERIALIZED},
    {"mult", MPI_THREAD_MULTIPLE},
};

int unknown_option(const char *value, const char *mark) {
    qvmp_printf("MPI_MT_FLAGS: Unknown option");
    qvmp_vprintf(kMtFlags, value, mark, ",");
    return -1;
}

// One pass of the engine under the global lock, as an outermost call of its
// own; the hooks run in the opposite order to a waiting thread's.
void progress_pass() {
    int token = qvmp_mt_enter(QVMP_SIGNAL_HANDLER_CODE);
    if (qvmp_dlib_prologue_fp) qvmp_dlib_prologue_fp();
    qvmp_progress(0);
    if (qvmp_dlib_epilogue_fp) qvmp_dlib_epilogue_fp(0);
    qvmp_mt_leave(token);
}

// Makes a pass whenever requests are active or receives posted, and one in
// any case every 100000 iterations after a pause of a second (cut short when
// MPI_Finalize stops the thread).
void *progress_main(void *) {
    if (progress_stop.load()) return nullptr;
    for (long iter = 1;; iter++) {
        if (iter > 100000) {
            std::unique_lock<std::mutex> lk(progress_sleep_mutex);
            progress_sleep.wait_for(lk, std::chrono::seconds(1), [] { return progress_stop.load(); });
            lk.unlock();
            iter = 0;
            progress_pass();
        } else if (__atomic_load_n(&qvmp_nactive, __ATOMIC_RELAXED) ||
                   __atomic_load_n(&qvmp_nstart, __ATOMIC_RELAXED)) {
            progress_pass();
        }
        if (progress_stop.load()) return nullptr;
    }
}

bool mpi_flags_ask_heartbeat() {
    std::vector<qvmp::env::Option> options;
    qvmp::env::LettersError err;
    // A bad value is reported by the settings' parse; the options before it count here.
    qvmp::env::parse_letters(qvmp::env::text(qvmp::env::Var::MPI_FLAGS), &options, &err);
    for (const auto &o : options)
        if (o.letter->arg == qvmp::env::Arg::Signal) return true;
    return false;
}
} // namespace

int qvmp_mt_parse_flags(const char *value, int *level, int *progress) {
    *level = -1;
    *progress = 0;
    if (!value) return 0;
    if (!*value) {
        qvmp_printf("%s: No options provided", kMtFlags);
        return -1;
    }
    const char *p = value;
    for (;;) {
        const MtWord *hit = nullptr;
        for (const auto &w : kMtWords) {
            if (std::strncmp(p, w.word, std::strlen(w.word)) == 0) {
                hit = &w;
                break;
            }
        }
        if (!hit) return unknown_option(value, p);
        if (hit->level < 0) *progress = 1;
        else *level = hit->level;
        const char *end = p + std::strlen(hit->word);
        if (*end == '\0') return 0;
        if (*end != ',' || end[1] == '\0') return unknown_option(value, end);
        p = end + 1;
    }
}

extern "C" int qvmp_mt_preinit(int from_init_thread) {
    if (!from_init_thread && qvmp_threadlevel != MPI_THREAD_MULTIPLE)
        qvmp_bug("qvmp_mt_preinit: not qvmp_mt");
    int flag = 0;
    if (int rc = TMPI_Initialized(&flag)) return rc;
    if (flag) {
        int finalized = 0;
        TMPI_Finalized(&finalized);
        return finalized ? QVMP_ERR_NOT_INIT : QVMP_ERR_INIT_TWICE;
    }
    int level = -1, progress = 0;
    if (qvmp_mt_parse_flags(qvmp::env::text(qvmp::env::Var::MPI_MT_FLAGS), &level, &progress) != 0) qvmp_bug(nullptr);
    if (progress) {
        progress_wanted = true;
        qvmp_flheartbeat = 1;
    }
    if (!from_init_thread && level >= 0) qvmp_threadlevel = level;
    if (qvmp_threadlevel != MPI_THREAD_MULTIPLE && progress_wanted) {
        if (from_init_thread) progress_wanted = false;
        else qvmp_threadlevel = MPI_THREAD_MULTIPLE;
    }
    if (progress_wanted || mpi_flags_ask_heartbeat()) qvmp_threadlevel = MPI_THREAD_MULTIPLE;
    qvmp_persistentlock_p = &persistentlock;
    return 0;
}

extern "C" int qvmp_mt_postinit(void) {
    if (qvmp_mtmix) qvmp_threadlevel = MPI_THREAD_MULTIPLE;
    if (qvmp_flsig != -1 && qvmp_threadlevel != MPI_THREAD_MULTIPLE)
        qvmp_bug("qvmp_mt_postinit: heart-beat-signal with single");
    main_thread = pthread_self();
    main_thread_set = true;
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) {
        if (qvmp_flsig != -1) progress_wanted = true;
        if (qvmp_flags.noprogress_thread) progress_wanted = false;
        if (progress_wanted) {
            progress_stop.store(false);
            if (pthread_create(&progress_handle, nullptr, progress_main, nullptr) != 0) {
                qvmp_printf("CreateThread() failed");
                qvmp_bug(nullptr);
            }
            progress_started = true;
        }
    }
    if (qvmp::env::is_set(qvmp::env::Var::MPI_THREAD_DEBUG)) {
        std::printf("[%d:%d] qvmp_usept2pt=%d\n", qvmp_mycwid, qvmp_myrank, qvmp_usept2pt);
        std::printf("[%d:%d] qvmp_threadlevel=%d\n", qvmp_mycwid, qvmp_myrank, qvmp_threadlevel);
        std::printf("[%d:%d] qvmp_mt=%d\n", qvmp_mycwid, qvmp_myrank, qvmp_mt);
        std::printf("[%d:%d] qvmp_mtmix=%d\n", qvmp_mycwid, qvmp_myrank, qvmp_mtmix);
        std::fflush(stdout);
    }
    return 0;
}

extern "C" int qvmp_mt_is_main_thread(void) {
    return main_thread_set && pthread_equal(main_thread, pthread_self()) ? 1 : 0;
}

// Only the main thread finalizes; at level 3 it first waits, giving the lock
// up, until every other thread has left the library, then stops the progress
// thread and waits for it with the lock released.
extern "C" int qvmp_mt_finalize(void) {
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!qvmp_mt_is_main_thread()) return QVMP_ERR_NOT_MAIN;
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) {
        for (;;) {
            int active = qvmp_mt_active_count();
            if (active < 0) qvmp_bug("qvmp_mt_finalize: bad mt_active");
            if (active == 1) break;
            qvmp_mt_yield(2);
        }
        {
            std::lock_guard<std::mutex> lk(progress_sleep_mutex);
            progress_stop.store(true);
        }
        progress_sleep.notify_all();
        if (progress_started) {
            int saved = qvmp_mt_release();
            int rc = pthread_join(progress_handle, nullptr);
            qvmp_mt_regain(saved);
            progress_started = false;
            if (rc != 0) {
                qvmp_printf("WaitForSingleObject() failed %d: %s", rc, std::strerror(rc));
                return QVMP_ERR_INTERN;
            }
        }
    }
    return TMPI_Finalize();
}

extern "C" int qvmp_mt_trace_off(void) {
    if (!qvmp_instrument_configured) return 0;
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) qvmp_instrument_on = 0;
    else TMPIQV_Trace_off();
    return 0;
}

extern "C" int qvmp_mt_trace_on(void) {
    if (!qvmp_instrument_configured) return 0;
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) qvmp_instrument_on = 1;
    else TMPIQV_Trace_on();
    return 0;
}

extern "C" MPI_Request *qvmp_mt_f2c_requests(int count, const MPI_Fint *handles) {
    size_t n = count > 1 ? static_cast<size_t>(count) : 1;
    auto *reqs = static_cast<MPI_Request *>(QVMP_MALLOC(n * sizeof(MPI_Request)));
    if (!reqs) return nullptr;
    qvmp_req **map = qvmp_f2c_rqmap;
    int nmap = qvmp_f2c_nrqmap;
    for (int i = 0; i < count; i++) {
        MPI_Fint h = handles ? handles[i] : -1;
        reqs[i] = (map && h >= 0 && h < nmap) ? map[h] : nullptr;
    }
    if (count < 1) reqs[0] = nullptr;
    return reqs;
}

// ---- the entries

namespace {
// MPI_Init and MPI_Init_thread: the one entry road that runs before
// initialisation.  The lock taken at level 3 stays taken when MPI_MT_FLAGS
// lowered the level meanwhile: below level 3 nothing takes it again.
int init_entry(int code, const char *after_finalize, int *argc, char ***argv, bool thread,
               int required, int *provided) {
    qvmp::EntryFrame f;
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) {
        f.token = qvmp_mt_enter(code);
    } else if (qvmp_current_routine == -1) {
        qvmp_current_routine = code;
        f.token = code;
    }
    if (qvmp_instrument_on && f.token != -1) qvmp::timing_start(f);

    int rc = 0;
    if (qvmp_has_been_initialized == 2) qvmp_bug("%s", after_finalize);
    if (qvmp_has_been_initialized == 0 || qvmp_has_been_initialized == 1) {
        rc = QVMP_ERR_INIT_TWICE;
    } else {
        if (f.token != -1) qvmp_blktime = qvmp_wtime();
        if (thread) {
            if (qvmp_checkerr && !provided) rc = QVMP_ERR_ARG_NULL;
            else if (required < MPI_THREAD_SINGLE || required > MPI_THREAD_MULTIPLE) rc = QVMP_ERR_ARG;
            else if (required < qvmp_threadlevel) qvmp_threadlevel = required;
            qvmp_launch.threads_asked = rc == 0 && required == MPI_THREAD_MULTIPLE;
        }
        if (rc == 0) rc = qvmp_mt_preinit(thread ? 1 : 0);
        if (rc == 0) rc = TMPI_Init(argc, argv);
        // MPI_INSTR was read inside: the timing starts from that moment
        if (rc == 0 && f.token != -1 && !f.timed)
            f.timed = qvmp_instrument_init_timing(&f.wall_start, &f.cpu_start) != 0;
        if (rc == 0) rc = qvmp_mt_postinit();
        if (rc == 0) {
            if (thread && provided) *provided = qvmp_threadlevel;
            if (qvmp_threadlevel != MPI_THREAD_MULTIPLE)
                qvmp_printf("WARNING: libmtdarv should be used with thread level "
                            "MPI_THREAD_MULTIPLE");
        }
    }
    if (rc != 0 && f.token != -1)
        rc = qvmp_uerror(code, rc == QVMP_ERR_INIT_TWICE ? &qvmp_comm_world : nullptr, rc);
    if (f.timed) qvmp::timing_end(f);
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) qvmp_mt_leave(f.token);
    else if (f.token != -1) qvmp_current_routine = -1;
    // the system check runs as the application would, then ends the process
    if (rc == 0 && f.token != -1 && qvmp_system_check_wanted()) {
        qvmp_system_check_run(argc, argv);
        std::exit(0);
    }
    return rc;
}
} // namespace

extern "C" int PMPI_Init(int *argc, char ***argv) {
    return init_entry(MPI_INIT_CODE, "Cannot call MPI_Init after MPI_Finalize", argc, argv, false,
                      0, nullptr);
}

extern "C" int PMPI_Init_thread(int *argc, char ***argv, int required, int *provided) {
    return init_entry(MPI_INIT_THREAD_CODE, "Cannot call MPI_Init_thread after MPI_Finalize",
                      argc, argv, true, required, provided);
}

extern "C" int PMPI_Finalize(void) {
    qvmp::EntryFrame f;
    if (!qvmp::entry_begin(f, MPI_FINALIZE_CODE, true)) return f.result;
    int rc = qvmp_mt_finalize();
    return qvmp::entry_end(f, &qvmp_comm_world, rc);
}

extern "C" int PMPI_Is_thread_main(int *flag) {
    qvmp::EntryFrame f;
    if (!qvmp::entry_begin(f, MPI_IS_THREAD_MAIN_CODE, true)) return f.result;
    int rc = 0;
    if (qvmp_checkerr && qvmp_outside_init()) rc = QVMP_ERR_NOT_INIT;
    else if (!flag) rc = QVMP_ERR_ARG_NULL;
    else *flag = qvmp_mt_is_main_thread();
    return qvmp::entry_end(f, &qvmp_comm_world, rc);
}

extern "C" int PMPI_Query_thread(int *provided) {
    qvmp::EntryFrame f;
    if (!qvmp::entry_begin(f, MPI_QUERY_THREAD_CODE, true)) return f.result;
    int rc = 0;
    if (qvmp_checkerr && qvmp_outside_init()) rc = QVMP_ERR_NOT_INIT;
    else if (!provided) rc = QVMP_ERR_ARG_NULL;
    else *provided = qvmp_threadlevel;
    return qvmp::entry_end(f, &qvmp_comm_world, rc);
}

// MPI_Pcontrol accepts any level and changes nothing.
extern "C" int TMPI_Pcontrol(int level) {
    (void)level;
    return 0;
}

extern "C" int PMPI_Pcontrol(const int level, ...) {
    qvmp::EntryFrame f;
    if (!qvmp::entry_begin(f, MPI_PCONTROL_CODE, true)) return f.result;
    int rc = TMPI_Pcontrol(level);
    return qvmp::entry_end(f, &qvmp_comm_world, rc);
}

// The other names of these entries: MPI_X is weak, so that a profiling
// layer can interpose; QVMPI_X is the library's own.
#define QVMP_ALIASES(name)                                                                  \
    extern "C" __attribute__((weak, alias("P" #name))) decltype(P##name) name;            \
    extern "C" __attribute__((alias("P" #name))) decltype(P##name) QV##name;
QVMP_ALIASES(MPI_Init)
QVMP_ALIASES(MPI_Init_thread)
QVMP_ALIASES(MPI_Finalize)
QVMP_ALIASES(MPI_Is_thread_main)
QVMP_ALIASES(MPI_Query_thread)
QVMP_ALIASES(MPI_Pcontrol)
