// MPI_INSTR: parsing the option at start-up, allocating the profile, and the
// report at MPI_Finalize.  Every rank hands its statistics to one writer
// rank, which writes prefix.instr and, with option rd, prefix.reorder.  The
// writer tells every rank whether it could open its files, so a failure
// there ends the report on all ranks together and never leaves one waiting.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "qvmp/envreg.h"
#include "qvmp/comm.h"
#include "qvmp/config.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/instrument.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/report_dir.h"
#include "qvmp/startup/startutil.h"
#include "qvmp/state.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"

extern "C" {
// Option cpu sets this. column_line and columns both read it, so the heading and the figures keep
// the same set of columns.
int instr_show_cpu = 0;
// Blocking and overhead columns are shown unless option nb clears this.
int instr_show_blocking = 1;
int instr_reorder = 0;
int instr_noclobber = 0;
// Heap string owned here: the text before the first colon of MPI_INSTR. Freed by release_all, or
// in qvmp_instrument_init when the profile is given up there.
char *instr_prefix = nullptr;
// Set by open_files on the writer rank and null on the others; close_files closes it and sets it
// back to null.
FILE *instr_file = nullptr;
}

namespace {
const char *const kVersion = "Vantrel MPI 1.0 (MPI 2.2)";
const char *const kRule = " -----------------------------------------------------------------------------";

// Stays null unless option rd was given and this rank is the writer, so a plain null test decides
// whether reorder rows are written.
FILE *reorder_file = nullptr;

// One word of the MPI_INSTR option list and the action it triggers. The lambdas in the table
// capture nothing, which is what lets them convert to this plain function pointer.
struct Option {
    const char *name;
    void (*set)();
};

// The lock is taken up only when exactly one CPU is online. With more the option has no effect
// beyond a warning, and parsing goes on.
void opt_l() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) qvmp_bug("qvmp_instrument_flags: can't get number of cpus.");
    if (n == 1) qvmp_instrument_cpulock = 1;
    else qvmp_printf("Warning: instrument CPU lock is not supported on this multi-cpu system");
}

// Names are compared as whole words up to the next colon or the end of the string, so their order
// here does not matter and one name may be the beginning of another.
const Option options[] = {
    {"off", [] { qvmp_instrument_on = 0; }},
    {"cpu", [] { instr_show_cpu = 1; }},
    {"rd", [] { instr_reorder = 1; }},
    {"nb", [] { instr_show_blocking = 0; }},
    {"nc", [] { instr_noclobber = 1; }},
    {"api", [] { instr_api = 1; }},
    {"l", opt_l},
};

// Chooses between the cycle counter and qvmp_wtime. Times are subtracted from one another, so both
// ends of an interval have to come from the same clock; the lock setting must not change once
// instr_start_time has been taken.
double now() { return qvmp_instrument_cpulock && qvmp_clockrate > 0
                          ? double(qvmp_citread()) / double(qvmp_clockrate)
                          : qvmp_wtime(); }

// Percentage of total. A total of zero or less is replaced by 1, so an idle rank prints 0.00%
// instead of a NaN: share(0, 0) gives 0, share(3, 12) gives 25.
double share(double part, double total) { return part / (total > 0 ? total : 1.0) * 100.0; }

// World rank of member r of the duplicated world.
int world_rank_of(MPI_Comm comm, int r) {
    // Falls back to r itself when r is out of range or has no process entry, so callers get a
    // number in any case and must check it against their own array bounds.
    const qvmp_proc *p = (r >= 0 && r < comm->size && comm->procs) ? comm->procs[r] : nullptr;
    return p ? p->rank : r;
}

// Each rank owns six consecutive doubles in summaries: 0 wall time, 1 MPI overhead, 2 blocking, 4
// system CPU, 5 user CPU. Element 3 is not read by the report. Rank k starts at k * 6.
void write_header(FILE *f, int nranks, const double *summaries) {
    char date[64] = "?";
    time_t t = time(nullptr);
    struct tm tmv;
    if (t != time_t(-1) && localtime_r(&t, &tmv) && asctime_r(&tmv, date)) {
        // asctime_r ends its text with a newline, which would break the header layout.
        if (char *nl = std::strchr(date, '\n')) *nl = '\0';
    } else {
        // A failed conversion may have left the buffer in an unknown state, so the placeholder is
        // written again.
        std::strcpy(date, "?");
    }
    std::fprintf(f, "\n\n Version: %s\n Date:    %s\n\n Processes: %d\n\n", kVersion, date,
                 nranks);
    bool mt = qvmp_threadlevel == MPI_THREAD_MULTIPLE;
    // The percentages are of the wall time summed over the ranks. With sums of 200 s wall, 10 s
    // overhead and 30 s blocking, MPI time is 20%, user time 80%, overhead 5% and blocking 15%.
    if (!mt) {
        double W = 0, O = 0, B = 0;
        for (int k = 0; k < nranks; k++) {
            W += summaries[k * 6 + 0];
            O += summaries[k * 6 + 1];
            B += summaries[k * 6 + 2];
        }
        // Keeps the divisions below defined when no wall time was recorded.
        if (W <= 0) W = 1;
        double mpi = (B + O) / W * 100;
        std::fprintf(f, " User time: %6.2f%%\n", 100 - mpi);
        std::fprintf(f, " MPI time : %6.2f%% ", mpi);
        std::fprintf(f, "[Overhead:%.2f%% ", O / W * 100);
        std::fprintf(f, "Blocking:%.2f%%]\n", B / W * 100);
    } else {
        std::fprintf(f, " Multithreaded application\n");
    }
    std::fprintf(f, "\n\n%s\n ------------------------   Instrumentation Data   "
                    "---------------------------\n%s\n\n\n Application Summary by Rank (second):\n\n",
                 kRule, kRule);
}

