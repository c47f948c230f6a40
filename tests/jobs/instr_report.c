/* The MPI_INSTR report.  The ranks make a known pattern of calls; after
 * MPI_Finalize rank 0 (the writer) reads the report back and compares it
 * field by field: call counts and message counts and bytes exactly, times
 * only for plausibility.
 *
 *   instr_report MODE REPORT-PATH [ARGS]
 *   pattern     3 ranks: sends on both sides of bin edges, a synchronous
 *               send, a nonblocking send, a send to MPI_PROC_NULL, nested
 *               calls (Sendrecv), a broadcast
 *   api         the pattern, then the api sections
 *   columns     2 ranks: LINE (the column line) and MINMAX (0/1)
 *   reorder     2 ranks: the .reorder file beside the report
 *   trace       2 ranks: 5 sends between Trace_off and Trace_on, 10 after
 *   off_only    2 ranks: never Trace_on under :off
 *   late        2 ranks: rank 1 enters MPI_Finalize a second after rank 0 and
 *               leaves its entry time in REPORT-PATH.late; rank 0's
 *               MPI_Finalize, timed until its report began, spans that wait
 *   exists      the report exists (names with %r, %%, %h)
 *   absent      no report (its file could not be opened)
 *   keep        the existing file holds "keep\n" (:nc, or a directory open
 *               to others: DIR-MODE in octal, the directory is made first)
 *   planted LINK  LINK (the report or its .reorder file) is a symbolic link
 *               to a file of ours planted before the job: it is not followed,
 *               and no report is left beside a refused .reorder file
 *   dirlink WHO the report's directory is a symbolic link, in a sticky
 *               directory every user may write, to a directory of ours that
 *               holds a file of the report's name.  WHO "other": the link
 *               belongs to another user (nobody; the test needs root to give
 *               it away, and says "dirlink skipped" without): the report is
 *               refused and the file untouched.  WHO "own": the link is ours
 *               and the report is written through it.  WHO "theirs": the
 *               link and the directory holding it (mode 0755) both belong to
 *               nobody: refused as "other" is.
 *   lp_bcast [on]  3 ranks: two MPIQV_LP_Bcast calls, recorded through the
 *               by-reference recorder only when "on" enables the routine's
 *               row of the exported table (it is not enabled at load)
 *   snapshot [api]  2 ranks, built as instr_report_internal: rank 0 writes
 *               a report of its own mid-run, reads it back, writes another
 *               that makes its statistics anew, then sends on
 */
#include <fcntl.h>
#include <libgen.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The profile's per-routine table as an outside tool sees it. */
struct ifilter_row {
    int code, enabled, third;
    void (*record)(void);
    void (*record_ref)(void);
};
extern struct ifilter_row qvmp_ifilter[339];
extern const char *qvmp_mpiname(int code);
#ifdef INSTR_INTERNAL
extern int qvmp_instrument_snapshot(int reset);
#endif

#define MAXLINES 4000
#define MAXRANKS 4
#define MAXPEERS 5
#define NBINS 10

static int failures = 0;

static void expect(int cond, const char *what) {
    if (!cond) {
        fprintf(stderr, "instr_report: %s\n", what);
        failures++;
    }
}

static void expectf(int cond, const char *fmt, long a, long b) {
    if (!cond) {
        fprintf(stderr, "instr_report: ");
        fprintf(stderr, fmt, a, b);
        fprintf(stderr, "\n");
        failures++;
    }
}

/* ---- reading the report */

static char *text;
static char *lines[MAXLINES];
static int nlines;

static int load(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    text = malloc((size_t)n + 1);
    if (fread(text, 1, (size_t)n, f) != (size_t)n) n = 0;
    text[n] = '\0';
    fclose(f);
    nlines = 0;
    for (char *p = text; *p && nlines < MAXLINES;) {
        lines[nlines++] = p;
        char *nl = strchr(p, '\n');
        if (!nl) break;
        *nl = '\0';
        p = nl + 1;
    }
    return 0;
}

static int find_line(const char *exact, int from) {
    for (int i = from; i < nlines; i++)
        if (strcmp(lines[i], exact) == 0) return i;
    return -1;
}

