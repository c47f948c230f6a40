// The profile's switches, its per-routine table, the statistics of every
// timed call and the blocking-time bookkeeping across waits.  With the
// switch off the entry frame tests one word and reaches nothing here.
#include "qvmp/instrument.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvmp/frame.h"
#include "qvmp/routines.h"
#include "qvmp/util.h"
#include "qvmp_codes.h"

extern "C" {
int qvmp_instrument_configured = 0;
int qvmp_instrument_on = 0;
int qvmp_instrument_cpulock = 0;
int instr_api = 0;
int instr_api_summary = 0;
int instr_thread_blktime = 0;
int instr_blocking_only = 0;
int instr_call_bin = -1;
// A clock reading rather than a duration: timing_start sets it to the call's wall start, and each
// restored wait moves it forward, so its distance from the start is the time spent blocked.
double qvmp_blktime = 0.0;
double instr_start_time = 0.0;
double instr_finalize_wall = 0.0;
double instr_finalize_cpu = 0.0;
// The detail row picked for a routine's current call, or -1 when none is picked.
// qvmp_instrument_accumulate_time uses the choice once and clears it.
int instr_slot[338];
qvmp_instr_state qvmp_instr_state_rec;
qvmp_ifilter_row qvmp_ifilter[339];
}

namespace {
// The routines whose outermost calls are timed.  The file routines have
// no entries here; they keep their rows for the table's layout.
const char *const timed_routines[] = {
    "MPI_Buffer_attach", "MPI_Buffer_detach", "MPI_Allgather", "MPI_Allgatherv",
    "MPI_Allreduce", "MPI_Alltoall", "MPI_Alltoallv", "MPI_Barrier", "MPI_Bcast", "MPI_Bsend",
    "MPI_Bsend_init", "MPI_Cancel", "MPI_Cart_create", "MPI_Cart_sub", "MPI_Comm_create",
    "MPI_Comm_dup", "MPI_Comm_free", "MPI_Comm_split", "MPI_Finalize", "MPI_Gather",
    "MPI_Gatherv", "MPI_Graph_create", "MPI_Ibsend", "MPI_Intercomm_create",
    "MPI_Intercomm_merge", "MPI_Init", "MPI_Iprobe", "MPI_Irecv", "MPI_Irsend", "MPI_Isend",
    "MPI_Issend", "MPI_Probe", "MPI_Recv", "MPI_Reduce", "MPI_Reduce_scatter", "MPI_Rsend",
    "MPI_Rsend_init", "MPI_Scan", "MPI_Scatter", "MPI_Scatterv", "MPI_Send", "MPI_Sendrecv",
    "MPI_Sendrecv_replace", "MPI_Send_init", "MPI_Ssend", "MPI_Ssend_init", "MPI_Start",
    "MPI_Startall", "MPI_Test", "MPI_Testall", "MPI_Testany", "MPI_Testsome", "MPI_Wait",
    "MPI_Waitall", "MPI_Waitany", "MPI_Waitsome", "MPI_Accumulate", "MPI_Alltoallw",
    "MPI_Comm_connect", "MPI_Comm_spawn", "MPI_Comm_spawn_multiple", "MPI_Exscan", "MPI_Get",
    "MPI_Init_thread", "MPI_Put", "MPI_Win_complete", "MPI_Win_create", "MPI_Win_fence",
    "MPI_Win_free", "MPI_Win_lock", "MPI_Win_post", "MPI_Win_start", "MPI_Win_unlock",
    "MPI_Win_wait", "MPI_Comm_accept", "MPI_Win_test", "MPI_Dist_graph_create",
    "MPI_Dist_graph_create_adjacent", "MPI_Reduce_local", "MPI_Reduce_scatter_block",
    "MPI_File_open", "MPI_File_close", "MPI_File_delete", "MPI_File_get_size",
    "MPI_File_set_size", "MPI_File_preallocate", "MPI_File_sync", "MPI_File_seek",
    "MPI_File_seek_shared", "MPI_File_read", "MPI_File_read_all", "MPI_File_read_at",
    "MPI_File_read_at_all", "MPI_File_read_shared", "MPI_File_read_all_begin",
    "MPI_File_read_at_all_begin", "MPI_File_write", "MPI_File_write_all", "MPI_File_write_at",
    "MPI_File_write_at_all", "MPI_File_write_shared", "MPI_File_write_all_begin",
    "MPI_File_write_at_all_begin", "MPI_File_iread", "MPI_File_iread_at",
    "MPI_File_iread_shared", "MPI_File_iwrite", "MPI_File_iwrite_at", "MPI_File_iwrite_shared",
    "MPIO_Test", "MPIO_Wait"};

// The table has the routine table's rows in the same order.
struct IfilterInit {
    // Runs during static initialisation. Each row gets its code from the routine table, and then
    // the listed names are switched on by a text match; a name the table lacks is passed over
    // silently.
    IfilterInit() {
        for (int i = 0; i < QVMP_NROUTINES; i++) {
            qvmp_ifilter[i].code = static_cast<int>(qvmp_mpinames[i].code);
            qvmp_ifilter[i].enabled = 0;
        }
        for (const char *name : timed_routines) {
            for (int i = 1; i < QVMP_NROUTINES; i++) {
                if (std::strcmp(qvmp_mpinames[i].name, name) == 0) {
                    qvmp_ifilter[i].enabled = 1;
                    break;
                }
            }
        }
        // Zero is a valid slot, so the array's static zeros would send unclassified calls to
        // detail row 0.
        for (int &s : instr_slot) s = -1;
        qvmp_instr_install_recorders();
    }
} ifilter_init;

// CPU start of MPI_Init's own timing, read when MPI_INSTR is parsed.
double init_cpu_start = 0.0;

// The per-thread blocking record goes with its thread.
struct ThreadRecordFree {
    // Clears the thread's pointer before the memory goes, so a later lookup on this thread finds
    // null instead of a freed record.
    ~ThreadRecordFree() {
        if (void *rec = qvmp_tsd_get_blktime()) {
            qvmp_tsd_set_blktime(nullptr);
            std::free(rec);
        }
    }
};
thread_local ThreadRecordFree thread_record_free;

// The comparison with qvmp_current_routine keeps out a routine running inside another one, whose
// code differs from the current one. The switch is tested first, so the table is not touched while
// recording is off.
bool recording(int code) {
    return qvmp_instrument_on && qvmp_current_routine == code &&
           qvmp_ifilter[qvmp_code_index(code)].enabled;
}

// Ticks divided by their rate when the tick clock is selected. A rate of zero or less falls back
// to qvmp_wtime, which also avoids a division by zero. Start, end and wait readings are subtracted
// from each other, so all must come from the same source.
double wall_clock() {
    if (qvmp_instrument_cpulock && qvmp_clockrate > 0)
        return static_cast<double>(qvmp_citread()) / static_cast<double>(qvmp_clockrate);
    return qvmp_wtime();
}

// The minima work because qvmp_instr_stat_init starts them at DBL_MAX, which the first sample
// replaces. The call count is left to the caller.
void add_times(qvmp_instr_stat &s, double overhead, double blocking, double cpu) {
    s.overhead_sum += overhead;
    s.blocking_sum += blocking;
    s.cpu_sum += cpu;
    if (overhead > s.overhead_max) s.overhead_max = overhead;
    if (overhead < s.overhead_min) s.overhead_min = overhead;
    if (blocking > s.blocking_max) s.blocking_max = blocking;
    if (blocking < s.blocking_min) s.blocking_min = blocking;
    if (cpu > s.cpu_max) s.cpu_max = cpu;
    if (cpu < s.cpu_min) s.cpu_min = cpu;
}
} // namespace