// Prints three tables from the same six-double records: CPU time split into user and system, wall
// time split into user and MPI, and MPI time split into overhead and blocking. Rows are labelled
// with wranks[k], the world rank, not with the position k.
void write_app_summary(FILE *f, int nranks, const int *wranks, const double *s) {
    const char *row = " %3d   %17.6f %17.6f(%6.2f%%) %17.6f(%6.2f%%)\n";
    std::fprintf(f, " Rank       Proc CPU Time           User Portion               System Portion\n%s\n",
                 kRule);
    for (int k = 0; k < nranks; k++) {
        const double *r = s + k * 6;
        // CPU total is user plus system: 3 s and 1 s give a total of 4 s with shares of 75% and
        // 25%.
        double tot = r[5] + r[4];
        std::fprintf(f, row, wranks[k], tot, r[5], share(r[5], tot), r[4], share(r[4], tot));
    }
    std::fprintf(f, "%s\n\n Rank       Proc Wall Time          User                       MPI\n%s\n",
                 kRule, kRule);
    for (int k = 0; k < nranks; k++) {
        const double *r = s + k * 6;
        // MPI time is overhead plus blocking; what remains of the wall time counts as user time.
        // At MPI_THREAD_MULTIPLE that difference is not printed and the column shows N/A.
        double mpi = r[1] + r[2];
        if (qvmp_threadlevel == MPI_THREAD_MULTIPLE)
            std::fprintf(f, " %3d   %17.6f %11sN/A%12s %17.6f\n", wranks[k], r[0], "", "", mpi);
        else
            std::fprintf(f, row, wranks[k], r[0], r[0] - mpi, share(r[0] - mpi, r[0]), mpi,
                         share(mpi, r[0]));
    }
    std::fprintf(f, "%s\n\n Rank       Proc MPI Time           Overhead                   Blocking\n%s\n",
                 kRule, kRule);
    for (int k = 0; k < nranks; k++) {
        const double *r = s + k * 6;
        double mpi = r[1] + r[2];
        std::fprintf(f, row, wranks[k], mpi, r[1], share(r[1], mpi), r[2], share(r[2], mpi));
    }
    std::fprintf(f, "%s\n", kRule);
}

// The heading must follow the same two switches as columns, and dash_line takes its width from
// here, so a new column has to be added in both functions.
const char *column_line() {
    if (instr_show_blocking && instr_show_cpu)
        return " Rank   Routine        Statistic         Calls    Overhead(ms)    Blocking(ms)    "
               "CPU Time(ms)";
    if (instr_show_blocking)
        return " Rank   Routine        Statistic         Calls    Overhead(ms)    Blocking(ms)";
    if (instr_show_cpu) return " Rank   Routine        Statistic         Calls    CPU Time(ms)";
    return " Rank   Routine        Statistic         Calls";
}

// Draws a rule as wide as the current heading: one space and then n - 1 dashes.
void dash_line(FILE *f) {
    size_t n = std::strlen(column_line());
    std::fputc(' ', f);
    for (size_t i = 1; i < n; i++) std::fputc('-', f);
    std::fputc('\n', f);
}

// Takes seconds and prints milliseconds, so 0.0025 appears as 2.500000. It ends the line even with
// both switches off, so callers print their label first and add no newline.
void columns(FILE *f, double ovh, double blk, double cpu) {
    if (instr_show_blocking) std::fprintf(f, " %-15.6f %-15.6f", ovh * 1e3, blk * 1e3);
    if (instr_show_cpu) std::fprintf(f, " %-15.6f", cpu * 1e3);
    std::fputc('\n', f);
}

// Writes n records of one rank, taken as already packed without gaps. Each is named by its own
// code field, since its position in the packed array says nothing about the routine.
void write_routines(FILE *f, int wrank, const qvmp_instr_stat *s, int n) {
    std::fprintf(f, " %4d\n", wrank);
    for (int k = 0; k < n; k++) {
        const qvmp_instr_stat &r = s[k];
        std::fprintf(f, "        %-25s %12.0f", qvmp_mpiname(r.code), double(r.calls));
        columns(f, r.overhead_sum, r.blocking_sum, r.cpu_sum);
        // After a single call the minimum, maximum and average would repeat the sum, so these
        // lines appear only for other counts, and only when there is a time column to fill.
        if ((instr_show_blocking || instr_show_cpu) && r.calls != 1) {
            // Guards the average against a zero count. With a sum of 0.012 s over 4 calls the avg
            // line shows 3.000000 ms.
            double c = r.calls ? double(r.calls) : 1.0;
            std::fprintf(f, "%30s                ", "min");
            columns(f, r.overhead_min, r.blocking_min, r.cpu_min);
            std::fprintf(f, "%30s                ", "max");
            columns(f, r.overhead_max, r.blocking_max, r.cpu_max);
            std::fprintf(f, "%30s                ", "avg");
            columns(f, r.overhead_sum / c, r.blocking_sum / c, r.cpu_sum / c);
        }
    }
    dash_line(f);
}