struct routine {
    char name[32];
    double calls, ovh, blk;
    int minmax;
};
static struct routine routines[MAXRANKS][40];
static int nroutines[MAXRANKS];

struct peer {
    long msgs, minsize, maxsize, bytes;
    long bin_msgs[NBINS], bin_bytes[NBINS];
};
static struct peer peers[MAXRANKS][MAXPEERS]; /* [rank][peer world rank] */
static int no_message[MAXRANKS];

static const char *labels[NBINS] = {"[0..64]", "[65..256]", "[257..1024]", "[1025..4096]",
                                    "[4097..16384]", "[16385..65536]", "[65537..262144]",
                                    "[262145..1048576]", "[1048577..4194304]",
                                    "[4194305..infinity]"};

static int is_rank_line(const char *l) {
    int r;
    char extra;
    return strlen(l) == 5 && sscanf(l, "%d%c", &r, &extra) == 1;
}

static void parse(void) {
    memset(routines, 0, sizeof routines);
    memset(nroutines, 0, sizeof nroutines);
    memset(peers, 0, sizeof peers);
    memset(no_message, 0, sizeof no_message);
    int rs = find_line(" Routine Summary by Rank:", 0);
    int ms = find_line(" Message Summary by Rank Pair:", 0);
    expect(rs > 0 && ms > rs, "report sections present");
    if (rs < 0 || ms < 0) return;
    int rank = -1;
    for (int i = rs + 1; i < ms; i++) {
        char *l = lines[i];
        if (is_rank_line(l)) {
            rank = atoi(l);
            continue;
        }
        if (rank < 0 || rank >= MAXRANKS) continue;
        if (strncmp(l, "        MPI", 11) == 0 && nroutines[rank] < 40) {
            struct routine *r = &routines[rank][nroutines[rank]++];
            sscanf(l, " %31s %lf %lf %lf", r->name, &r->calls, &r->ovh, &r->blk);
        } else if (strncmp(l, "                           min", 30) == 0 && nroutines[rank]) {
            routines[rank][nroutines[rank] - 1].minmax++;
        } else if ((strncmp(l, "                           max", 30) == 0 ||
                    strncmp(l, "                           avg", 30) == 0) &&
                   nroutines[rank]) {
            routines[rank][nroutines[rank] - 1].minmax++;
        }
    }
    rank = -1;
    int peer = -1;
    for (int i = ms + 1; i < nlines; i++) {
        char *l = lines[i];
        if (is_rank_line(l)) {
            rank = atoi(l);
            peer = -1;
            continue;
        }
        if (rank < 0 || rank >= MAXRANKS) continue;
        if (strstr(l, "no message is sent out from this rank")) no_message[rank] = 1;
        if (strchr(l, '(')) {
            long p, m, lo, hi, b;
            if (sscanf(l, "%ld %ld (%ld, %ld) %ld", &p, &m, &lo, &hi, &b) == 5 && p >= 0 &&
                p < MAXPEERS) {
                peer = (int)p;
                peers[rank][peer].msgs = m;
                peers[rank][peer].minsize = lo;
                peers[rank][peer].maxsize = hi;
                peers[rank][peer].bytes = b;
            }
        } else if (strchr(l, '[') && peer >= 0) {
            long m, b;
            char label[64];
            if (sscanf(l, "%ld %63s %ld", &m, label, &b) == 3)
                for (int k = 0; k < NBINS; k++)
                    if (strcmp(label, labels[k]) == 0) {
                        peers[rank][peer].bin_msgs[k] = m;
                        peers[rank][peer].bin_bytes[k] = b;
                    }
        }
    }
}

static const struct routine *routine(int rank, const char *name) {
    for (int k = 0; k < nroutines[rank]; k++)
        if (strcmp(routines[rank][k].name, name) == 0) return &routines[rank][k];
    return NULL;
}

static void expect_calls(int rank, const char *name, double calls) {
    const struct routine *r = routine(rank, name);
    if (calls == 0) {
        if (r) fprintf(stderr, "instr_report: rank %d has an unexpected %s row\n", rank, name);
        failures += r != NULL;
        return;
    }
    if (!r || r->calls != calls) {
        fprintf(stderr, "instr_report: rank %d %s calls %g, expected %g\n", rank, name,
                r ? r->calls : -1.0, calls);
        failures++;
        return;
    }
    /* times plausible: not negative; min, max and avg only for several calls */
    expect(r->ovh >= 0 && r->blk >= 0, "times are not negative");
    expectf(r->minmax == (calls == 1 ? 0 : 3), "min/max/avg lines %ld (calls %ld)", r->minmax,
            (long)calls);
}