extern "C" {
void qvmp_instr_stat_init(qvmp_instr_stat *s, int index) {
    std::memset(s, 0, sizeof *s);
    s->overhead_min = DBL_MAX;
    s->blocking_min = DBL_MAX;
    s->cpu_min = DBL_MAX;
    // The routine index sits above the low 16 bits: index 3 is stored as 196608.
    s->code = index << 16;
    s->marker = 0xdeadbeefu;
}

// Splits a call's wall time into blocked time and the rest. With start 10, end 15 and qvmp_blktime
// moved to 12, blocking is 2 and overhead is 3. qvmp_blktime must still belong to this call, so
// this has to run before another timing_start resets it.
void qvmp_instrument_accumulate_time(int code, double start, double end, double cpu_start,
                                double cpu_end) {
    int i = qvmp_code_index(code < 0 ? -code : code);
    double blocking = qvmp_blktime - start;
    double overhead = (end - start) - blocking;
    double cpu = cpu_end - cpu_start;
    if (instr_thread_blktime) {
        qvmp_set_thread_blktime(blocking, overhead);
        // In blocking-only mode the thread's record is the whole result, and the tables are left
        // alone.
        if (instr_blocking_only) return;
    }
    qvmp_instr_state &st = qvmp_instr_state_rec;
    // The tables are absent before qvmp_instrument_init_state and after qvmp_instrument_destroy;
    // such calls are dropped.
    if (!st.stats) return;
    qvmp_instr_stat &s = st.stats[i];
    add_times(s, overhead, blocking, cpu);
    s.calls++;
    // The bound matters because instr_slot has 338 entries while the filter table has 339 rows.
    if (instr_api && i < 338 && instr_slot[i] >= 0) {
        if (st.detail_stats[i]) {
            qvmp_instr_stat &d = st.detail_stats[i][instr_slot[i]];
            add_times(d, overhead, blocking, cpu);
            if (instr_call_bin >= 0 && instr_call_bin < 10) {
                d.bin_time[instr_call_bin] += overhead;
                // The bin choice serves one call, so it is reset as soon as it is used.
                instr_call_bin = -1;
            }
        }
        instr_slot[i] = -1;
    }
}

// Clamps the readings so that neither elapsed wall time nor CPU time can come out negative. A
// cpu_start of -1.0 is the mark timing_start leaves when the CPU clock was not read.
void qvmp_instrument_time(int code, double start, double end, double cpu_start, double cpu_end) {
    if (end < start) end = start;
    if (cpu_start == -1.0) cpu_start = 0.0;
    if (cpu_end < cpu_start) cpu_end = cpu_start;
    qvmp_instrument_accumulate_time(code, start, end, cpu_start, cpu_end);
}

void qvmp_instrument_record(int code, void *comm, int peer, void *type, const long *count,
                            void *extra) {
    // A peer of -1, a missing count or a negative count records nothing.
    if (peer == -1 || !count || *count < 0) return;
    // The table holds the recorder as an untyped entry, so an installed function must have exactly
    // this signature; calling it through another one is undefined.
    auto rec = reinterpret_cast<void (*)(int, void *, int, void *, const long *, void *)>(
        qvmp_ifilter[qvmp_code_index(code)].record);
    if (rec) rec(code, comm, peer, type, count, extra);
}

// Unlike qvmp_instrument_record, this uses the record_ref column and does not look at count, so
// the recorder must cope with whatever pointer it is given.
void qvmp_instrument_record_ref(int code, void *comm, int peer, void *type, const long *count,
                                void *extra) {
    if (peer == -1) return;
    auto rec = reinterpret_cast<void (*)(int, void *, int, void *, const long *, void *)>(
        qvmp_ifilter[qvmp_code_index(code)].record_ref);
    if (rec) rec(code, comm, peer, type, count, extra);
}

// Opens a wait. The caller supplies room for two doubles, the clock and qvmp_blktime, and hands
// them unchanged to qvmp_instrument_blk_restore.
void qvmp_instrument_blk_save(double *saved) {
    saved[0] = wall_clock();
    saved[1] = qvmp_blktime;
}

void qvmp_instrument_blk_restore(double *saved) {
    // Adds the wait's length to the saved value: qvmp_blktime 10, saved at 12 and restored at 15,
    // becomes 13. Starting from the saved value discards what a nested wait added, so the overlap
    // is not counted twice.
    qvmp_blktime = saved[1] + (wall_clock() - saved[0]);
}

// Keeps the figures of the thread's latest timed call, overwriting earlier ones. The record is
// allocated on first use; if that fails, the figures are dropped without an error.
void qvmp_set_thread_blktime(double blocking, double overhead) {
    auto *rec = static_cast<double *>(qvmp_tsd_get_blktime());
    if (!rec) {
        rec = static_cast<double *>(std::calloc(2, sizeof(double)));
        if (!rec) return;
        qvmp_tsd_set_blktime(rec);
        (void)&thread_record_free; // registers the thread's release
    }
    rec[0] = blocking;
    rec[1] = overhead;
}

// Returns 1 and leaves both outputs untouched when recording is off or the thread has no record. A
// successful read clears the record, so a second read gives zeros until another call is timed.
int qvmp_get_thread_blktime(double *blocking, double *overhead) {
    auto *rec = static_cast<double *>(qvmp_tsd_get_blktime());
    if (!qvmp_instrument_on || !rec) return 1;
    *blocking = rec[0];
    *overhead = rec[1];
    rec[0] = rec[1] = 0.0;
    return 0;
}

int qvmp_instrument_enable(int on) {
    int prev = instr_thread_blktime;
    // A profile already configured keeps running, and just the per-thread figures are switched.
    // Testing instr_blocking_only as well matters: this function sets the configured flag itself,
    // so a later call to switch off would otherwise stop here and leave recording on.
    if (!instr_blocking_only && qvmp_instrument_configured) {
        instr_thread_blktime = on;
        return prev;
    }
    instr_blocking_only = 1;
    qvmp_instrument_on = on;
    qvmp_instrument_configured = on;
    instr_thread_blktime = on;
    return prev;
}

int qvmp_instrument_init_state(qvmp_instr_state *st, int world_size) {
    // Clearing first leaves every pointer null, so qvmp_instrument_destroy can release a
    // half-built state. Blocks the state already holds would be lost, so it must be empty or
    // destroyed beforehand.
    std::memset(st, 0, sizeof *st);
    st->stats = static_cast<qvmp_instr_stat *>(std::malloc(QVMP_NROUTINES * sizeof(qvmp_instr_stat)));
    st->npeers = world_size + 1;
    st->peers = static_cast<qvmp_instr_peer *>(std::calloc(st->npeers, sizeof(qvmp_instr_peer)));
    if (!st->stats || !st->peers) {
        qvmp_instrument_destroy(st);
        return QVMP_ERR_MALLOC;
    }
    for (int i = 0; i < QVMP_NROUTINES; i++) qvmp_instr_stat_init(&st->stats[i], i);
    for (int p = 0; p < st->npeers; p++) qvmp_instr_peer_init(&st->peers[p]);
    // Without instr_api the detail pointers stay null.
    if (!instr_api) return 0;
    int total = 0;
    for (int i = 0; i < QVMP_INSTR_NSLOTS; i++) total += qvmp_instr_slot_count(i);
    st->detail_stat_all =
        static_cast<qvmp_instr_stat *>(std::malloc(size_t(total) * sizeof(qvmp_instr_stat)));
    st->detail_peer_all =
        static_cast<qvmp_instr_peer *>(std::malloc(size_t(total) * sizeof(qvmp_instr_peer)));
    if (!st->detail_stat_all || !st->detail_peer_all) {
        qvmp_instrument_destroy(st);
        return QVMP_ERR_MALLOC;
    }
    st->detail_total = total;
    // All detail rows share one block, and each routine points at its own stretch: slot counts 2
    // and 3 give offsets 0 and 2, with the next routine at 5.
    int at = 0;
    for (int i = 0; i < QVMP_INSTR_NSLOTS; i++) {
        int n = qvmp_instr_slot_count(i);
        st->detail_stats[i] = st->detail_stat_all + at;
        st->detail_peers[i] = st->detail_peer_all + at;
        for (int k = 0; k < n; k++) {
            qvmp_instr_stat_init(&st->detail_stats[i][k], i);
            qvmp_instr_peer_init(&st->detail_peers[i][k]);
        }
        at += n;
    }
    return 0;
}

// MPI_Init's timing starts when MPI_INSTR is accepted, early in the start-up.
void qvmp_instrument_init_start(void) {
    instr_start_time = wall_clock();
    qvmp_blktime = instr_start_time;
    init_cpu_start = qvmp_rtime(nullptr, nullptr);
}

// For the MPI_Init entry, which could not start its timing before MPI_INSTR
// was read: the readings taken then.  Returns 1 when the call is to be timed.
int qvmp_instrument_init_timing(double *wall_start, double *cpu_start) {
    // A zero start means the reading was not taken.
    if (!qvmp_instrument_on || instr_start_time == 0.0 || init_cpu_start == 0.0) return 0;
    *wall_start = instr_start_time;
    *cpu_start = init_cpu_start;
    return 1;
}

// Entry i must carry routine index i; nothing in the library calls this.
void qvmp_instrument_check(void) {
    int bad = 0;
    for (int i = 1; i < QVMP_NROUTINES; i++) {
        int found = qvmp_code_index(qvmp_ifilter[i].code);
        if (found != i) {
            qvmp_printf("blkname: %d, index: %d", found, i);
            bad++;
        }
    }
    if (bad) qvmp_bug("# unmatched instrument block and index: %d", bad);
}

void qvmp_instrument_destroy(qvmp_instr_state *st) {
    std::free(st->stats);
    std::free(st->peers);
    std::free(st->detail_stat_all);
    std::free(st->detail_peer_all);
    st->stats = nullptr;
    st->peers = nullptr;
    st->detail_stat_all = nullptr;
    st->detail_peer_all = nullptr;
    // These point into the shared blocks just freed and own nothing themselves. With everything
    // null, a repeated destroy does no harm.
    for (int i = 0; i < 338; i++) st->detail_stats[i] = nullptr, st->detail_peers[i] = nullptr;
    st->detail_total = 0;
}
}