void routine_heading(FILE *f) {
    std::fprintf(f, "\n\n Routine Summary by Rank:\n\n\n%s\n", column_line());
    dash_line(f);
}

void api_closing(FILE *f) {
    for (int k = 0; k < 3; k++)
        std::fprintf(f, " %s\n",
                     "-----------------------------------------------------------------"
                     "------------------------------");
}

void message_heading(FILE *f) {
    std::fprintf(f, "\n\n Message Summary by Rank Pair:\n\n SRank    DRank      Messages"
                    "         (minsize,maxsize)/[bin]       Totalbytes\n%s\n",
                 kRule);
}

// Lists what the rank sent, using half[0] of its peer records. Record 0 collects off-world traffic
// and is labelled offw; record k stands for world rank k - 1.
void write_messages(FILE *f, int wrank, const qvmp_instr_peer *p, int npeers) {
    std::fprintf(f, " %4d\n", wrank);
    bool any = false;
    for (int k = 0; k < npeers; k++) {
        const qvmp_instr_peer_half &h = p[k].half[0];
        // Peers that were sent nothing take no line. If that holds for the whole array, the
        // closing sentence is printed instead.
        if (h.messages == 0) continue;
        any = true;
        if (k == 0) std::fprintf(f, "%10s%4s ", "", "offw");
        else std::fprintf(f, "%10s%4d ", "", k - 1);
        char sizes[64];
        std::snprintf(sizes, sizeof sizes, "(%lld, %lld)", static_cast<long long>(h.smallest),
                      static_cast<long long>(h.largest));
        std::fprintf(f, "%14.0f %29s %18.0f\n", double(h.messages), sizes, double(h.bytes));
        // Below the peer's totals come its non-empty size bins, indented by 15 characters, the
        // width of the rank column above, so that the counts line up.
        for (int b = 0; b < QVMP_INSTR_NBINS; b++)
            if (h.bin_messages[b])
                std::fprintf(f, "%15s%14.0f %29s %18.0f\n", "", double(h.bin_messages[b]),
                             instr_bins[b].label, double(h.bin_bytes[b]));
        std::fputc('\n', f);
    }
    if (!any) std::fprintf(f, "%10s%s\n", "", "no message is sent out from this rank");
    std::fprintf(f, "%s\n", kRule);
}

// One matrix row: the rank, then the bytes it sent to each world rank. Starting at 1 leaves out
// the off-world record, so the row has npeers - 1 columns.
void write_reorder_row(FILE *f, int wrank, const qvmp_instr_peer *p, int npeers) {
    std::fprintf(f, "%d ", wrank);
    for (int w = 1; w < npeers; w++) std::fprintf(f, "%lld ", static_cast<long long>(p[w].half[0].bytes));
    std::fputc('\n', f);
}

// Adds one half into another: counts and bytes are summed, per bin as well, and the extremes
// widened. Smallest is a plain minimum, so a half without messages must hold a large starting
// value there for a real size to replace it.
void half_merge(qvmp_instr_peer_half &into, const qvmp_instr_peer_half &from) {
    into.messages += from.messages;
    into.bytes += from.bytes;
    for (int b = 0; b < QVMP_INSTR_NBINS; b++) {
        into.bin_messages[b] += from.bin_messages[b];
        into.bin_bytes[b] += from.bin_bytes[b];
    }
    if (from.largest > into.largest) into.largest = from.largest;
    if (from.smallest < into.smallest) into.smallest = from.smallest;
}

// A report's files in their directory: opened together, and only then an
// existing one is emptied, so a refusal of one leaves the others as they
// were and removes what this report created.
class ReportFiles {
public:
    // Opens the directory of path; false (errno set) when it cannot be, or
    // when a link on the way is refused (refused() says why).
    bool open_dir(const char *path, bool noclobber) {
        // Splits at the last slash: "/a/b.instr" gives "/a", "/b.instr" gives "/", and a name
        // without a slash gives ".". The root needs its own case because the part before its slash
        // is empty.
        const char *slash = std::strrchr(path, '/');
        const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, size_t(slash - path));
        qvmp::report::open_dir(dir, &dir_);
        fresh_ = noclobber || dir_.fresh;
        // Callers build their message from errno, so the stored error is put back after the
        // directory work.
        errno = dir_.err;
        return dir_.fd >= 0;
    }
    const std::string &refused() const { return dir_.refused; }

    // Opens the file of path in the directory; null (errno set) on failure,
    // exists telling that it failed because the file exists and may not be
    // overwritten.
    FILE *open(const char *path, bool *exists) {
        *exists = false;
        // Only the last component is used, because the file is opened relative to the directory
        // descriptor that open_dir obtained. open_dir must therefore have succeeded for the same
        // directory first.
        const char *slash = std::strrchr(path, '/');
        const char *name = slash ? slash + 1 : path;
        if (n_ == kMaxFiles) {
            errno = EMFILE;
            return nullptr;
        }
        // Records whether this call created the file; that later decides between removing it on
        // failure and truncating it on success.
        bool made = false;
        int fd = qvmp::report::open_file(dir_, name, fresh_, &made);
        if (fd < 0) {
            *exists = errno == EEXIST;
            return nullptr;
        }
        // fdopen with "w" does not truncate, so an existing file still has its old content until
        // keep.
        FILE *f = fdopen(fd, "w");
        if (!f) {
            // unlinkat and close may change errno, so the cause of the fdopen failure is saved
            // across them.
            int err = errno;
            if (made) unlinkat(dir_.fd, name, 0);
            close(fd);
            errno = err;
            return nullptr;
        }
        // From here the object owns the stream, and drop will close it unless keep hands it over.
        files_[n_++] = {f, name, made};
        return f;
    }

    // Every file opened: the existing ones emptied, and all of them kept
    // open for the caller.  False (errno set) when one cannot be emptied;
    // they are then dropped with the object.
    bool keep() {
        // Files created here are empty already; only those found existing need truncating. This
        // comes after the last open, so a refused second file cannot cost the first its content.
        for (int i = 0; i < n_; i++)
            if (!files_[i].made && ftruncate(fileno(files_[i].f), 0) != 0) return false;
        // Forgetting the entries passes ownership of the streams to the caller: the destructor's
        // drop then finds nothing to close or remove.
        n_ = 0;
        return true;
    }

    // A failure: the files created here removed, the others left unchanged.
    void drop() {
        for (int i = 0; i < n_; i++) {
            if (files_[i].made) unlinkat(dir_.fd, files_[i].name, 0);
            std::fclose(files_[i].f);
        }
        n_ = 0;
    }
    ~ReportFiles() { drop(); }