static void expect_bin(int rank, int peer, int bin, long msgs, long bytes) {
    const struct peer *p = &peers[rank][peer];
    if (p->bin_msgs[bin] != msgs || p->bin_bytes[bin] != bytes) {
        fprintf(stderr, "instr_report: rank %d to %d bin %s: %ld messages %ld bytes, expected %ld %ld\n",
                rank, peer, labels[bin], p->bin_msgs[bin], p->bin_bytes[bin], msgs, bytes);
        failures++;
    }
}

/* ---- the pattern */

static int rank, size;

static void pattern(void) {
    static char buf[100000];
    MPI_Status st;
    if (rank == 0) {
        for (int i = 0; i < 3; i++) MPI_Send(buf, 16, MPI_INT, 1, 1, MPI_COMM_WORLD); /* 64 */
        for (int i = 0; i < 2; i++) MPI_Send(buf, 65, MPI_CHAR, 1, 2, MPI_COMM_WORLD); /* 65 */
        MPI_Send(buf, 256, MPI_INT, 1, 3, MPI_COMM_WORLD);                               /* 1024 */
        MPI_Send(buf, 1025, MPI_BYTE, 1, 4, MPI_COMM_WORLD);                             /* 1025 */
        MPI_Ssend(buf, 4, MPI_INT, 2, 5, MPI_COMM_WORLD);
        MPI_Recv(buf, 512, MPI_DOUBLE, 1, 6, MPI_COMM_WORLD, &st);
    } else if (rank == 1) {
        MPI_Recv(buf, 16, MPI_INT, 0, 1, MPI_COMM_WORLD, &st);
        MPI_Recv(buf, 16, MPI_INT, 0, 1, MPI_COMM_WORLD, &st);
        MPI_Recv(buf, 16, MPI_INT, 0, 1, MPI_COMM_WORLD, &st);
        for (int i = 0; i < 2; i++) MPI_Recv(buf, 65, MPI_CHAR, 0, 2, MPI_COMM_WORLD, &st);
        MPI_Recv(buf, 256, MPI_INT, 0, 3, MPI_COMM_WORLD, &st);
        MPI_Recv(buf, 1025, MPI_BYTE, 0, 4, MPI_COMM_WORLD, &st);
        MPI_Request rq;
        MPI_Isend(buf, 512, MPI_DOUBLE, 0, 6, MPI_COMM_WORLD, &rq); /* 4096 */
        MPI_Wait(&rq, &st);
        /* its inner receive is a nested call: never counted as MPI_Recv */
        MPI_Sendrecv(buf, 2, MPI_INT, 2, 7, buf + 8, 2, MPI_INT, 2, 7, MPI_COMM_WORLD, &st);
    } else if (rank == 2) {
        MPI_Recv(buf, 4, MPI_INT, 0, 5, MPI_COMM_WORLD, &st);
        MPI_Send(buf, 10, MPI_INT, MPI_PROC_NULL, 0, MPI_COMM_WORLD); /* timed, not recorded */
        MPI_Sendrecv(buf, 2, MPI_INT, 1, 7, buf + 8, 2, MPI_INT, 1, 7, MPI_COMM_WORLD, &st);
    }
    MPI_Bcast(buf, 25000, MPI_INT, 0, MPI_COMM_WORLD); /* 100000 bytes: bin 6 alone */
}