namespace qvmp {
void timing_start(EntryFrame &f) {
    // -1.0 marks a clock not read, and stays in both fields when the routine is not enabled.
    f.wall_start = -1.0;
    f.cpu_start = -1.0;
    if (!qvmp_ifilter[qvmp_code_index(f.token)].enabled) return;
    f.wall_start = wall_clock();
    // Starting level with the wall clock makes blocking zero for a call that never waits.
    qvmp_blktime = f.wall_start;
    if (f.wall_start != 0.0) {
        f.cpu_start = qvmp_rtime(nullptr, nullptr);
        // A zero from either clock counts as no reading, and the call is not marked as timed.
        f.timed = f.cpu_start != 0.0;
    }
    // The report records MPI_Finalize up to its own start.
    if (qvmp_code_index(f.token) == qvmp_code_index(MPI_FINALIZE_CODE)) {
        instr_finalize_wall = f.wall_start;
        instr_finalize_cpu = f.cpu_start;
    }
}

void timing_end(EntryFrame &f) {
    // CPU is read before wall here and after it in timing_start, so the CPU interval lies inside
    // the wall interval.
    double cpu_end = qvmp_rtime(nullptr, nullptr);
    double wall_end = wall_clock();
    qvmp_instrument_time(f.token, f.wall_start, wall_end, f.cpu_start, cpu_end);
}
} // namespace qvmp

void qvmp_record_send(int code, MPI_Comm comm, int dest, MPI_Datatype type, const long *count) {
    if (recording(code)) qvmp_instrument_record(code, comm, dest, type, count, nullptr);
}

// The by-reference road of a broadcast: the recorder takes its own copy of
// the count.
void qvmp_record_ref(int code, MPI_Comm comm, int root, MPI_Datatype type, long count) {
    if (recording(code)) qvmp_instrument_record_ref(code, comm, root, type, &count, nullptr);
}