private:
    // name is a pointer into the path given to open, not a copy. The caller's buffer must outlive
    // the object, which is why the path arrays are declared before it.
    struct Opened {
        FILE *f;
        const char *name;
        bool made;
    };
    static constexpr int kMaxFiles = 2; // the report and its .reorder file
    qvmp::report::Dir dir_;
    bool fresh_ = false;
    Opened files_[kMaxFiles] = {};
    int n_ = 0;
};

// The messages of a report file that could not be opened.
void report_open_failure(const char *what, const char *which, bool exists,
                         const ReportFiles &files, const char *host, const char *path) {
    // Must be called with errno still set by the failed operation, as the second form prints it.
    // With host "n1" the last line reads "File: n1:/t/a.instr"; with an empty host the colon is
    // left out too.
    if (exists) qvmp_printf("MPI_INSTR: %s file already exists", what);
    else qvmp_printf("MPI_INSTR: Cannot open %s file: %s", which, std::strerror(errno));
    if (!files.refused().empty()) qvmp_printf("MPI_INSTR: Refused: %s", files.refused().c_str());
    qvmp_printf("File: %s%s%s", host, host[0] ? ":" : "", path);
}

// The writer's part of opening: 0 or -1 after the messages.
int open_files(bool local, const char *host, int nranks, int world_size) {
    char path[513];
    const char *h = local ? "" : host;
    if (qvmp_mkfname(path, sizeof path, instr_prefix, ".instr") != 0) {
        qvmp_printf("Cannot build instrumentation file name");
        return -1;
    }
    char rpath[513];
    if (instr_reorder && qvmp_mkfname(rpath, sizeof rpath, instr_prefix, ".reorder") != 0) {
        qvmp_printf("Cannot build reorder file name");
        return -1;
    }
    ReportFiles files;
    bool exists = false;
    // The assignment happens only after the directory opened. On a failed open instr_file becomes
    // null, so close_files has nothing to do.
    if (!files.open_dir(path, instr_noclobber) || !(instr_file = files.open(path, &exists))) {
        report_open_failure("Output", "output", exists, files, h, path);
        return -1;
    }
    if (instr_reorder && !(reorder_file = files.open(rpath, &exists))) {
        report_open_failure("Reorder", "reorder", exists, files, h, rpath);
        instr_file = nullptr; // closed, and removed if made here, with files
        return -1;
    }
    if (!files.keep()) {
        report_open_failure("Output", "output", false, files, h, path);
        // The streams still belong to files, whose destructor closes them on return; clearing the
        // globals keeps close_files from closing them a second time.
        instr_file = reorder_file = nullptr;
        return -1;
    }
    // The reorder file starts with a line holding 1, then the number of reporting ranks and the
    // world size. One row per rank follows during the message summary.
    if (reorder_file) std::fprintf(reorder_file, "1\n%d %d\n", nranks, world_size);
    if (!local && nranks > 1)
        qvmp_printf("Warning: MPI_INSTR: No ranks are running on the local host: Writing %s:%s",
                    host, path);
    return 0;
}

// May be called on every rank and after a failed open, since null pointers are skipped and both
// are cleared afterwards.
void close_files() {
    if (instr_file) std::fclose(instr_file);
    if (reorder_file) std::fclose(reorder_file);
    instr_file = nullptr;
    reorder_file = nullptr;
}

// Ends the profile. With the configured flag cleared, later calls of the init, finalize and
// snapshot entries return 0 at once.
void release_all() {
    qvmp_instrument_destroy(&qvmp_instr_state_rec);
    std::free(instr_prefix);
    instr_prefix = nullptr;
    qvmp_instrument_configured = 0;
    qvmp_instrument_on = 0;
}