static void check_pattern(int single) {
    parse();
    char line[64];
    snprintf(line, sizeof line, " Processes: %d", size);
    expect(find_line(line, 0) > 0, "Processes line");
    if (single) {
        int u = -1;
        for (int i = 0; i < nlines; i++)
            if (strncmp(lines[i], " User time: ", 12) == 0) u = i;
        expect(u > 0 && strncmp(lines[u + 1], " MPI time : ", 12) == 0 &&
                   strstr(lines[u + 1], "[Overhead:") && strstr(lines[u + 1], "Blocking:"),
               "User time and MPI time lines below level 3");
        expect(find_line(" Multithreaded application", 0) < 0, "no Multithreaded line");
    } else {
        expect(find_line(" Multithreaded application", 0) > 0, "Multithreaded line");
    }
    expect(find_line(" -----------------------------------------------------------------------------", 0) > 0,
           "rule of 77 dashes");
    for (int r = 0; r < 3; r++) {
        expect_calls(r, "MPI_Init", 1);
        expect_calls(r, "MPI_Finalize", 1);
        expect_calls(r, "MPI_Bcast", 1);
    }
    expect_calls(0, "MPI_Send", 7);
    expect_calls(0, "MPI_Ssend", 1);
    expect_calls(0, "MPI_Recv", 1);
    expect_calls(0, "MPI_Sendrecv", 0);
    expect_calls(1, "MPI_Recv", 7);
    expect_calls(1, "MPI_Isend", 1);
    expect_calls(1, "MPI_Wait", 1);
    expect_calls(1, "MPI_Sendrecv", 1);
    expect_calls(1, "MPI_Send", 0);
    expect_calls(2, "MPI_Recv", 1);
    expect_calls(2, "MPI_Send", 1);
    expect_calls(2, "MPI_Sendrecv", 1);

    /* rank 0 to 1: both sides of the first three bin edges */
    expect_bin(0, 1, 0, 3, 192);
    expect_bin(0, 1, 1, 2, 130);
    expect_bin(0, 1, 2, 1, 1024);
    expect_bin(0, 1, 3, 1, 1025);
    /* the synchronous send to 2, and 2's acknowledgement credited to 2 */
    expect_bin(0, 2, 0, 1, 16);
    expect_bin(2, 0, 0, 1, 0);
    expectf(peers[2][0].msgs == 1 && peers[2][0].minsize == 0 && peers[2][0].maxsize == 0,
            "rank 2 to 0: %ld messages, max %ld", peers[2][0].msgs, peers[2][0].maxsize);
    expect_bin(1, 0, 3, 1, 4096);
    expectf(peers[1][0].msgs == 1 && peers[1][0].bytes == 4096, "rank 1 to 0: %ld messages %ld bytes",
            peers[1][0].msgs, peers[1][0].bytes);
    expect_bin(1, 2, 0, 1, 8);
    expect_bin(2, 1, 0, 1, 8);
    /* the broadcast: every non-root received 100000 bytes from a tree parent
       that is credited with the send; the ranks record nothing else there */
    long bc_msgs = 0, bc_bytes = 0;
    for (int r = 0; r < 3; r++)
        for (int p = 0; p < 3; p++) {
            bc_msgs += peers[r][p].bin_msgs[6];
            bc_bytes += peers[r][p].bin_bytes[6];
        }
    expectf(bc_msgs == 2 && bc_bytes == 200000, "broadcast: %ld messages %ld bytes", bc_msgs,
            bc_bytes);
    /* totals agree with the bins */
    for (int r = 0; r < 3; r++)
        for (int p = 0; p < 3; p++) {
            long m = 0, b = 0;
            for (int k = 0; k < NBINS; k++) m += peers[r][p].bin_msgs[k], b += peers[r][p].bin_bytes[k];
            expectf(m == peers[r][p].msgs && b == peers[r][p].bytes, "totals %ld/%ld", m, b);
        }
    /* nobody sends to itself here */
    for (int r = 0; r < 3; r++) expect(peers[r][r].msgs == 0, "no message to oneself");
}

/* every api line is 95 characters and its suffix; the sections are there */
static void check_api(void) {
    int n_api = 0, n_API = 0, bad = 0;
    for (int i = 0; i < nlines; i++) {
        size_t len = strlen(lines[i]);
        if (len >= 4 && strcmp(lines[i] + len - 4, " api") == 0) {
            n_api++;
            /* padded to column 95; only a longer text (an empty half's
               smallest size 2147483647) runs past it */
            bad += strstr(lines[i], "2147483647") ? len < 99 : len != 99;
        } else if (len >= 4 && strcmp(lines[i] + len - 4, " API") == 0) {
            n_API++;
        }
    }
    expect(n_api > 0 && n_API > 0, "api and API lines");
    expectf(bad == 0, "%ld api lines are not 99 characters (of %ld)", bad, n_api);
    char heading[128];
    snprintf(heading, sizeof heading, "%-95s api",
             " ##    Detailed   MPI_Send   routine information     ##");
    int d = find_line(heading, 0);
    expect(d > 0, "Detailed MPI_Send heading");
    /* rank 0's rows of MPI_Send: one slot per datatype */
    int seen_int = 0, seen_char = 0, seen_byte = 0;
    for (int i = d; d > 0 && i < nlines; i++) {
        if (strstr(lines[i], "routine information") && i > d + 3) break;
        if (strncmp(lines[i], " R: 0  ", 7) == 0 || strncmp(lines[i], "       ", 7) == 0) {
            char op[16], dt[32];
            long calls, contig, noncontig;
            if (sscanf(lines[i] + 7, " %15s %31s %ld %ld %ld", op, dt, &calls, &contig,
                       &noncontig) == 5 &&
                op[0] >= 'a' && op[0] <= 'z') {
                expect(strcmp(op, "n/a") == 0, "MPI_Send has no operator");
                if (!strcmp(dt, "int")) seen_int = calls == 4 && contig == 4;
                if (!strcmp(dt, "char")) seen_char = calls == 2;
                if (!strcmp(dt, "byte")) seen_byte = calls == 1;
            }
        }
    }
    expect(seen_int && seen_char && seen_byte, "MPI_Send slots int 4, char 2, byte 1");
    expect(find_line(" ####################################################"
                     "###########################################"
                     " API",
                     0) < 0,
           "the summary box fills to column 95, not beyond");
    int s = -1;
    for (int i = 0; i < nlines; i++)
        if (strstr(lines[i], "##    Summary   MPI_Bcast   routine information     ##")) s = i;
    expect(s > 0, "Summary MPI_Bcast heading");
    int found = 0;
    for (int i = s; s > 0 && i < nlines && i < s + 20; i++) {
        int called, of;
        char op[16], dt[32];
        if (sscanf(lines[i], " %d of %d %15s %31s", &called, &of, op, dt) == 4) {
            found = called == 3 && of == 3 && !strcmp(op, "n/a") && !strcmp(dt, "int");
            break;
        }
    }
    expect(found, "MPI_Bcast summary row: 3 of 3, n/a, int");
    expect(find_line(" -----------------------------------------------------------------------------------------------",
                     0) > 0,
           "closing lines of 95 dashes");
}

/* ---- the by-reference road and the mid-run report */

static void enable_routine(const char *name) {
    for (int i = 1; i < 339; i++)
        if (strcmp(qvmp_mpiname(qvmp_ifilter[i].code), name) == 0) qvmp_ifilter[i].enabled = 1;
}

static void check_lp_bcast(int on) {
    parse();
    /* the non-roots received 400 bytes twice from tree parents, which are
       credited with the sends */
    long msgs = 0, bytes = 0;
    for (int r = 0; r < 3; r++) {
        expect_calls(r, "MPIQV_LP_Bcast", on ? 2 : 0);
        for (int p = 0; p < 3; p++) {
            msgs += peers[r][p].msgs;
            bytes += peers[r][p].bin_bytes[2];
            if (on && peers[r][p].msgs)
                expectf(peers[r][p].minsize == 400 && peers[r][p].maxsize == 400,
                        "LP_Bcast sizes (%ld, %ld)", peers[r][p].minsize, peers[r][p].maxsize);
        }
    }
    expectf(msgs == (on ? 4 : 0) && bytes == (on ? 1600 : 0), "LP_Bcast: %ld messages %ld bytes",
            msgs, bytes);
}

#ifdef INSTR_INTERNAL
/* Rank 0 has sent 3 messages of 400 bytes to rank 1. */
static void check_snapshot(const char *path, int api) {
    expect(load(path) == 0, "snapshot written");
    parse();
    expect(find_line(" Processes: 1", 0) > 0, "the snapshot is of one process");
    expect(nroutines[1] == 0, "nothing of rank 1");
    expect_calls(0, "MPI_Init", 1);
    expect_calls(0, "MPI_Send", 3);
    expect_calls(0, "MPI_Finalize", 0);
    expect_bin(0, 1, 2, 3, 1200);
    int detailed = 0, summary = 0;
    for (int i = 0; i < nlines; i++) {
        detailed += strstr(lines[i], "##    Detailed   MPI_Send   routine information") != NULL;
        summary += strstr(lines[i], "##    Summary") != NULL;
    }
    expectf(detailed == api && summary == 0, "api sections: %ld Detailed, %ld Summary",
            detailed, summary);
    free(text);
    text = NULL;
}
#endif