// The process's times: wall seconds since the profile began, system and
// user CPU seconds.
void fill_summary(double *summary) {
    double user = 0, sys = 0;
    // Only elements 0, 4 and 5 are filled here; the callers add overhead and blocking to elements
    // 1 and 2 from the routine records.
    qvmp_ptime(&user, &sys);
    summary[4] = sys;
    summary[5] = user;
    summary[0] = now() - instr_start_time;
}

// Everything after the files are open; every rank runs it.  Returns 0, 144
// or the code of a failed exchange.
int exchange_and_write(MPI_Comm comm, int me, int n, int writer) {
    // The ranks must run the same sequence of collective calls, so a step is skipped through rc
    // and not by leaving early once the buffers exist. Sends and receives are paired by counts
    // that both sides know beforehand.
    qvmp_instr_state &st = qvmp_instr_state_rec;
    const int npeers = st.npeers;
    const bool iw = me == writer;
    FILE *f = instr_file;

    // routines with calls, to the front from element 1
    int R = 0;
    // Packs the used records in place. R never passes i, so no unread record is overwritten: calls
    // in slots 3 and 7 end up in elements 1 and 2, and the vacated slots get a zero count.
    // Overhead and blocking totals are gathered in the same pass.
    for (int i = 1; i < QVMP_INSTR_NSLOTS; i++) {
        qvmp_instr_stat &s = st.stats[i];
        st.summary[1] += s.overhead_sum;
        st.summary[2] += s.blocking_sum;
        if (s.calls == 0) continue;
        R++;
        if (R != i) {
            st.stats[R] = s;
            s.calls = 0;
        }
    }

    // credit what peers sent without recording it to their own records
    int *matrix = static_cast<int *>(std::calloc(size_t(n) * n + n, sizeof(int)));
    if (!matrix) return QVMP_ERR_MALLOC;
    int *row = matrix + size_t(n) * n;
    for (int j = 0; j < n; j++) {
        // Peer records are indexed by world rank plus one, because record 0 is the off-world one.
        int w = world_rank_of(comm, j) + 1;
        row[j] = (w > 0 && w < npeers && st.peers[w].half[1].messages > 0) ? 1 : 0;
    }
    // After this matrix[l * n + k] is 1 when rank l holds something to credit to rank k. Receiver
    // and sender both read that entry, so a receive is posted only where a send will come.
    int rc = TMPI_Allgather(row, n, MPI_INT, matrix, n, MPI_INT, comm);
    // Ranks take turns as receiver. In turn k, rank k collects from the marked ranks in order
    // while those send to it with tag k; a rank's entry for itself is skipped.
    for (int k = 0; rc == 0 && k < n; k++) {
        if (me == k) {
            for (int l = 0; rc == 0 && l < n; l++) {
                if (l == k || !matrix[size_t(l) * n + k]) continue;
                qvmp_instr_peer rec;
                rc = TMPI_Recv(&rec, int(sizeof rec), MPI_BYTE, l, k, comm, MPI_STATUS_IGNORE);
                int w = world_rank_of(comm, l) + 1;
                // The whole record travels, but only half[1] is used: what rank l noted about rank
                // k's messages is added to what rank k sent to l.
                if (rc == 0 && w > 0 && w < npeers) half_merge(st.peers[w].half[0], rec.half[1]);
            }
        } else if (matrix[size_t(me) * n + k]) {
            // The matrix entry was set only for an index inside the peer array, so w needs no
            // second check here.
            int w = world_rank_of(comm, k) + 1;
            rc = TMPI_Send(&st.peers[w], int(sizeof(qvmp_instr_peer)), MPI_BYTE, k, k, comm);
        }
    }
    std::free(matrix);
    if (rc == 0) rc = TMPI_Barrier(comm);
    if (rc) return rc;

    // the writer's buffers
    int *counts = nullptr, *wranks = nullptr;
    double *sums = nullptr;
    qvmp_instr_peer *peers = nullptr;
    qvmp_instr_stat *stats = nullptr, *dstats = nullptr;
    qvmp_instr_peer *dpeers = nullptr;
    int fail = 0;
    if (iw) {
        counts = static_cast<int *>(std::calloc(n, sizeof(int)));
        wranks = static_cast<int *>(std::calloc(n, sizeof(int)));
        sums = static_cast<double *>(std::calloc(size_t(n) * 6, sizeof(double)));
        peers = static_cast<qvmp_instr_peer *>(std::calloc(npeers, sizeof(qvmp_instr_peer)));
        if (instr_api) {
            dstats = static_cast<qvmp_instr_stat *>(std::calloc(size_t(n) * 750, sizeof *dstats));
            dpeers = static_cast<qvmp_instr_peer *>(std::calloc(size_t(n) * 750, sizeof *dpeers));
        }
        fail = !counts || !wranks || !sums || !peers || (instr_api && (!dstats || !dpeers));
        for (int k = 0; k < n && wranks; k++) wranks[k] = world_rank_of(comm, k);
    }
    // an allocation failure on the writer ends the report on every rank
    if ((rc = TMPI_Bcast(&fail, 1, MPI_INT, writer, comm)) == 0 && fail) rc = QVMP_ERR_MALLOC;
    // The writer learns how many packed records each rank has, which sizes the receive buffer and
    // tells it which ranks will send.
    if (rc == 0) rc = TMPI_Gather(&R, 1, MPI_INT, counts, 1, MPI_INT, writer, comm);
    int maxr = 0;
    if (rc == 0 && iw) {
        for (int k = 0; k < n; k++) maxr = counts[k] > maxr ? counts[k] : maxr;
        // One buffer of the largest count serves the ranks in turn. At least one element is
        // requested, because calloc may return null for zero elements and that would look like a
        // failure.
        stats = static_cast<qvmp_instr_stat *>(std::calloc(maxr > 0 ? maxr : 1, sizeof *stats));
        fail = !stats;
    }
    if (rc == 0 && (rc = TMPI_Bcast(&fail, 1, MPI_INT, writer, comm)) == 0 && fail)
        rc = QVMP_ERR_MALLOC;
    if (rc == 0) rc = TMPI_Gather(st.summary, 6, MPI_DOUBLE, sums, 6, MPI_DOUBLE, writer, comm);
    if (rc == 0 && iw) {
        write_header(f, n, sums);
        write_app_summary(f, n, wranks, sums);
    }
    if (rc == 0) rc = TMPI_Barrier(comm);

    // routine summary
    if (rc == 0 && iw) {
        routine_heading(f);
        for (int k = 0; rc == 0 && k < n; k++) {
            // The writer's own records are used where they lie, from element 1 on; only the
            // others' are received.
            const qvmp_instr_stat *s = st.stats + 1;
            if (k != me) {
                // A rank without recorded calls sends nothing, matching the R > 0 test on the
                // sending side. It still gets its heading with no routines below it.
                if (counts[k] > 0)
                    rc = TMPI_Recv(stats, int(counts[k] * sizeof *stats), MPI_BYTE, k, 1, comm,
                                   MPI_STATUS_IGNORE);
                s = stats;
            }
            if (rc == 0) write_routines(f, wranks[k], s, counts[k] > 0 ? counts[k] : 0);
        }
    } else if (rc == 0 && R > 0) {
        rc = TMPI_Send(st.stats + 1, int(R * sizeof(qvmp_instr_stat)), MPI_BYTE, writer, 1, comm);
    }

    // api detail sections, routine by routine
    if (rc == 0 && instr_api) {
        // Detail arrays are found by the original slot number, which the packing of st.stats above
        // leaves alone.
        for (int i = 0; rc == 0 && i < QVMP_INSTR_NSLOTS; i++) {
            int slots = qvmp_instr_slot_count(i);
            // Each rank decides this from its own state, so the gathers below match only if the
            // same slots have detail arrays on all ranks.
            if (!st.detail_stats[i]) continue;
            rc = TMPI_Gather(st.detail_stats[i], int(slots * sizeof(qvmp_instr_stat)), MPI_BYTE,
                             dstats, int(slots * sizeof(qvmp_instr_stat)), MPI_BYTE, writer, comm);
            if (rc == 0)
                rc = TMPI_Gather(st.detail_peers[i], int(slots * sizeof(qvmp_instr_peer)),
                                 MPI_BYTE, dpeers, int(slots * sizeof(qvmp_instr_peer)), MPI_BYTE,
                                 writer, comm);
            if (rc == 0 && iw)
                qvmp_instr_api_routine(f, i, n, wranks, dstats, dpeers, n, instr_api_summary);
        }
        if (rc == 0 && iw) api_closing(f);
    }

    // message summary
    if (rc == 0) rc = TMPI_Barrier(comm);
    // Unlike the routine records, the peer array has a fixed length and is sent even when empty,
    // so one message comes from each other rank. Receiving by rank number keeps the report in
    // order.
    if (rc == 0 && iw) {
        message_heading(f);
        for (int k = 0; rc == 0 && k < n; k++) {
            const qvmp_instr_peer *p = st.peers;
            if (k != me) {
                rc = TMPI_Recv(peers, int(npeers * sizeof *peers), MPI_BYTE, k, 1, comm,
                               MPI_STATUS_IGNORE);
                p = peers;
            }
            // Leaves before a buffer that was not filled gets printed.
            if (rc) break;
            write_messages(f, wranks[k], p, npeers);
            if (reorder_file) write_reorder_row(reorder_file, wranks[k], p, npeers);
        }
    } else if (rc == 0) {
        rc = TMPI_Send(st.peers, int(npeers * sizeof(qvmp_instr_peer)), MPI_BYTE, writer, 1, comm);
    }
    // Reached after a failed exchange as well, since the steps above are skipped by rc.
    std::free(counts);
    std::free(wranks);
    std::free(sums);
    std::free(peers);
    std::free(stats);
    std::free(dstats);
    std::free(dpeers);
    return rc;
}
} // namespace