static int read_file(const char *path, char *out, size_t room) {
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    size_t n = fread(out, 1, room - 1, f);
    out[n] = '\0';
    fclose(f);
    return 0;
}

/* dirlink: under the report's directory D (path's), D's parent is made a
 * sticky directory every user may write (WHO "theirs": a 0755 directory of
 * nobody's); D a symbolic link there to a directory of ours beside it, which
 * holds a file of the report's name (named in owned).  WHO "other" and
 * "theirs" give the link to nobody.  1 when all is in place, 0 when the link
 * cannot be given away (not root). */
static int plant_dir_link(const char *path, const char *who, char *owned, size_t room) {
    char buf[1100], link[1100], shared[1100], mine[1200], base[1100];
    snprintf(buf, sizeof buf, "%s", path);
    snprintf(link, sizeof link, "%s", dirname(buf));
    snprintf(buf, sizeof buf, "%s", link);
    snprintf(shared, sizeof shared, "%s", dirname(buf));
    snprintf(base, sizeof base, "%s", path);
    snprintf(mine, sizeof mine, "%s.%s-target", shared, who);
    snprintf(owned, room, "%s/%s", mine, basename(base));
    const int theirs = !strcmp(who, "theirs");
    mkdir(shared, 0777);
    chmod(shared, theirs ? 0755 : 01777);
    mkdir(mine, 0755);
    chmod(mine, 0755);
    unlink(owned);
    int fd = open(owned, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, "mine\n", 5) != 5) failures++;
    if (fd >= 0) close(fd);
    unlink(link);
    if (symlink(mine, link) != 0) failures++;
    if (strcmp(who, "other") != 0 && !theirs) return 1;
    if (theirs && chown(shared, 65534, 65534) != 0) return 0;
    return lchown(link, 65534, 65534) == 0;
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const char *mode = argv[1];
    char path[1024];
    snprintf(path, sizeof path, "%s", argv[2]);
    char *h = strstr(path, "%h");
    if (h) {
        char host[256] = "", rest[512];
        gethostname(host, sizeof host - 1);
        snprintf(rest, sizeof rest, "%s", h + 2);
        snprintf(h, sizeof path - (size_t)(h - path), "%s%s", host, rest);
    }
    char target[1100] = "";
    if (!strcmp(mode, "planted") && argc > 3) {
        /* every rank plants the same link; the first one wins */
        snprintf(target, sizeof target, "%s.target", argv[3]);
        int fd = open(target, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            if (write(fd, "mine\n", 5) != 5) failures++;
            close(fd);
        }
        if (symlink(target, argv[3]) != 0 && access(argv[3], F_OK) != 0) failures++;
        if (strcmp(argv[3], path) != 0) unlink(path); /* stale from an earlier run */
    } else if (!strcmp(mode, "keep")) {
        if (argc > 3) {
            char dir[1024];
            snprintf(dir, sizeof dir, "%s", path);
            mode_t m = (mode_t)strtol(argv[3], NULL, 8);
            mkdir(dirname(dir), m);
            snprintf(dir, sizeof dir, "%s", path);
            chmod(dirname(dir), m);
        }
        size_t len = strlen(path);
        if (len > 8 && !strcmp(path + len - 8, ".reorder")) {
            /* only the .reorder file exists: the report itself is made anew */
            char report[1100];
            snprintf(report, sizeof report, "%.*s.instr", (int)(len - 8), path);
            unlink(report);
        }
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            if (write(fd, "keep\n", 5) != 5) failures++;
            close(fd);
        }
    } else if (strcmp(mode, "absent") != 0 && strcmp(mode, "dirlink") != 0) {
        unlink(path); /* stale from an earlier run; the writer recreates it */
    }
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    char owned[2400] = "";
    if (!strcmp(mode, "dirlink")) {
        int planted = rank != 0 || plant_dir_link(path, argc > 3 ? argv[3] : "", owned,
                                                  sizeof owned);
        MPI_Allreduce(MPI_IN_PLACE, &planted, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
        if (!planted) {
            MPI_Finalize();
            if (rank == 0) printf("dirlink skipped: the link cannot be given to another user\n");
            return 0;
        }
    }
    /* nobody removes the file after the writer made it; not recorded */
    MPIQV_Trace_off();
    MPI_Barrier(MPI_COMM_WORLD);
    int traced = !strcmp(mode, "trace") || !strcmp(mode, "off_only");
    if (!traced) MPIQV_Trace_on();
    static int buf[128];
    if (!strcmp(mode, "pattern") || !strcmp(mode, "api")) {
        pattern();
    } else if (!strcmp(mode, "trace") || !strcmp(mode, "off_only")) {
        int after = !strcmp(mode, "trace");
        MPIQV_Trace_off();
        for (int i = 0; i < 5; i++) {
            if (rank == 0) MPI_Send(buf, 1, MPI_INT, 1, 0, MPI_COMM_WORLD);
            else if (rank == 1) MPI_Recv(buf, 1, MPI_INT, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
        if (after) MPIQV_Trace_on();
        for (int i = 0; i < 10 * after; i++) {
            if (rank == 0) MPI_Send(buf, 8, MPI_INT, 1, 0, MPI_COMM_WORLD);
            else if (rank == 1) MPI_Recv(buf, 8, MPI_INT, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
    } else if (!strcmp(mode, "lp_bcast")) {
        if (argc > 3 && !strcmp(argv[3], "on")) enable_routine("MPIQV_LP_Bcast");
        /* the second call completes what the first left in flight */
        for (int i = 0; i < 2; i++) MPIQV_LP_Bcast(buf, 100, MPI_INT, 0, MPI_COMM_WORLD);
#ifdef INSTR_INTERNAL
    } else if (!strcmp(mode, "snapshot")) {
        for (int i = 0; i < 5; i++) {
            if (rank == 0 && i == 3) {
                expect(qvmp_instrument_snapshot(0) == 0, "snapshot");
                check_snapshot(path, argc > 3 && !strcmp(argv[3], "api"));
                expect(qvmp_instrument_snapshot(1) == 0, "snapshot with new statistics");
            }
            if (rank == 0) MPI_Send(buf, 100, MPI_INT, 1, 0, MPI_COMM_WORLD);
            else if (rank == 1) MPI_Recv(buf, 100, MPI_INT, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
#endif
    } else {
        for (int i = 0; i < 3; i++) {
            if (rank == 0) MPI_Send(buf, 100, MPI_INT, 1, 0, MPI_COMM_WORLD);
            else if (rank == 1) MPI_Recv(buf, 100, MPI_INT, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
    }
    double entered = 0;
    char late_path[1100];
    snprintf(late_path, sizeof late_path, "%s.late", path);
    if (!strcmp(mode, "late")) {
        if (rank == 1) {
            sleep(1);
            FILE *f = fopen(late_path, "w");
            if (!f || fprintf(f, "%.6f\n", MPI_Wtime()) < 0 || fclose(f) != 0) failures++;
        }
        entered = MPI_Wtime();
    }
    MPI_Finalize();
    if (rank != 0) return failures != 0;

    if (!strcmp(mode, "absent")) {
        expect(access(path, F_OK) != 0, "no report written");
    } else if (!strcmp(mode, "planted")) {
        char got[64] = "";
        struct stat st;
        expect(read_file(target, got, sizeof got) == 0 && !strcmp(got, "mine\n"),
               "the planted link's target untouched");
        expect(lstat(argv[3], &st) == 0 && S_ISLNK(st.st_mode), "the planted link left as it was");
        if (strcmp(argv[3], path) != 0)
            expect(access(path, F_OK) != 0, "no report left beside the refused file");
    } else if (!strcmp(mode, "dirlink")) {
        char got[64] = "";
        struct stat st;
        char link[1100];
        snprintf(link, sizeof link, "%s", path);
        expect(lstat(dirname(link), &st) == 0 && S_ISLNK(st.st_mode), "the link left as it was");
        if (strcmp(argv[3], "own") != 0) {
            expect(read_file(owned, got, sizeof got) == 0 && !strcmp(got, "mine\n"),
                   "the file behind another user's link untouched");
        } else {
            expect(load(owned) == 0 && find_line(" Application Summary by Rank (second):", 0) >= 0,
                   "the report written through our own link");
        }
    } else if (!strcmp(mode, "keep")) {
        char got[64] = "";
        expect(read_file(path, got, sizeof got) == 0 && !strcmp(got, "keep\n"),
               "existing file untouched under :nc");
        size_t len = strlen(path);
        if (len > 8 && !strcmp(path + len - 8, ".reorder")) {
            char report[1100];
            snprintf(report, sizeof report, "%.*s.instr", (int)(len - 8), path);
            expect(access(report, F_OK) != 0, "no report left beside the kept .reorder file");
        }
    } else if (load(path) != 0) {
        fprintf(stderr, "instr_report: cannot read %s\n", path);
        return 1;
    } else if (!strcmp(mode, "pattern")) {
        check_pattern(argc > 3 && !strcmp(argv[3], "single"));
    } else if (!strcmp(mode, "api")) {
        check_pattern(0);
        check_api();
    } else if (!strcmp(mode, "columns") && argc > 4) {
        int c = find_line(argv[3], 0);
        expect(c > 0, "column line");
        expect(c > 0 && c + 1 < nlines && strlen(lines[c + 1]) == strlen(argv[3]) &&
                   strspn(lines[c + 1] + 1, "-") == strlen(argv[3]) - 1,
               "dash line as long as the column line");
        parse();
        const struct routine *r = routine(0, "MPI_Send");
        expect(r && r->calls == 3, "MPI_Send calls 3");
        expect(r && r->minmax == 3 * atoi(argv[4]), "min/max/avg lines as the columns say");
    } else if (!strcmp(mode, "reorder")) {
        char rpath[1100], got[256] = "";
        snprintf(rpath, sizeof rpath, "%.*sreorder", (int)(strlen(path) - 5), path);
        expect(read_file(rpath, got, sizeof got) == 0, "reorder file");
        expect(strcmp(got, "1\n2 2\n0 0 1200 \n1 0 0 \n") == 0, "reorder matrix");
    } else if (!strcmp(mode, "lp_bcast")) {
        check_lp_bcast(argc > 3 && !strcmp(argv[3], "on"));
    } else if (!strcmp(mode, "snapshot")) {
        /* the final report counts rank 0 from its second snapshot on */
        parse();
        expect_calls(0, "MPI_Init", 0);
        expect_calls(0, "MPI_Send", 2);
        expect_calls(0, "MPI_Finalize", 1);
        expect_calls(1, "MPI_Init", 1);
        expect_calls(1, "MPI_Recv", 5);
        expect_bin(0, 1, 2, 2, 800);
    } else if (!strcmp(mode, "late")) {
        /* the report comes after the processes' first synchronisation: rank
           0's MPI_Finalize lasted at least until rank 1 entered its own
           (one clock for both; some slack for the entry's own time stamp) */
        parse();
        char got[64] = "";
        double other = 0;
        expect(read_file(late_path, got, sizeof got) == 0 && sscanf(got, "%lf", &other) == 1,
               "rank 1's entry time");
        const struct routine *r = routine(0, "MPI_Finalize");
        double waited = (other - entered) * 1000.0, timed = r ? r->ovh + r->blk : -1;
        if (!r || timed < waited - 250.0) {
            fprintf(stderr, "instr_report: rank 0's MPI_Finalize timed %.3f ms, rank 1 entered %.3f ms later\n",
                    timed, waited);
            failures++;
        }
    } else if (!strcmp(mode, "trace") || !strcmp(mode, "off_only")) {
        parse();
        int after = !strcmp(mode, "trace");
        expect_calls(0, "MPI_Send", after ? 10 : 0);
        expect_calls(1, "MPI_Recv", after ? 10 : 0);
        if (after) expect_bin(0, 1, 0, 10, 320);
        else expect(no_message[0] && no_message[1], "no message recorded");
    }
    free(text);
    if (failures == 0) printf("instr_report: %s ok\n", mode);
    return failures != 0;
}