extern "C" {
// Builds an absolute name in buf and returns 0, or -1 if it does not fit. With working directory
// "/tmp", prefix "run" and format ".instr" the result is "/tmp/run.instr"; a prefix beginning with
// a slash is used as it is.
int qvmp_mkfname(char *buf, int size, const char *prefix, const char *format, ...) {
    if (!buf || size <= 1 || !prefix || !format) return -1;
    buf[0] = '\0';
    size_t room = size_t(size);
    if (prefix[0] != '/') {
        if (!getcwd(buf, room - 1)) return -1;
        size_t len = std::strlen(buf);
        // Room is needed for the slash and the terminating zero.
        if (len + 1 >= room) return -1;
        buf[len] = '/';
        buf[len + 1] = '\0';
    }
    size_t len = std::strlen(buf);
    size_t plen = std::strlen(prefix);
    if (len + plen >= room) return -1;
    // The prefix is copied as bytes and not passed through the format, so a percent sign in it
    // stays literal. The extra byte is the terminator.
    std::memcpy(buf + len, prefix, plen + 1);
    len += plen;
    va_list ap;
    va_start(ap, format);
    int w = std::vsnprintf(buf + len, room - len, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted to write; a value reaching the remaining room means
    // the name was cut off, which counts as failure.
    if (w < 0 || size_t(w) >= room - len) return -1;
    return 0;
}

// Reads MPI_INSTR as prefix[:option]... and returns 0 also when it is unset. An empty value, a
// missing prefix or an unknown option gives -1 after a message.
int qvmp_instrument_flags(void) {
    qvmp_instrument_configured = 0;
    qvmp_instrument_on = 0;
    const char *value = qvmp::env::text(qvmp::env::Var::MPI_INSTR);
    if (!value) return 0;
    if (!*value) {
        qvmp_printf("MPI_INSTR: Missing output file prefix");
        return -1;
    }
    // Set before the options are applied, because option off must be able to clear the second flag
    // again. It leaves the first one set, so the profile is still allocated and reported.
    qvmp_instrument_configured = 1;
    qvmp_instrument_on = 1;
    char *x = qvmp_expand_name(value, 0);
    if (!x) return -1;
    const char *colon = std::strchr(x, ':');
    // For "run:nb:rd" the prefix is the 3 characters before the first colon; without a colon the
    // whole text is the prefix.
    size_t plen = colon ? size_t(colon - x) : std::strlen(x);
    if (plen == 0) {
        qvmp_printf("MPI_INSTR: Missing output file prefix");
        qvmp_vprintf("MPI_INSTR", x, x, ":");
        std::free(x);
        return -1;
    }
    // A prefix left by an earlier call is released before it is replaced.
    std::free(instr_prefix);
    instr_prefix = strndup(x, plen);
    if (!instr_prefix) {
        qvmp_printf("malloc failed: %s", std::strerror(errno));
        std::free(x);
        return -1;
    }
    // pos stands on the colon in front of the next option. For ":nb:rd" the hit nb moves it 3
    // characters to ":rd", and after rd it reaches the terminator. A trailing colon leaves an
    // empty word, which matches no option and is reported as unknown.
    const char *pos = colon;
    while (pos && *pos) {
        const Option *hit = nullptr;
        for (const Option &o : options) {
            size_t n = std::strlen(o.name);
            if (pos[0] == ':' && std::strncmp(pos + 1, o.name, n) == 0 &&
                (pos[1 + n] == '\0' || pos[1 + n] == ':')) {
                hit = &o;
                break;
            }
        }
        if (!hit) {
            qvmp_printf("MPI_INSTR: Unknown option");
            qvmp_vprintf("MPI_INSTR", x, pos, ":");
            std::free(x);
            return -1;
        }
        hit->set();
        pos += 1 + std::strlen(hit->name);
    }
    std::free(x);
    qvmp_instrument_init_start();
    return 0;
}

// Expects the options to have been parsed, as api mode decides whether the slot table is reset.
// Without a world the peer table is sized for one process.
int qvmp_instrument_alloc(void) {
    if (instr_api) {
        for (int &s : instr_slot) s = -1;
        instr_api_summary = 1;
    }
    qvmp_world *w = qvmp_world_first();
    if (qvmp_instrument_init_state(&qvmp_instr_state_rec, w ? w->nprocs : 1) != 0) {
        qvmp_printf("malloc failed: %s", std::strerror(ENOMEM));
        return -1;
    }
    instr_file = nullptr;
    return 0;
}

int qvmp_instrument_init(void) {
    if (!qvmp_instrument_configured) return 0;
    // Giving up the profile here is not an error: the flags are cleared, a warning is printed and
    // start-up goes on.
    if (qvmp_nclients >= 2) {
        qvmp_printf("Warning: IMPI and instrument not supported together");
        std::free(instr_prefix);
        instr_prefix = nullptr;
        qvmp_instrument_on = 0;
        qvmp_instrument_configured = 0;
        return 0;
    }
    return qvmp_instrument_alloc();
}

// Collective over MPI_COMM_WORLD when a profile is configured. The MPI_Finalize call itself is
// recorded first, since recording is then switched off; a wall_start of 0 means there is no start
// time to record from.
int qvmp_instrument_finalize(double wall_start, double cpu_start) {
    if (!qvmp_instrument_configured) return 0;
    if (qvmp_instrument_on && wall_start != 0.0)
        qvmp_instrument_time(MPI_FINALIZE_CODE, wall_start, now(), cpu_start,
                             qvmp_rtime(nullptr, nullptr));
    // nothing below is measured
    int blocking_only = instr_blocking_only;
    qvmp_instrument_on = 0;

    // A communicator of its own keeps the report's messages apart from any the application left
    // pending on MPI_COMM_WORLD.
    MPI_Comm comm = nullptr;
    if (TMPI_Comm_dup(MPI_COMM_WORLD, &comm) != 0 || !comm) {
        qvmp_printf("This rank could not create a stable communicator for creating "
                    "instrumentation data");
        release_all();
        return 0;
    }
    int n = comm->size, me = comm->rank;
    // The first rank flagged QVMP_PROC_IOHOST writes, or rank 0 if none is. The ranks work this
    // out separately and must agree, because it becomes the root of the collectives.
    int writer = 0;
    for (int r = 0; r < n; r++) {
        if (comm->procs[r] && (comm->procs[r]->flags & QVMP_PROC_IOHOST)) {
            writer = r;
            break;
        }
    }
    bool local = comm->procs[writer] && (comm->procs[writer]->flags & QVMP_PROC_IOHOST);
    int status = 0;
    if (me == writer) {
        // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
        // terminated even if it is cut short.
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        qvmp_world *w = qvmp_world_first();
        status = open_files(local, host, n, w ? w->nprocs : n);
    }
    // Carries the writer's result to the other ranks, so on failure they skip the exchange too and
    // return the same status.
    int rc = TMPI_Bcast(&status, 1, MPI_INT, writer, comm);
    if (rc == 0 && status == 0 && !blocking_only) {
        fill_summary(qvmp_instr_state_rec.summary);
        qvmp_instrument_configured = 0;
        rc = exchange_and_write(comm, me, n, writer);
    }
    close_files();
    release_all();
    qvmp_comm_free_synced(&comm);
    // A failed exchange takes precedence over the status of opening the files.
    if (rc != 0) return rc;
    return status;
}

// A report of the calling process alone, written while the job runs, to the
// name the final report will take: the header, the application and routine
// summaries, in api mode the Detailed sections, and the message summary, as
// recorded so far (nothing is credited from the peers).  The live
// statistics are left as they are, or with reset made anew and the profile's
// start moved to now.  The caller holds the library as any entry does.
// Returns 0 (also when there is no profile to write), -1 after a message
// when the file cannot be named or opened, or 144 (when the statistics
// cannot be made anew, the profile ends).
int qvmp_instrument_snapshot(int reset) {
    qvmp_instr_state &st = qvmp_instr_state_rec;
    if (!qvmp_instrument_configured || instr_blocking_only || !st.stats || !instr_prefix) return 0;
    auto *stats =
        static_cast<qvmp_instr_stat *>(std::malloc(QVMP_NROUTINES * sizeof(qvmp_instr_stat)));
    if (!stats) return QVMP_ERR_MALLOC;
    // Packing and totals work on this copy and on a local summary, so the live records keep their
    // slots and the final report does not count anything twice.
    std::memcpy(stats, st.stats, QVMP_NROUTINES * sizeof(qvmp_instr_stat));
    double summary[6] = {};
    fill_summary(summary);
    int R = 0;
    for (int i = 1; i < QVMP_INSTR_NSLOTS; i++) {
        summary[1] += stats[i].overhead_sum;
        summary[2] += stats[i].blocking_sum;
        // Same packing as in the final report: ++R is at most i, so a record moves only forward
        // into a place already read.
        if (stats[i].calls) stats[++R] = stats[i];
    }

    char path[513];
    if (qvmp_mkfname(path, sizeof path, instr_prefix, ".instr") != 0) {
        qvmp_printf("Cannot build instrumentation file name");
        std::free(stats);
        return -1;
    }
    bool exists = false;
    ReportFiles files;
    FILE *f = files.open_dir(path, instr_noclobber) ? files.open(path, &exists) : nullptr;
    // On success f belongs to this function. If keep fails, f is still owned by files and is
    // closed when that goes out of scope.
    if (!f || !files.keep()) {
        // gethostname may overwrite errno, which the message below needs.
        const int err = errno;
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        errno = err;
        // exists says something about open only, so it is ignored when f was opened and keep was
        // what failed.
        report_open_failure("Output", "output", !f && exists, files, host, path);
        std::free(stats);
        return -1;
    }
    const int me = qvmp_myrank;
    write_header(f, 1, summary);
    write_app_summary(f, 1, &me, summary);
    routine_heading(f);
    write_routines(f, me, stats + 1, R);
    std::free(stats);
    // The live detail arrays are passed directly, as a report of one rank needs no gathering.
    if (instr_api) {
        for (int i = 0; i < QVMP_INSTR_NSLOTS; i++)
            if (st.detail_stats[i])
                qvmp_instr_api_routine(f, i, 1, &me, st.detail_stats[i], st.detail_peers[i], 1, 0);
        api_closing(f);
    }
    message_heading(f);
    write_messages(f, me, st.peers, st.npeers);
    std::fclose(f);

    if (!reset) return 0;
    // Taken before the state is destroyed: the peer table has one record more than the world has
    // ranks, the off-world one.
    const int world_size = st.npeers - 1;
    qvmp_instrument_destroy(&st);
    // Puts the slot table back to the value qvmp_instrument_alloc starts from, since the state it
    // referred to is gone.
    for (int &s : instr_slot) s = -1;
    instr_call_bin = -1;
    // The next report's wall time then counts from this reset, in step with the emptied
    // statistics.
    instr_start_time = now();
    if (qvmp_instrument_init_state(&st, world_size) == 0) return 0;
    // without statistics nothing more is recorded, and no report is made
    qvmp_printf("malloc failed: %s", std::strerror(ENOMEM));
    release_all();
    return QVMP_ERR_MALLOC;
}
}
